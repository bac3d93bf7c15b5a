// The web view end of the page-host contract: commands from our own page (carrying the
// per-process key) go through the ACL to the command layer; events go back to the page in
// emission order through one outstanding "__events" request that the host answers in batches.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "commands/commands.hpp"
#include "commands/events.hpp"
#include "framework/acl.hpp"
#include "framework/main_queue.hpp"
#include "framework/webkit_handles.hpp"
#include "handles/gobject_ptr.hpp"

namespace skiffly {

// Commands whose bytes are too many for the message channel (which carries them as text) come
// as POST requests to this path of the page's own scheme: the bytes are the body, the rest of
// the request is in headers (the arguments as URI-encoded JSON). The reply is a JSON object
// with "value" or "error".
inline constexpr const char* kBulkPath = "/__invoke";
inline constexpr const char* kKeyHeader = "Skiffly-Key";
inline constexpr const char* kCommandHeader = "Skiffly-Command";
inline constexpr const char* kArgsHeader = "Skiffly-Args";
inline constexpr const char* kBytesHeader = "Skiffly-Bytes";

struct BulkRequest {
  std::string command;
  Json args;
};

// The command and arguments of a bulk request carrying `key`; the body becomes the argument
// that the bytes header names.
Result<BulkRequest> read_bulk_request(WebKitURISchemeRequest* request, const std::string& key);
// Finishes a request with `reply` as its JSON body.
void finish_json(WebKitURISchemeRequest* request, const Json& reply);

// A message from the page held until it is answered. WebKit hands messages in one script
// context of its own, which it drops once no message has come for 10 seconds (checked every
// 10) and makes anew for the next; the last reference to a dropped context destroys its engine.
// So the page never falls quiet that long: an outstanding poll is answered empty every few
// seconds, and the page polls again. A reply's values are made in the context of the message
// they answer, which the held message keeps alive; the bridge holds the latest context too, so
// that its wrapper stays the same object from message to message. Whatever held a context is
// let go of from the main loop, never inside WebKit's handler, where another engine is at work.
struct HeldMessage {
  ScriptMessageReplyPtr reply;
  GObjectPtr<JSCValue> message;

  JSCContext* context() const { return jsc_value_get_context(message.get()); }
};

class PageBridge {
 public:
  // Installs the page script (top frame only) and the message handler on `manager`.
  PageBridge(WebKitUserContentManager* manager, const Commands& commands, const Acl& acl,
             MainQueue& main_queue, Events& events);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // A request to kBulkPath; answered when its command replies.
  void handle_bulk(WebKitURISchemeRequest* request);

 private:
  using Done = std::function<void(const Result<Json>&)>;
  // Checks the ACL and runs the command; `done` is called on the main thread.
  void run(const std::string& cmd, Json args, Done done);
  static void on_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);
  void queue_event(std::string name, Json payload);
  void flush_events();
  // Answers the outstanding poll empty after a while without events, so that the page sends a
  // message at least that often.
  void renew_poll_later();
  static gboolean on_poll_renewal(gpointer self);
  // Lets go of `held` from the main loop.
  void release_later(HeldMessage held);
  // Holds the context of the page's messages; a change is logged, and the old one let go of
  // from the main loop.
  void follow_context(JSCContext* context);

  GObjectPtr<WebKitUserContentManager> manager_;
  const Commands& commands_;
  const Acl& acl_;
  MainQueue& main_queue_;
  Events& events_;
  Events::ListenerId listener_ = 0;
  std::string key_;
  gulong handler_ = 0;
  GObjectPtr<JSCContext> context_;
  // Main thread only.
  std::vector<std::pair<std::string, Json>> pending_;
  HeldMessage waiting_poll_;
  guint poll_renewal_ = 0;
};

// A fresh random key, as hex.
std::string random_key();

}  // namespace skiffly
