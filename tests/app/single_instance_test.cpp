/*
 * Tests SingleInstance over a private session bus that the fixture starts for each test. Two
 * helpers play the instance that is already there: RunningInstance runs the real class and shows
 * what it receives, while StandInInstance answers D-Bus calls by hand and shows what a later
 * launch sends. Both work on a thread with its own main context and loop, because a launch on the
 * test's thread blocks until it is answered. Their constructors return once the claim on the name
 * has been answered, and their destructors end the loop and join the thread.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.hpp"

namespace skiffly {
namespace {

// The object paths below are this id with slashes for dots, so they must change together.
constexpr const char* kAppId = "app.skiffly.test.instance";

// The running instance, on a thread of its own with its own main loop, as a separate process
// would be: a later launch waits for its answer.
class RunningInstance {
 public:
  RunningInstance() {
    std::promise<Result<InstanceRole>> claimed;
    thread_ = std::thread([this, &claimed] {
      // Must come before claim: GIO delivers to the context that is the thread's default when a
      // call is made, and loop_ runs this one.
      g_main_context_push_thread_default(context_);
      claimed.set_value(instance_.claim(
          kAppId,
          [this](const std::string& startup_id) {
            // The callbacks run on this thread while the test reads the lists from its own, hence
            // the lock.
            std::lock_guard lock(mutex_);
            activations_.push_back(startup_id);
          },
          [this](std::vector<std::filesystem::path> paths, const std::string& startup_id) {
            std::lock_guard lock(mutex_);
            // One file with id "x" gives "x: /path"; without an id the text starts with the colon.
            std::string opened = startup_id + ":";
            for (const auto& path : paths) opened += " " + path.string();
            openings_.push_back(opened);
          },
          {}));
      g_main_loop_run(loop_);
      // This is the second call in a test that has already used release().
      instance_.release();
      // What the bus still hands this context (the answers to the calls it took) holds the
      // connection until it has run.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
    // Waits for claim, so a test can connect as soon as the constructor returns.
    role_ = claimed.get_future().get();
  }

  ~RunningInstance() {
    // Queued on the context rather than called from here: a quit that came before g_main_loop_run
    // had begun would be lost.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread still uses the loop and the context, so it must end before they are unreferenced.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  const Result<InstanceRole>& role() const { return *role_; }

  std::vector<std::string> activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }

  // Each hand-over of files: "startup id: path path…".
  std::vector<std::string> openings() {
    std::lock_guard lock(mutex_);
    return openings_;
  }

  // Gives up the name on its own thread, as the restart before an update does.
  void release() {
    std::promise<void> done;
    // Lives on this stack and is used by the other thread, so the wait at the end must stay.
    struct Call {
      SingleInstance* instance;
      std::promise<void>* done;
    } call{&instance_, &done};
    g_main_context_invoke(
        context_,
        +[](gpointer data) {
          auto* c = static_cast<Call*>(data);
          c->instance->release();
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    done.get_future().wait();
  }

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  SingleInstance instance_;
  std::optional<Result<InstanceRole>> role_;
  std::mutex mutex_;
  std::vector<std::string> activations_;
  std::vector<std::string> openings_;
  std::thread thread_;
};

// Another process's instance, on its own connection and thread: owns the name, answers the
// actions query a later launch makes while registering, and records each Activate's startup id.
// With `vanish`, it drops its connection on Activate without answering, as an instance that is
// just ending does.
class StandInInstance {
 public:
  StandInInstance(const char* address, bool vanish) : vanish_(vanish) {
    std::promise<void> owned;
    thread_ = std::thread([this, address = std::string(address), &owned] {
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      // Opened directly because the shared session connection would be one and the same for this
      // thread and the launch under test.
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_assert_no_error(error);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kStandInXml, &error);
      g_assert_no_error(error);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection* bus, const char*, const char*, const char*, const char* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            auto* stand_in = static_cast<StandInInstance*>(self);
            // Answered even with vanish_ set, since a later launch asks this before it sends
            // Activate.
            if (std::string_view(method) == "DescribeAll") {
              g_dbus_method_invocation_return_value(invocation,
                                                    g_variant_new("(a{s(bgav)})", nullptr));
              return;
            }
            if (stand_in->vanish_) {
              // The handler owns the invocation; the return functions take it over, but here it is
              // dropped without an answer. Closing the connection then makes the bus free the name
              // and fail the caller's pending call.
              g_object_unref(invocation);
              g_dbus_connection_close_sync(bus, nullptr, nullptr);
              return;
            }
            if (std::string_view(method) == "Open") {
              const char** uris = nullptr;
              // The strings stay the property of `parameters`, so just the array is freed.
              g_variant_get_child(parameters, 0, "^a&s", &uris);
              std::string opened;
              for (const char** uri = uris; uri && *uri; ++uri) opened += std::string(" ") + *uri;
              g_free(uris);
              {
                std::lock_guard lock(stand_in->mutex_);
                stand_in->openings_.push_back(opened);
              }
              // Answered after recording, so once a launch has its answer, its files are in the
              // list.
              g_dbus_method_invocation_return_value(invocation, nullptr);
              return;
            }
            GVariant* data = g_variant_get_child_value(parameters, 0);
            // Stays "" when the launch sent no id. A found id points into `data`, so it is copied
            // before the unref.
            const char* id = "";
            g_variant_lookup(data, "desktop-startup-id", "&s", &id);
            {
              std::lock_guard lock(stand_in->mutex_);
              stand_in->activations_.emplace_back(id);
            }
            g_variant_unref(data);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      // One round for each interface in kStandInXml; both share the handler above.
      for (int i = 0; i < 2; ++i) {
        g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[i], &vtable, this,
                                          nullptr, &error);
        g_assert_no_error(error);
      }
      g_dbus_node_info_unref(node);
      // Asked for after the objects are registered, so whoever finds the name can call them.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kAppId, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      g_assert_no_error(error);
      g_variant_unref(reply);
      owned.set_value();
      g_main_loop_run(loop_);
      // With vanish_ the connection may be closed already; the error is ignored.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    owned.get_future().wait();
  }

  ~StandInInstance() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::vector<std::string> activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }

  // Each Open's URIs, each after a space.
  std::vector<std::string> openings() {
    std::lock_guard lock(mutex_);
    return openings_;
  }

 private:
  static constexpr const char* kObjectPath = "/app/skiffly/test/instance";
  static constexpr const char* kStandInXml = R"(
<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" direction="in"/></method>
    <method name="Open">
      <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/>
    </method>
  </interface>
  <interface name="org.gtk.Actions">
    <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
  </interface>
</node>)";

  // Set before the thread starts and constant, so it is read without the lock.
  const bool vanish_;
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> activations_;
  std::vector<std::string> openings_;
  std::thread thread_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Points DBUS_SESSION_BUS_ADDRESS of this process at the private bus.
    g_test_dbus_up(bus_);
    // An id inherited from the shell that runs the tests would show up among the recorded
    // activations.
    unsetenv("DESKTOP_STARTUP_ID");
  }
  void TearDown() override {
    unsetenv("DESKTOP_STARTUP_ID");
    // Waits for the shared session connection to be gone, so the instances must have let go of it
    // by then; as locals of the test body they have been destroyed.
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  const char* address() { return g_test_dbus_get_bus_address(bus_); }

  // Plays a later launch on the test's thread. The callbacks are empty because the tests look at
  // the role and at what the other instance recorded.
  static Result<InstanceRole> launch(const std::vector<std::filesystem::path>& to_open = {}) {
    SingleInstance later;
    return later.claim(
        kAppId, [](const std::string&) {},
        [](std::vector<std::filesystem::path>, const std::string&) {}, to_open);
  }

  // Calls Activate (or Open, with `uris`) on the running instance from a connection of its
  // own, as a later launch.
  void activate_from_another_connection(const char* startup_id,
                                        const std::vector<std::string>& uris = {}) {
    GError* error = nullptr;
    GDBusConnection* other = g_dbus_connection_new_for_address_sync(
        address(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(other, nullptr) << error->message;
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
    if (startup_id) {
      g_variant_builder_add(&data, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id));
    }
    GVariant* arguments = nullptr;
    if (uris.empty()) {
      // Uses up the builder, and the call below takes over the floating result, so neither is
      // freed here.
      arguments = g_variant_new("(a{sv})", &data);
    } else {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const std::string& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
      arguments = g_variant_new("(asa{sv})", &list, &data);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        other, kAppId, "/app/skiffly/test/instance", "org.freedesktop.Application",
        uris.empty() ? "Activate" : "Open", arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    // Not an ASSERT, so that the connection below is still closed after a failure.
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_dbus_connection_close_sync(other, nullptr, nullptr);
    g_object_unref(other);
  }

  GTestDBus* bus_ = nullptr;
};

TEST_F(SingleInstanceTest, TheRunningInstanceShowsItsWindowForEachLaterLaunch) {
  RunningInstance running;
  ASSERT_TRUE(running.role().ok());
  ASSERT_EQ(*running.role(), InstanceRole::primary);
  activate_from_another_connection("launcher-42_TIME1234");
  // A launch without an id still activates, and is recorded as "".
  activate_from_another_connection(nullptr);
  EXPECT_EQ(running.activations(), (std::vector<std::string>{"launcher-42_TIME1234", ""}));
}

TEST_F(SingleInstanceTest, TheRunningInstanceGetsTheLocalFilesOfALaterLaunch) {
  RunningInstance running;
  ASSERT_EQ(*running.role(), InstanceRole::primary);
  // %20 becomes a space and %C3%BC the two bytes of one UTF-8 letter.
  activate_from_another_connection("launcher-1_TIME5",
                                   {"file:///tmp/a%20b.txt", "file:///tmp/%C3%BC/c.bin"});
  // Only local files have a path; a launch that names none opens nothing.
  activate_from_another_connection(nullptr, {"https://example.org/x"});
  activate_from_another_connection(nullptr, {"file:///srv/d"});
  EXPECT_EQ(
      running.openings(),
      (std::vector<std::string>{"launcher-1_TIME5: /tmp/a b.txt /tmp/\xC3\xBC/c.bin", ": /srv/d"}));
  // Neither the openings nor the web address count as an activation.
  EXPECT_TRUE(running.activations().empty());
}

TEST_F(SingleInstanceTest, ALaterLaunchWithFilesHandsThemOverAsUrisAndEnds) {
  // The opposite direction: paths go in and percent-encoded URIs are expected on the bus.
  StandInInstance running(address(), false);
  Result<InstanceRole> role = launch({"/tmp/a b.txt", "/tmp/\xC3\xBC.bin"});
  ASSERT_TRUE(role.ok()) << role.error().text;
  EXPECT_EQ(*role, InstanceRole::secondary);
  EXPECT_EQ(running.openings(),
            (std::vector<std::string>{" file:///tmp/a%20b.txt file:///tmp/%C3%BC.bin"}));
  EXPECT_TRUE(running.activations().empty());
}

TEST_F(SingleInstanceTest, ALaterLaunchPassesItsStartupIdToTheRunningInstanceAndEnds) {
  StandInInstance running(address(), false);
  setenv("DESKTOP_STARTUP_ID", "launcher-7_TIME99", 1);
  Result<InstanceRole> with_id = launch();
  // Cleared so that the second launch has no id to pass on.
  unsetenv("DESKTOP_STARTUP_ID");
  Result<InstanceRole> without_id = launch();
  ASSERT_TRUE(with_id.ok()) << with_id.error().text;
  EXPECT_EQ(*with_id, InstanceRole::secondary);
  ASSERT_TRUE(without_id.ok()) << without_id.error().text;
  EXPECT_EQ(*without_id, InstanceRole::secondary);
  // Each launch waited for the answer, so both have been seen.
  EXPECT_EQ(running.activations(), (std::vector<std::string>{"launcher-7_TIME99", ""}));
}

TEST_F(SingleInstanceTest, ALaunchWhileTheRunningInstanceEndsRunsInItsPlace) {
  StandInInstance ending(address(), true);
  Result<InstanceRole> role = launch();
  ASSERT_TRUE(role.ok()) << role.error().text;
  EXPECT_EQ(*role, InstanceRole::primary);
}

TEST_F(SingleInstanceTest, AfterTheRunningInstanceGivesUpItsNameTheNextLaunchRuns) {
  RunningInstance running;
  ASSERT_EQ(*running.role(), InstanceRole::primary);
  // Returns after the name is given up; the thread and its loop go on, so what is tested is the
  // release and not the end of an instance.
  running.release();

  SingleInstance successor;
  Result<InstanceRole> role = successor.claim(
      kAppId, [](const std::string&) {},
      [](std::vector<std::filesystem::path>, const std::string&) {}, {});
  ASSERT_TRUE(role.ok()) << role.error().text;
  EXPECT_EQ(*role, InstanceRole::primary);
  EXPECT_TRUE(running.activations().empty());
}

TEST_F(SingleInstanceTest, WithoutASessionBusEveryLaunchRuns) {
  // Copied, as the pointer from g_getenv may not outlast the g_setenv below.
  const std::string address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/skiffly-test-bus", TRUE);
  SingleInstance alone;
  Result<InstanceRole> role = alone.claim(
      kAppId, [](const std::string&) {},
      [](std::vector<std::filesystem::path>, const std::string&) {}, {});
  alone.release();
  // Restored before the ASSERT, which would leave the test early and keep the dead address.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
  ASSERT_TRUE(role.ok()) << role.error().text;
  EXPECT_EQ(*role, InstanceRole::primary);
}

}  // namespace
}  // namespace skiffly
