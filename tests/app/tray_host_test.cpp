#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "app/tray_host.hpp"

namespace skiffly {
namespace {

// GDBus checks property reads against this description, so a property left out here would be
// refused before the getter below is reached.
constexpr const char* kInterfaceXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// A tray watcher on its own connection and thread (the watch asks it synchronously, so it must
// answer from another thread), as a desktop's panel runs it.
class FakeWatcher {
 public:
  // Returns only after the name request has been answered, so a watch created next can find the
  // watcher at once.
  FakeWatcher(const char* address, bool host) : host_(host) {
    std::promise<void> owned;
    thread_ = std::thread([this, address = std::string(address), &owned] {
      // GDBus delivers calls on an object in the context that was thread-default when it was
      // registered. Without this push they would go to the default context, which belongs to the
      // test thread, and that thread is blocked while the watch waits for its answer.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_assert_no_error(error);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, &error);
      g_assert_no_error(error);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
              GDBusMethodInvocation* invocation,
              gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
              gpointer self) -> GVariant* {
            auto* watcher = static_cast<FakeWatcher*>(self);
            // Counted before the answer is sent, so asked() reaching a number means the query
            // arrived, not that the watch has handled the reply.
            ++watcher->asked_;
            return g_variant_new_boolean(watcher->host_.load());
          },
          nullptr,
          {}};
      // The object is registered before the name is requested, because a watch may ask as soon as
      // it sees the name appear.
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, &error);
      g_assert_no_error(error);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      g_assert_no_error(error);
      g_variant_unref(reply);
      owned.set_value();
      g_main_loop_run(loop_);
      // Closing the connection makes the bus give up the name, which is how the watch learns that
      // the watcher has vanished.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    owned.get_future().wait();
  }

  ~FakeWatcher() {
    // The quit goes through the context instead of being called here: g_main_loop_run marks the
    // loop as running when it starts, so a quit made just before that would be lost and the join
    // would hang.
    on_thread([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Changes whether a host is registered and says so with the watcher's signal.
  void set_host(bool host) {
    // Stored before the signal goes out, so a watch that asks on receiving it reads the new value.
    host_ = host;
    signal(host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered");
  }

  // Only queues the emission and returns. The pointer is captured, not the text, so the name must
  // outlive the task, as a string literal does.
  void signal(const char* name) {
    on_thread([this, name] {
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", name, nullptr, nullptr);
    });
  }

  // How often the watcher was asked whether a host is registered.
  int asked() const { return asked_; }

 private:
  void on_thread(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    // The task lives on the heap because it runs after this call has returned. G_SOURCE_REMOVE
    // makes it run once, and the last function then frees it.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer data) {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::atomic<bool> host_;
  std::atomic<int> asked_ = 0;
  // Declared before loop_, which is made from it: members are initialised in declaration order.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

class TrayHostWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Also points DBUS_SESSION_BUS_ADDRESS at the new daemon, so session bus connections made by
    // the test go there and not to the user's desktop.
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  const char* address() { return g_test_dbus_get_bus_address(bus_); }

  // Runs this thread's main loop until `done` holds or 10 s have passed.
  static bool spin_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // FALSE keeps the iteration from blocking, so the deadline is still checked when no event
      // arrives.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  GTestDBus* bus_ = nullptr;
};

TEST_F(TrayHostWatchTest, NoWatcherOnTheBusMeansNoTrayHost) {
  TrayHostWatch watch([](bool) {});
  EXPECT_FALSE(watch.present());
}

TEST_F(TrayHostWatchTest, AtStartAWatcherCountsOnlyWithAHostRegistered) {
  for (bool host : {true, false}) {
    FakeWatcher watcher(address(), host);
    TrayHostWatch watch([](bool) {});
    // Read without spinning first: the starting state has to be settled by the time the
    // constructor returns.
    EXPECT_EQ(watch.present(), host) << "host registered: " << host;
  }
}

TEST_F(TrayHostWatchTest, FollowsTheWatcherAndItsHostsAfterStart) {
  std::vector<bool> changes;
  TrayHostWatch watch([&changes](bool present) { changes.push_back(present); });
  EXPECT_FALSE(watch.present());
  {
    // The inner scope destroys the watcher while the watch lives on, which produces the fourth
    // change.
    FakeWatcher watcher(address(), true);
    ASSERT_TRUE(spin_until([&] { return changes.size() == 1; })) << "the watcher appearing";
    EXPECT_TRUE(watch.present());

    watcher.set_host(false);
    ASSERT_TRUE(spin_until([&] { return changes.size() == 2; })) << "the host going";
    EXPECT_FALSE(watch.present());

    watcher.set_host(true);
    ASSERT_TRUE(spin_until([&] { return changes.size() == 3; })) << "a host coming";
    EXPECT_TRUE(watch.present());
  }
  ASSERT_TRUE(spin_until([&] { return changes.size() == 4; })) << "the watcher vanishing";
  EXPECT_FALSE(watch.present());
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false}));
}

TEST_F(TrayHostWatchTest, AHostLeavingWhileAnotherStaysKeepsTheTray) {
  std::vector<bool> changes;
  FakeWatcher watcher(address(), true);
  TrayHostWatch watch([&changes](bool present) { changes.push_back(present); });
  ASSERT_TRUE(watch.present());
  // The watch asks once at start and once when it sees the name.
  ASSERT_TRUE(spin_until([&] { return watcher.asked() == 2; }));
  // One of two hosts leaves: the signal comes, but the watcher still has a host.
  watcher.signal("StatusNotifierHostUnregistered");
  ASSERT_TRUE(spin_until([&] { return watcher.asked() == 3; })) << "the watch asking again";
  // The third query is counted before its answer gets back, so the loop turns for another 300 ms
  // to give a wrong change time to show up.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  spin_until([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_TRUE(watch.present());
  EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace skiffly
