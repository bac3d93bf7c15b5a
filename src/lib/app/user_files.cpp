/*
 * Brings the user's files into the registry, from the "files.choose" command, a drop on the web
 * view, the page's file inputs, or paths the caller names. The first three gather a Chosen on the
 * main thread; take_files then walks and registers the paths on the worker pool. The resulting
 * payload goes back as the command's reply, as an event to the page, or to the caller's callback.
 * The shared FileGestures keeps a second chooser from opening while one is up and records whether
 * a drag of files is over the window.
 */
#include "app/user_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "files/file_intake.hpp"
#include "files/file_records.hpp"
#include "framework/application.hpp"
#include "handles/gobject_ptr.hpp"

namespace skiffly {
namespace {
namespace fs = std::filesystem;

using Registry = std::shared_ptr<files::FileRegistry>;

// What one gesture yielded. Errors travel with the paths, so the page learns of both in one
// payload.
struct Chosen {
  std::vector<fs::path> paths;
  // Items that are not local files (a chooser may offer remote places).
  std::vector<std::string> errors;
};

struct ChooseParams {
  bool folder;
  static Result<ChooseParams> decode(const Args& args) {
    auto folder = args.boolean("folder");
    if (!folder) return std::move(folder).error();
    return ChooseParams{*folder};
  }
};

// Stands in for the dialog in automation builds; nullopt means that the real chooser should open.
// Paths are separated by colons and empty parts are skipped: "/a::/b" gives /a and /b. A lone ":"
// gives an empty list, which acts like a cancelled chooser, while an empty variable counts as
// unset.
std::optional<std::vector<fs::path>> test_chooser_answer() {
  if (!SKIFFLY_AUTOMATION) return std::nullopt;
  const char* answer = std::getenv("SKIFFLY_TEST_CHOOSER");
  if (!answer || !*answer) return std::nullopt;
  std::vector<fs::path> paths;
  std::string_view rest(answer);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (std::string_view part = rest.substr(0, colon); !part.empty()) paths.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

void add_local_file(Chosen& chosen, GFile* file) {
  // The path is null for a file without a local one; it is then reported by its URI and not
  // silently dropped.
  if (const GCharPtr path(g_file_get_path(file)); path) {
    chosen.paths.emplace_back(path.get());
    return;
  }
  const GCharPtr uri(g_file_get_uri(file));
  chosen.errors.push_back(std::string("Cannot share ") + uri.get() + ": not a local file");
}

// State of one open chooser, held by its signal connection: the closure's destroy function deletes
// it when the dialog goes.
struct ChooserRun {
  // Ours until it answers; the answer lets go of it.
  GObjectPtr<GtkFileChooserNative> dialog;
  // Borrowed, so it must outlive the dialog.
  FileGestures* gestures;
  std::function<void(Chosen)> done;
};

// GTK's native chooser (a portal's where there is one). `done` runs on the main thread with
// what was chosen; a cancelled chooser gives nothing.
void open_chooser(GtkWindow* parent, bool folder, bool multiple, FileGestures& gestures,
                  std::function<void(Chosen)> done) {
  if (auto answer = test_chooser_answer()) {
    log::info("[files] chooser answered from SKIFFLY_TEST_CHOOSER");
    // Here `done` runs before open_chooser returns, and choosers_open is not touched.
    done(Chosen{std::move(*answer), {}});
    return;
  }
  auto* run = new ChooserRun{
      adopt(gtk_file_chooser_native_new(
          folder ? "Choose a Folder to Share" : "Choose Files to Share", parent,
          folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
          "_Cancel")),
      &gestures, std::move(done)};
  GtkFileChooserNative* chooser = run->dialog.get();
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // In the home folder rather than the recent files, where a folder cannot be opened.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Raised here and lowered in the response handler; both callers of open_chooser refuse to open
  // another while it is above zero.
  gestures.choosers_open++;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* run = static_cast<ChooserRun*>(data);
        Chosen chosen;
        // With any other response `chosen` stays empty, but `done` still runs, so whoever waits
        // for it gets an answer.
        if (response == GTK_RESPONSE_ACCEPT) {
          const GObjectListPtr files(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog)));
          for (GSList* item = files.get(); item; item = item->next) {
            add_local_file(chosen, G_FILE(item->data));
          }
        }
        // Lowered before `done` runs, so that the chooser no longer counts as open by then.
        run->gestures->choosers_open--;
        // Moved into a local, so that the call below does not depend on `run`, whose life ends
        // with the dialog's.
        auto done = std::move(run->done);
        // The last reference: the dialog (and `run` with it) goes once this handler returns.
        const auto answered = std::move(run->dialog);
        done(std::move(chosen));
      }),
      run, +[](gpointer data, GClosure*) { delete static_cast<ChooserRun*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Walks and registers on the worker pool; `done` gets the page's payload on a pool thread.
void take_files(Application& app, Registry registry, Chosen chosen,
                std::function<void(Json)> done) {
  boost::asio::post(app.pool(), [registry = std::move(registry), chosen = std::move(chosen),
                                 done = std::move(done)]() mutable {
    files::Intake intake = files::take_paths(chosen.paths);
    // The chooser's own errors go in front of those from the walk.
    intake.errors.insert(intake.errors.begin(), chosen.errors.begin(), chosen.errors.end());
    log::info("[files] " + std::to_string(intake.files.size()) + " files taken, " +
              std::to_string(intake.errors.size()) + " not");
    done(files::register_intake(*registry, std::move(intake)));
  });
}

// A failed send is only logged, as no caller waits for the outcome.
void emit(Application& app, const char* name, const Json& payload) {
  if (Status sent = app.events().emit(name, payload); !sent) {
    log::error(std::string("[files] ") + name + " not sent: " + sent.error().text);
  }
}

// The drop's URI list as local paths; anything else is an error for the user.
Chosen paths_of_uris(gchar** uris) {
  Chosen chosen;
  // Accepts a null list as well as an empty one. A URI of another scheme, such as http, has no
  // local path and ends up among the errors.
  for (gchar** uri = uris; uri && *uri; ++uri) {
    GErrorPtr error;
    if (const GCharPtr path(g_filename_from_uri(*uri, nullptr, out_ptr(error))); path) {
      chosen.paths.emplace_back(path.get());
    } else {
      chosen.errors.push_back(std::string("Cannot share ") + *uri + ": not a local file");
    }
  }
  return chosen;
}

// State of the drag handlers, freed with the view. `awaiting_data` is set by "drag-drop" and
// cleared by "drag-data-received", so that only data requested here is taken.
struct DropContext {
  Application* app;
  Registry registry;
  FileGestures* gestures;
  bool awaiting_data = false;
};

// Atoms are interned, so equal names give equal atoms and == is enough to compare them.
GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// Decides whether a drag is ours. The motion, leave and drop handlers pass others, such as dragged
// text, on to the engine.
bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

void set_drag_inside(DropContext& drop, bool inside) {
  // "drag-motion" comes again and again while the pointer moves; this check leaves one event for
  // each entry and one for each exit.
  if (drop.gestures->drag_inside == inside) return;
  drop.gestures->drag_inside = inside;
  if (inside) drop.gestures->drags_entered++;
  log::info(inside ? "[files] a drag of files came over the window" : "[files] the drag left");
  emit(*drop.app, "files-drag", Json(inside));
}

// The engine's view is a drag destination of its own, which hands the page no files on this
// engine; handlers connected here run before its own and keep drags of files from it.
void connect_drops(GtkWidget* view, DropContext* drop) {
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                  gpointer data) -> gboolean {
                     if (!offers_uris(context)) return FALSE;
                     const GdkDragAction offered = gdk_drag_context_get_actions(context);
                     // Prefers a copy. If the source does not offer one, its suggested action is
                     // accepted, so that the drop is still possible.
                     gdk_drag_status(context,
                                     (offered & GDK_ACTION_COPY)
                                         ? GDK_ACTION_COPY
                                         : gdk_drag_context_get_suggested_action(context),
                                     time);
                     set_drag_inside(*static_cast<DropContext*>(data), true);
                     // TRUE ends the emission, so the engine's own handler does not see this drag.
                     return TRUE;
                   }),
                   drop);
  g_signal_connect(
      view, "drag-leave",
      G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
        if (!offers_uris(context)) return;
        // Also emitted just before a drop.
        set_drag_inside(*static_cast<DropContext*>(data), false);
        // This signal has no return value to end it with, so the emission is stopped by name.
        g_signal_stop_emission_by_name(widget, "drag-leave");
      }),
      drop);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                                  guint time, gpointer data) -> gboolean {
                     if (!offers_uris(context)) return FALSE;
                     auto* drop = static_cast<DropContext*>(data);
                     drop->awaiting_data = true;
                     // Until its data is taken, the drop still counts as a drag inside the window.
                     drop->gestures->drag_inside = true;
                     // Only requests the data; the "drag-data-received" handler below completes
                     // the drop.
                     gtk_drag_get_data(widget, context, uri_list_atom(), time);
                     return TRUE;
                   }),
                   drop);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint,
                                  GtkSelectionData* selection, guint, guint time, gpointer data) {
                     auto* drop = static_cast<DropContext*>(data);
                     // Data that the engine asked for itself passes through untouched.
                     if (!drop->awaiting_data) return;
                     drop->awaiting_data = false;
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     const GStrvPtr uris(gtk_selection_data_get_uris(selection));
                     const bool any = uris && *uris;
                     // Closes the drag before the files are walked, so the source does not wait
                     // for that. The FALSE tells it not to delete its originals.
                     gtk_drag_finish(context, any, FALSE, time);
                     // Written directly, without an event: the "drag-leave" before the drop has
                     // already told the page that the drag is over.
                     drop->gestures->drag_inside = false;
                     if (!any) {
                       log::warn("[files] a drop without a URI list");
                       return;
                     }
                     Chosen chosen = paths_of_uris(uris.get());
                     Application* app = drop->app;
                     take_files(
                         *app, drop->registry, std::move(chosen),
                         [app](const Json& payload) { emit(*app, "files-dropped", payload); });
                   }),
                   drop);
}

// What the file input's handler needs, freed with the view like the DropContext.
struct ChooserRequestContext {
  Application* app;
  Registry registry;
  FileGestures* gestures;
};

}  // namespace

// The commands hold their own share of the registry, but refer to `app` and `gestures`, which must
// outlive them.
void register_file_commands(Application& app, const Registry& registry, FileGestures& gestures) {
  app.commands().add_runner(
      "files.choose", [&app, registry, &gestures](const Args& args, const Reply& reply) {
        Result<ChooseParams> params = ChooseParams::decode(args);
        if (!params) return reply(std::move(params).error());
        if (gestures.choosers_open > 0) return reply(Error{"a file chooser is already open"});
        // Either one folder or several files: `multiple` is the opposite of `folder`. A cancelled
        // chooser still goes through take_files with nothing in it, so the command gets its reply.
        open_chooser(app.main_window(), params->folder, !params->folder, gestures,
                     [&app, registry, reply](Chosen chosen) {
                       take_files(app, registry, std::move(chosen),
                                  [reply](Json payload) { reply(std::move(payload)); });
                     });
      });
  app.commands().add_sync<NoParams>("files.release", [registry](NoParams) -> Result<Json> {
    // Empties the whole registry; the command takes no parameters to pick out single files.
    registry->clear();
    return nullptr;
  });
}

// Takes paths that came from no gesture along the same route as chosen ones. `done` runs on a pool
// thread, so it must not touch GTK directly.
void take_named_files(Application& app, const Registry& registry, std::vector<fs::path> paths,
                      std::function<void(Json)> done) {
  take_files(app, registry, Chosen{std::move(paths), {}}, std::move(done));
}

// Call once per view: setting either data key again would free the context that the handlers
// connected earlier still use.
void connect_file_gestures(Application& app, const Registry& registry, FileGestures& gestures) {
  GtkWidget* view = GTK_WIDGET(app.web_view());
  // Lives as long as the view.
  auto* drop = new DropContext{&app, registry, &gestures};
  g_object_set_data_full(
      G_OBJECT(view), "skiffly-drop", drop,
      +[](gpointer data) { delete static_cast<DropContext*>(data); });
  connect_drops(view, drop);

  auto* requests = new ChooserRequestContext{&app, registry, &gestures};
  g_object_set_data_full(
      G_OBJECT(view), "skiffly-chooser", requests,
      +[](gpointer data) { delete static_cast<ChooserRequestContext*>(data); });
  // No engine dialog: a file input gets our chooser, and the page gets records, not files.
  g_signal_connect(
      view, "run-file-chooser",
      G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
        auto* context = static_cast<ChooserRequestContext*>(data);
        // With a chooser already open the request is cancelled, and TRUE keeps the engine from
        // showing its own dialog.
        if (context->gestures->choosers_open > 0) {
          webkit_file_chooser_request_cancel(request);
          return TRUE;
        }
        // Held until our chooser answers.
        const std::shared_ptr<WebKitFileChooserRequest> held = retain(request);
        // Copied out of the context, because the chooser answers later and the context goes with
        // the view.
        Application* app = context->app;
        Registry registry = context->registry;
        open_chooser(
            app->main_window(), false, webkit_file_chooser_request_get_select_multiple(request),
            *context->gestures, [app, registry, held](Chosen chosen) {
              // Cancelled even when files were chosen: the input itself stays empty, and the page
              // gets its records through "files-chosen".
              webkit_file_chooser_request_cancel(held.get());
              // Nothing chosen means no event, unlike "files.choose", which replies in that case
              // too.
              if (chosen.paths.empty() && chosen.errors.empty()) return;
              take_files(*app, registry, std::move(chosen),
                         [app](const Json& payload) { emit(*app, "files-chosen", payload); });
            });
        return TRUE;
      }),
      requests);
}

}  // namespace skiffly
