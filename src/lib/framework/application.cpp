/*
 * Runs the desktop host: GTK's main loop, one window, and the page in a WebKit view. run()
 * prepares the web context and its asset scheme, then the content manager, the bridge and the
 * services, and makes the window last, because the view takes the context and the content manager
 * at construction and its load is started there. The set-up hook follows, then the main loop,
 * until exit() stores a code and stops it. Signal handlers hold navigation to the page's own URIs,
 * turn a close into hiding or a chosen action, and reload the page when its engine dies.
 */
#include "framework/application.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "framework/asset_scheme.hpp"
#include "framework/notifications.hpp"
#include "framework/page_bridge.hpp"
#include "framework/services.hpp"
#include "framework/webkit_handles.hpp"
#include "skiffly/default_icon.hpp"
#include "skiffly/settings.hpp"

namespace skiffly {
namespace {

constexpr int kWindowWidth = 360;
constexpr int kWindowHeight = 620;
constexpr const char* kDevServerUrl = "http://localhost:5173/";

bool is_page_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  // A prefix test, so the slash that ends kDevServerUrl matters: without it, port 51730 would pass
  // as port 5173.
  if (SKIFFLY_DEV_SERVER) return u.starts_with(kDevServerUrl);
  return u.starts_with(std::string(kAssetScheme) + "://");
}

}  // namespace

namespace {

// Before the page's own scripts: the addresses it signals to and links to.
void add_endpoints_script(WebKitUserContentManager* content, const Endpoints& endpoints) {
  const UserScriptPtr script(webkit_user_script_new(
      endpoints_page_script(endpoints).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  // The manager takes its own reference, so the script can be released on return.
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace

Application::Application(AppOptions options) : options_(std::move(options)), pool_(2) {}

Application::~Application() {
  // The bridge goes first, while the commands, queue and events it was built with still exist. The
  // pool is then stopped and joined, so that no worker is still running when the window and the
  // members go.
  page_bridge_.reset();
  pool_.stop();
  pool_.join();
  if (window_) gtk_widget_destroy(window_);
}

void Application::exit(int code) {
  // The first code wins; a second call neither replaces it nor quits again.
  if (exit_code_) return;
  exit_code_ = code;
  gtk_main_quit();
}

Result<int> Application::run() {
  // gtk_init_check() returns false without a display, where gtk_init() would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  web_context_.reset(webkit_web_context_new());
  scheme_.signalling_source = signalling_source(options_.endpoints);
  scheme_.bulk = [this](WebKitURISchemeRequest* request) {
    // Looked up at each request: the bridge is made further down, after the scheme is registered,
    // and the destructor resets it while the web context still lives.
    if (page_bridge_) return page_bridge_->handle_bulk(request);
    finish_json(request, Json{{"error", "the host is not ready"}});
  };
  register_asset_scheme(web_context_.get(), &scheme_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(
        web_context_.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          const ApplicationInfoPtr info(webkit_application_info_new());
          webkit_application_info_set_name(info.get(), "skiffly");
          const auto& version = settings::kVersionParts;
          webkit_application_info_set_version(info.get(), version[0], version[1], version[2]);
          webkit_automation_session_set_application_info(session, info.get());
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) {
                             // The session gets the window's existing view, so WebDriver drives
                             // the page the user would see and no second view is made.
                             return static_cast<Application*>(app)->web_view();
                           }),
                           self);
        }),
        this);
  }
  allow_page_notifications(web_context_.get(), kPageOrigin);

  content_.reset(webkit_user_content_manager_new());
  // Added before the page is loaded: a script injected at document start does not reach a document
  // that has already begun.
  add_endpoints_script(content_.get(), options_.endpoints);
  page_bridge_ =
      std::make_unique<PageBridge>(content_.get(), commands_, Acl::page(), main_queue_, events_);
  register_services(*this);
  create_main_window();

  if (setup_) {
    // The hook finds the window and the view already made. Its error ends run() before the loop
    // starts, and the destructor then takes the window down.
    if (Status status = setup_(*this); !status) return std::move(status).error();
  }
  // The hook may already have called exit(). A quit before the loop starts cannot stop it, so the
  // loop is skipped and the stored code returned.
  if (!exit_code_) gtk_main();
  return exit_code_.value_or(0);
}

WebKitWebView* Application::create_web_view() {
  // These properties can be set only at construction, hence g_object_new(). The new view has a
  // floating reference, which the window takes when the view is added to it.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
      content_.get(), "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A small window of text and a progress ring: painting it on the CPU costs a fraction of
  // compositing it through GL, which without a GPU is software GL over the whole window for
  // every frame of an animation.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Test builds under automation, and a host asked for its log, print the page's console.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, options_.automation || log::enabled());

  // Alpha 0 leaves the window's own transparency visible wherever the page paints nothing; it
  // relies on the RGBA visual chosen in create_main_window().
  const GdkRGBA transparent = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &transparent);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Application::on_decide_policy), this);
  // The page never opens windows of its own.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*) {
                     return static_cast<GtkWidget*>(nullptr);
                   }),
                   nullptr);
  route_notifications(view);
  // The window's contents are the page: without its engine the window would stand empty.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
                     // An end asked for through the API is deliberate and must not bring the page
                     // back; a crash or the memory limit does.
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     log::error(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                    ? "[host] the page's engine ran out of memory; reloading"
                                    : "[host] the page's engine crashed; reloading");
                     webkit_web_view_reload(view);
                   }),
                   nullptr);
  if (options_.automation) {
    // A WebDriver session ends by closing its browsing context: end the process with it.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer app) {
                       static_cast<Application*>(app)->exit(0);
                     }),
                     this);
  }
  return view;
}

gboolean Application::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  // TRUE tells WebKit that the decision is made here. FALSE leaves it to WebKit's default
  // handling, as for responses and for navigation within the page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_page_uri(webkit_uri_request_get_uri(request))) {
      log::warn(std::string("[window] refused navigation to ") +
                webkit_uri_request_get_uri(request));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean Application::on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
  auto* app = static_cast<Application*>(self);
  if (app->close_) {
    app->close_(*app);
  } else {
    gtk_widget_hide(window);
  }
  // TRUE stops GTK's default handler, which would destroy the window and leave window_ and
  // web_view_ dangling.
  return TRUE;
}

void Application::create_main_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Named for window switchers, task lists and screen readers.
  gtk_window_set_title(GTK_WINDOW(window), std::string(settings::kProductName).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  // GTK ignores the default size of a window that cannot be resized, so this request is what holds
  // it at 360 by 620.
  gtk_widget_set_size_request(window, kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  // Transparent: an RGBA visual, and nothing painted behind the page.
  GdkScreen* screen = gtk_widget_get_screen(window);
  // Null when the screen offers no visual with alpha; the window then keeps its default one. The
  // visual has to be set before the window is realized below.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  // The tray's icon stands for the window too (taskbar, window switcher).
  const GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
      settings::kDefaultIconRgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, settings::kDefaultIconSize,
      settings::kDefaultIconSize, settings::kDefaultIconSize * 4, nullptr, nullptr));
  // The pixbuf borrows the static icon data, with no destroy function and rows of four bytes per
  // pixel; the window keeps its own reference to the pixbuf.
  gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  // The window manager's close (a shortcut: the window has no title bar) never destroys it.
  g_signal_connect(window, "delete-event", G_CALLBACK(&Application::on_delete), this);

  web_view_ = create_web_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view_));
  // Shown separately, because showing the window later does not show its children.
  gtk_widget_show(GTK_WIDGET(web_view_));
  gtk_widget_realize(window);  // hidden at start, but ready to show
  // main_window() returns null up to here, so this comes before connect_window_events(), which is
  // given only the application.
  window_ = window;
  connect_window_events(*this);

  // Loaded last, when the policy and crash handlers are connected. Either address has to satisfy
  // is_page_uri(), or on_decide_policy() would refuse the page itself.
  webkit_web_view_load_uri(web_view_, SKIFFLY_DEV_SERVER ? kDevServerUrl : kPageUrl);
}

}  // namespace skiffly
