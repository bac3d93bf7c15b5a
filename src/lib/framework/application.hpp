// Our small desktop framework's engine: the GTK main loop with its work queue, the worker pool,
// the command layer and events, and the one window "main" with the page in its web view.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/commands.hpp"
#include "commands/events.hpp"
#include "core/result.hpp"
#include "framework/acl.hpp"
#include "framework/asset_scheme.hpp"
#include "framework/endpoints.hpp"
#include "framework/main_queue.hpp"
#include "handles/gobject_ptr.hpp"

namespace skiffly {

class PageBridge;

struct AppOptions {
  // Let WebDriver drive the web view (only in builds that allow it).
  bool automation = false;
  // Where the page signals and where its links point.
  Endpoints endpoints = built_endpoints();
};

class Application {
 public:
  using SetupHook = std::function<Status(Application&)>;
  // What closing the window (the window manager's close) does; by default it hides.
  using CloseAction = std::function<void(Application&)>;

  explicit Application(AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Commands& commands() { return commands_; }
  Events& events() { return events_; }
  MainQueue& main_queue() { return main_queue_; }
  boost::asio::any_io_executor pool() { return pool_.get_executor(); }

  void set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }
  void set_close_action(CloseAction action) { close_ = std::move(action); }

  // Creates the window and the page, runs the set-up hook, then the main loop; returns the
  // exit code, or the error that stopped the start.
  Result<int> run();

  // Main thread. Ends the main loop; run() then returns `code`.
  void exit(int code);

  // The window "main", or null before run() has made it.
  GtkWindow* main_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  void create_main_window();
  friend void connect_window_events(Application&);
  WebKitWebView* create_web_view();
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);

  AppOptions options_;
  MainQueue main_queue_;
  boost::asio::thread_pool pool_;
  Commands commands_;
  Events events_;
  SetupHook setup_;
  CloseAction close_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::unique_ptr<PageBridge> page_bridge_;
  AssetScheme scheme_;
  std::optional<int> exit_code_;
  // Declared last, so released first: before the asset scheme that the context serves.
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_;
};

}  // namespace skiffly
