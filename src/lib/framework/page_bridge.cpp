#include "framework/page_bridge.hpp"

#include <openssl/rand.h>

#include <memory>

#include "framework/js_value.hpp"
#include "framework/log.hpp"

namespace skiffly {
namespace {

constexpr const char* kHandlerName = "skiffly";
constexpr const char* kPollCommand = "__events";

// The page's view of the host. The key lives only in this closure.
constexpr const char* kPageScript = R"js((() => {
  const key = "@KEY@";
  const post = (message) => window.webkit.messageHandlers.skiffly.postMessage(message);
  const text = (e) => (e instanceof Error ? e.message : String(e));
  // Bytes cross the message channel as base64 (it carries no typed arrays).
  const pack = (v) => {
    if (v instanceof Uint8Array) return { __bytes: v.toBase64() };
    if (v instanceof ArrayBuffer) return { __bytes: new Uint8Array(v).toBase64() };
    if (ArrayBuffer.isView(v)) return { __bytes: new Uint8Array(v.buffer, v.byteOffset, v.byteLength).toBase64() };
    if (Array.isArray(v)) return v.map(pack);
    if (v && typeof v === "object") {
      const out = {};
      for (const k of Object.keys(v)) out[k] = pack(v[k]);
      return out;
    }
    return v;
  };
  const unpack = (v) => {
    if (Array.isArray(v)) return v.map(unpack);
    if (v && typeof v === "object") {
      const keys = Object.keys(v);
      if (keys.length === 1 && keys[0] === "__bytes" && typeof v.__bytes === "string") {
        return Uint8Array.fromBase64(v.__bytes);
      }
      const out = {};
      for (const k of keys) out[k] = unpack(v[k]);
      return out;
    }
    return v;
  };
  let handler = null;
  const backlog = [];
  const deliver = (name, payload) => {
    if (handler) handler(name, payload);
    else backlog.push([name, payload]);
  };
  const invoke = (cmd, args) =>
    post({ key, cmd, args: pack(args ?? {}) }).then(unpack, (e) => {
      throw text(e);
    });
  // Each event is its own task, as a browser delivers its events: work that an event starts
  // through promises (a handler attaching a listener, say) runs before the next event arrives.
  const ticks = new MessageChannel();
  const waiting = [];
  ticks.port1.onmessage = () => waiting.shift()();
  const nextTask = () =>
    new Promise((resolve) => {
      waiting.push(resolve);
      ticks.port2.postMessage(0);
    });
  const pump = async () => {
    for (;;) {
      let batch;
      try {
        batch = await post({ key, cmd: "@POLL@", args: {} });
      } catch (e) {
        console.error("[host] event channel closed: " + text(e));
        return;
      }
      for (let i = 0; i < batch.length; i++) {
        if (i > 0) await nextTask();
        const [name, payload] = batch[i];
        try {
          deliver(name, unpack(payload));
        } catch (e) {
          console.error("[host] event handler failed: " + text(e));
        }
      }
    }
  };
  const host = Object.freeze({
    invoke,
    setEventHandler(next) {
      handler = next;
      for (const [name, payload] of backlog.splice(0)) next(name, payload);
    },
  });
  Object.defineProperty(window, "__skifflyHost", { value: host, writable: false, configurable: false });
  pump();
})();)js";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace

std::string random_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

PageBridge::PageBridge(WebKitUserContentManager* manager, const Commands& commands, const Acl& acl,
                       MainQueue& main_queue, Events& events)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      commands_(commands),
      acl_(acl),
      main_queue_(main_queue),
      events_(events),
      key_(random_key()) {
  const std::string source =
      replace_all(replace_all(kPageScript, "@KEY@", key_), "@POLL@", kPollCommand);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);

  handler_ = g_signal_connect(manager_, "script-message-with-reply-received::skiffly",
                              G_CALLBACK(&PageBridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName,
                                                                         nullptr);
  // Events are emitted on any thread; hop to the main thread in emission order.
  listener_ = events_.listen([this](const std::string& name, const Json& payload) {
    main_queue_.post([this, name, payload] { queue_event(name, payload); });
  });
}

PageBridge::~PageBridge() {
  events_.unlisten(listener_);
  g_signal_handler_disconnect(manager_, handler_);
  webkit_user_content_manager_unregister_script_message_handler(manager_, kHandlerName);
  if (waiting_poll_) webkit_script_message_reply_unref(waiting_poll_);
  if (js_) g_object_unref(js_);
  g_object_unref(manager_);
}

void PageBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageBridge*>(self)->handle(message, reply);
}

void PageBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Replies must be values of the context WebKit hands messages in; a context of our own
  // (another VM) corrupts the engine's heap when WebKit serialises the reply.
  JSCContext* context = jsc_value_get_context(message);
  if (js_ != context) {
    if (js_) g_object_unref(js_);
    js_ = JSC_CONTEXT(g_object_ref(context));
  }
  Json request = json_from_js(message);
  const bool keyed = request.is_object() && request.contains("key") && request["key"].is_string() &&
                     request["key"].get_ref<const std::string&>() == key_;
  if (!keyed || !request.contains("cmd") || !request["cmd"].is_string()) {
    log::warn("[host] refused a call without the page key");
    reply_error(reply, "not allowed");
    return;
  }
  const std::string cmd = request["cmd"].get<std::string>();
  if (cmd == kPollCommand) {
    // A reloaded page starts a new poll; the old one gets an empty batch.
    if (waiting_poll_) {
      JSCValue* empty = jsc_value_new_array(js_, G_TYPE_NONE);
      webkit_script_message_reply_return_value(waiting_poll_, empty);
      g_object_unref(empty);
      webkit_script_message_reply_unref(waiting_poll_);
    }
    waiting_poll_ = webkit_script_message_reply_ref(reply);
    if (!pending_.empty()) flush_events();
    return;
  }
  if (Status allowed = acl_.check(cmd); !allowed) {
    reply_error(reply, allowed.error().text);
    return;
  }
  webkit_script_message_reply_ref(reply);
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
  commands_.dispatch(cmd, std::move(args), [this, reply](Result<Json> result) {
    // Replies may come from pool threads; WebKit is touched on the main thread only.
    auto shared = std::make_shared<Result<Json>>(std::move(result));
    main_queue_.post([this, reply, shared] {
      if (shared->ok()) {
        JSCValue* value = js_from_json(js_, shared->value());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        reply_error(reply, shared->error().text);
      }
      webkit_script_message_reply_unref(reply);
    });
  });
}

void PageBridge::queue_event(std::string name, Json payload) {
  pending_.emplace_back(std::move(name), std::move(payload));
  if (waiting_poll_) flush_events();
}

void PageBridge::flush_events() {
  GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
  for (auto& [name, payload] : pending_) {
    GPtrArray* pair = g_ptr_array_new_with_free_func(g_object_unref);
    g_ptr_array_add(pair, jsc_value_new_string(js_, name.c_str()));
    g_ptr_array_add(pair, js_from_json(js_, payload));
    g_ptr_array_add(items, jsc_value_new_array_from_garray(js_, pair));
    g_ptr_array_unref(pair);
  }
  pending_.clear();
  JSCValue* batch = jsc_value_new_array_from_garray(js_, items);
  g_ptr_array_unref(items);
  webkit_script_message_reply_return_value(waiting_poll_, batch);
  g_object_unref(batch);
  webkit_script_message_reply_unref(waiting_poll_);
  waiting_poll_ = nullptr;
}

}  // namespace skiffly
