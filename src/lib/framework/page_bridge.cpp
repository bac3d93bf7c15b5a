#include "framework/page_bridge.hpp"

#include <libsoup/soup.h>
#include <openssl/rand.h>

#include <memory>

#include "core/log.hpp"
#include "framework/asset_scheme.hpp"
#include "framework/js_value.hpp"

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
  const bytesOf = (v) => {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  };
  const pack = (v) => {
    const bytes = bytesOf(v);
    if (bytes) return { __bytes: bytes.toBase64() };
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
  // A command that carries bytes sends them as the body of a request to the host's own
  // scheme, where the message channel would carry them as base64 text. One such request at a
  // time, so that they reach the host in the page's order.
  const fetch = window.fetch.bind(window);
  let bulkTail = Promise.resolve();
  const bulk = (cmd, args, field, bytes) => {
    const rest = {};
    for (const k of Object.keys(args)) if (k !== field) rest[k] = args[k];
    const headers = {
      "@KEY_HEADER@": key,
      "@COMMAND_HEADER@": cmd,
      "@BYTES_HEADER@": field,
      "@ARGS_HEADER@": encodeURIComponent(JSON.stringify(pack(rest))),
    };
    const send = () =>
      fetch("@BULK_URL@", { method: "POST", headers, body: bytes })
        .then((response) => response.json())
        .then(
          (reply) => {
            if ("error" in reply) throw String(reply.error);
            return unpack(reply.value);
          },
          (e) => {
            throw "host request failed: " + text(e);
          },
        );
    const result = bulkTail.then(send);
    bulkTail = result.catch(() => {});
    return result;
  };
  const invoke = (cmd, args) => {
    args = args ?? {};
    for (const k of Object.keys(args)) {
      const bytes = bytesOf(args[k]);
      if (bytes) return bulk(cmd, args, k, bytes);
    }
    return post({ key, cmd, args: pack(args) }).then(unpack, (e) => {
      throw text(e);
    });
  };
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
      // A host that is going away drops the poll unanswered.
      if (!Array.isArray(batch)) return;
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

std::string header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

Result<Bytes> read_body(WebKitURISchemeRequest* request) {
  const GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  Bytes body;
  if (!stream) return body;
  for (;;) {
    GErrorPtr error;
    const GBytesPtr chunk(
        g_input_stream_read_bytes(stream.get(), 1 << 20, nullptr, out_ptr(error)));
    if (!chunk) {
      return Error{"reading the request body failed: " + error_text(error, "unknown error")};
    }
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
    if (size > 0) body.insert(body.end(), data, data + size);
    if (size == 0) break;
  }
  return body;
}

}  // namespace

Result<BulkRequest> read_bulk_request(WebKitURISchemeRequest* request, const std::string& key) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") return Error{"expected a POST request"};
  if (header(headers, kKeyHeader) != key) return Error{"not allowed"};
  std::string command = header(headers, kCommandHeader);
  if (command.empty()) return Error{"no command named"};
  const std::string field = header(headers, kBytesHeader);
  if (field.empty()) return Error{"no field named for the bytes"};
  Json args = Json::object();
  if (const std::string encoded = header(headers, kArgsHeader); !encoded.empty()) {
    const GCharPtr text(g_uri_unescape_string(encoded.c_str(), nullptr));
    if (text) args = Json::parse(text.get(), nullptr, false);
    if (!args.is_object()) return Error{"the arguments of " + command + " are not a JSON object"};
    args = bytes_unpacked(std::move(args));
  }
  Result<Bytes> body = read_body(request);
  if (!body) return std::move(body).error();
  args[field] = binary_json(std::move(body).value());
  return BulkRequest{std::move(command), std::move(args)};
}

void finish_json(WebKitURISchemeRequest* request, const Json& reply) {
  auto* text = new std::string(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
  const auto size = static_cast<gint64>(text->size());
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), size, "application/json");
}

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
  std::string source = kPageScript;
  for (const auto& [from, to] : {std::pair<std::string_view, std::string>{"@KEY@", key_},
                                 {"@POLL@", kPollCommand},
                                 {"@BULK_URL@", std::string(kPageOrigin) + kBulkPath},
                                 {"@KEY_HEADER@", kKeyHeader},
                                 {"@COMMAND_HEADER@", kCommandHeader},
                                 {"@BYTES_HEADER@", kBytesHeader},
                                 {"@ARGS_HEADER@", kArgsHeader}}) {
    source = replace_all(std::move(source), from, to);
  }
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
  if (js_.get() != context) js_ = retain(context);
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
      const GObjectPtr<JSCValue> empty(jsc_value_new_array(js_.get(), G_TYPE_NONE));
      webkit_script_message_reply_return_value(waiting_poll_, empty.get());
      webkit_script_message_reply_unref(waiting_poll_);
    }
    waiting_poll_ = webkit_script_message_reply_ref(reply);
    if (!pending_.empty()) flush_events();
    return;
  }
  webkit_script_message_reply_ref(reply);
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
  run(cmd, std::move(args), [this, reply](const Result<Json>& result) {
    if (result.ok()) {
      const GObjectPtr<JSCValue> value(js_from_json(js_.get(), result.value()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      reply_error(reply, result.error().text);
    }
    webkit_script_message_reply_unref(reply);
  });
}

void PageBridge::run(const std::string& cmd, Json args, Done done) {
  if (Status allowed = acl_.check(cmd); !allowed) return done(std::move(allowed).error());
  commands_.dispatch(cmd, std::move(args), [this, done = std::move(done)](Result<Json> result) {
    // Replies may come from pool threads; WebKit is touched on the main thread only.
    auto shared = std::make_shared<Result<Json>>(std::move(result));
    main_queue_.post([done, shared] { done(*shared); });
  });
}

void PageBridge::handle_bulk(WebKitURISchemeRequest* request) {
  Result<BulkRequest> parsed = read_bulk_request(request, key_);
  if (!parsed) {
    log::warn("[host] refused a bulk request: " + parsed.error().text);
    return finish_json(request, Json{{"error", parsed.error().text}});
  }
  // Held until the command replies, however long that takes.
  const std::shared_ptr<WebKitURISchemeRequest> held = retain(request);
  run(parsed->command, std::move(parsed->args), [held](const Result<Json>& result) {
    finish_json(held.get(), result.ok() ? Json{{"value", bytes_packed(result.value())}}
                                        : Json{{"error", result.error().text}});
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
    g_ptr_array_add(pair, jsc_value_new_string(js_.get(), name.c_str()));
    g_ptr_array_add(pair, js_from_json(js_.get(), payload));
    g_ptr_array_add(items, jsc_value_new_array_from_garray(js_.get(), pair));
    g_ptr_array_unref(pair);
  }
  pending_.clear();
  const GObjectPtr<JSCValue> batch(jsc_value_new_array_from_garray(js_.get(), items));
  g_ptr_array_unref(items);
  webkit_script_message_reply_return_value(waiting_poll_, batch.get());
  webkit_script_message_reply_unref(waiting_poll_);
  waiting_poll_ = nullptr;
}

}  // namespace skiffly
