// The web view end of the page-host contract: commands from our own page (carrying the
// per-process key) go through the ACL to the command layer; events go back to the page in
// emission order through one outstanding "__events" request that the host answers in batches.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "framework/acl.hpp"
#include "framework/commands.hpp"
#include "framework/events.hpp"
#include "framework/main_queue.hpp"

namespace skiffly {

class PageBridge {
 public:
  // Installs the page script (top frame only) and the message handler on `manager`.
  PageBridge(WebKitUserContentManager* manager, const Commands& commands, const Acl& acl,
             MainQueue& main_queue, Events& events);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

 private:
  static void on_message(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);
  void queue_event(std::string name, Json payload);
  void flush_events();

  WebKitUserContentManager* manager_;
  const Commands& commands_;
  const Acl& acl_;
  MainQueue& main_queue_;
  Events& events_;
  Events::ListenerId listener_ = 0;
  std::string key_;
  JSCContext* js_ = nullptr;
  gulong handler_ = 0;
  // Main thread only.
  std::vector<std::pair<std::string, Json>> pending_;
  WebKitScriptMessageReply* waiting_poll_ = nullptr;
};

// A fresh random key, as hex.
std::string random_key();

}  // namespace skiffly
