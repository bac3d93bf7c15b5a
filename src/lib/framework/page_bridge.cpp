/*
 * Links the page to the host's commands by script messages and, for bulk bytes, by POST requests.
 * Both must carry the key made at construction; commands then go through run, which asks the Acl,
 * dispatches, and brings the result back to the main thread. Events travel the other way by long
 * poll: queue_event gathers them in pending_, and flush_events sends them as the answer to the
 * waiting poll. Held messages and outdated script contexts are let go of in tasks posted to the
 * main queue.
 */
#include "framework/page_bridge.hpp"

#include <libsoup/soup.h>
#include <openssl/rand.h>

#include <memory>

#include "core/log.hpp"
#include "framework/asset_scheme.hpp"
#include "framework/assets.hpp"
#include "framework/js_value.hpp"

namespace skiffly {
namespace {

// The constructor repeats this word as the detail of the signal it connects, so the two must
// change together.
constexpr const char* kHandlerName = "skiffly";
// handle answers this command itself, so it reaches neither the Acl nor the dispatcher.
constexpr const char* kPollCommand = "__events";
// Well inside the 10 seconds after which WebKit drops the context of a quiet page.
constexpr guint kPollRenewalMs = 4000;

// The page's view of the host, built from page/host/injected/ and embedded with the page. It
// reads its settings from one free name, which the wrapper binds; the key lives only there.
constexpr std::string_view kPageScriptPath = "/host-script.js";

Result<std::string> page_script(const Json& settings) {
  for (const Asset& asset : embedded_assets()) {
    if (asset.path != kPageScriptPath) continue;
    Result<std::string> body = decompress(asset);
    if (!body) return std::move(body).error();
    // The script becomes the body of a function that is called at once with the settings. The
    // newline before the closing brace keeps a line comment at the script's end from swallowing
    // it.
    return "((__SKIFFLY_BRIDGE__) => {\n" + body.value() + "\n})(" + settings.dump() + ");";
  }
  return Error{"the page build has no " + std::string(kPageScriptPath)};
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

std::string header(SoupMessageHeaders* headers, const char* name) {
  // No headers, a missing header and an empty one all read as "", so callers need a single test.
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

Result<Bytes> read_body(WebKitURISchemeRequest* request) {
  const GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  Bytes body;
  // A request without a body gives empty bytes, not an error.
  if (!stream) return body;
  for (;;) {
    GErrorPtr error;
    // Reads up to 1 MiB at a time. A null chunk is a failure and an empty one is the end of the
    // stream, so the two must be told apart.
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
  // The key is tested before the arguments are parsed or the body is read, so a refused request
  // costs little.
  if (header(headers, kKeyHeader) != key) return Error{"not allowed"};
  std::string command = header(headers, kCommandHeader);
  if (command.empty()) return Error{"no command named"};
  const std::string field = header(headers, kBytesHeader);
  if (field.empty()) return Error{"no field named for the bytes"};
  Json args = Json::object();
  if (const std::string encoded = header(headers, kArgsHeader); !encoded.empty()) {
    // The arguments travel percent-encoded because a header cannot hold arbitrary text.
    const GCharPtr text(g_uri_unescape_string(encoded.c_str(), nullptr));
    if (text) args = Json::parse(text.get(), nullptr, false);
    // Catches failed parses as well: a discarded value is not an object.
    if (!args.is_object()) return Error{"the arguments of " + command + " are not a JSON object"};
    args = bytes_unpacked(std::move(args));
  }
  Result<Bytes> body = read_body(request);
  if (!body) return std::move(body).error();
  // Set last, so the body replaces an argument of the same name.
  args[field] = binary_json(std::move(body).value());
  return BulkRequest{std::move(command), std::move(args)};
}

void finish_json(WebKitURISchemeRequest* request, const Json& reply) {
  // The string lives on the heap because the bytes below point into it without a copy, and WebKit
  // may read the stream after this function has returned; the free function deletes it with the
  // last reference. Invalid UTF-8 is replaced, where a plain dump would throw.
  auto* text = new std::string(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
  const auto size = static_cast<gint64>(text->size());
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), size, "application/json");
}

std::string random_key() {
  unsigned char bytes[16];
  // Without random bytes there is no usable key, so the process ends and does not go on with a
  // guessable one.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // The high half comes first: 0xa7 becomes "a7", and 16 bytes make 32 digits.
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

PageBridge::PageBridge(WebKitUserContentManager* manager, const Commands& commands, const Acl& acl,
                       MainQueue& main_queue, Events& events)
    : manager_(retain(manager)),
      commands_(commands),
      acl_(acl),
      main_queue_(main_queue),
      events_(events),
      key_(random_key()) {
  // The script learns the names of the handler, headers and poll command from here, so they are
  // not written out a second time in the page.
  const Json settings = {{"key", key_},
                         {"handlerName", kHandlerName},
                         {"pollCommand", kPollCommand},
                         {"bulkUrl", std::string(kPageOrigin) + kBulkPath},
                         {"keyHeader", kKeyHeader},
                         {"commandHeader", kCommandHeader},
                         {"bytesHeader", kBytesHeader},
                         {"argsHeader", kArgsHeader}};
  if (Result<std::string> source = page_script(settings); source) {
    // Injected at document start, the bridge is in place before the page's own scripts run. Only
    // the top frame gets it, so embedded frames do not receive the key.
    const UserScriptPtr script(
        webkit_user_script_new(source.value().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager_.get(), script.get());
  } else {
    log::warn("[host] the page gets no host bridge: " + source.error().text);
  }

  // Connected before the handler is registered, so no message can arrive without a receiver.
  handler_ = g_signal_connect(manager_.get(), "script-message-with-reply-received::skiffly",
                              G_CALLBACK(&PageBridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(),
                                                                         kHandlerName, nullptr);
  // Events are emitted on any thread; hop to the main thread in emission order.
  listener_ = events_.listen([this](const std::string& name, const Json& payload) {
    // Name and payload are copied because the references end with the emission, while the task
    // runs later.
    main_queue_.post([this, name, payload] { queue_event(name, payload); });
  });
}

PageBridge::~PageBridge() {
  // The timer, the listener and the signal each hold a plain pointer to this object, so they are
  // detached before its members go.
  if (poll_renewal_) g_source_remove(poll_renewal_);
  events_.unlisten(listener_);
  g_signal_handler_disconnect(manager_.get(), handler_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kHandlerName);
}

void PageBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageBridge*>(self)->handle(message, reply);
}

void PageBridge::follow_context(JSCContext* context) {
  // Script values belong to the context they were made in, and a reloaded page brings a new one.
  // The first message also gets past this test, with no old context to release.
  if (context == context_.get()) return;
  log::info("[host] the page's messages come in a new script context");
  if (context_) {
    main_queue_.post(
        [gone = std::make_shared<GObjectPtr<JSCContext>>(std::move(context_))] { gone->reset(); });
  }
  context_ = retain(context);
}

void PageBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  follow_context(jsc_value_get_context(message));
  Json request = json_from_js(message);
  // The type tests come first, so get_ref is not asked for a string that is not there.
  const bool keyed = request.is_object() && request.contains("key") && request["key"].is_string() &&
                     request["key"].get_ref<const std::string&>() == key_;
  if (!keyed || !request.contains("cmd") || !request["cmd"].is_string()) {
    log::warn("[host] refused a call without the page key");
    reply_error(reply, "not allowed");
    return;
  }
  // Takes references of its own, since the answer may be given long after this signal handler has
  // returned.
  HeldMessage held{ScriptMessageReplyPtr(webkit_script_message_reply_ref(reply)), retain(message)};
  const std::string cmd = request["cmd"].get<std::string>();
  if (cmd == kPollCommand) {
    // A reloaded page starts a new poll; the old one gets an empty batch from the main loop,
    // where the task also lets go of it.
    if (waiting_poll_.reply) {
      main_queue_.post([old = std::make_shared<HeldMessage>(std::move(waiting_poll_))] {
        const GObjectPtr<JSCValue> empty(jsc_value_new_array(old->context(), G_TYPE_NONE));
        webkit_script_message_reply_return_value(old->reply.get(), empty.get());
      });
    }
    waiting_poll_ = std::move(held);
    // Events that came while no poll was waiting go out at once; otherwise the poll stays open
    // until an event or the renewal timer ends it.
    if (!pending_.empty()) {
      flush_events();
    } else {
      renew_poll_later();
    }
    return;
  }
  // Held until the command replies; copies of the callback may end on a pool thread, so the
  // message is taken out and let go of on the main thread once answered.
  auto shared = std::make_shared<HeldMessage>(std::move(held));
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
  run(cmd, std::move(args), [this, shared, cmd](const Result<Json>& result) {
    // The move at the end leaves the reply empty, so a second call of the callback would stop here
    // and not answer twice.
    if (!shared->reply) return;
    if (log::enabled()) {
      log::debug("[host] answered " + cmd + (result.ok() ? "" : ": " + result.error().text));
    }
    if (result.ok()) {
      const GObjectPtr<JSCValue> value = js_from_json(shared->context(), result.value());
      webkit_script_message_reply_return_value(shared->reply.get(), value.get());
    } else {
      reply_error(shared->reply.get(), result.error().text);
    }
    release_later(std::move(*shared));
  });
}

void PageBridge::release_later(HeldMessage held) {
  main_queue_.post(
      [gone = std::make_shared<HeldMessage>(std::move(held))]() mutable { gone.reset(); });
}

void PageBridge::run(const std::string& cmd, Json args, Done done) {
  // A refused command calls `done` at once, inside run; a dispatched one calls it later from the
  // main loop. Callers must cope with both.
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
    // Failures are sent as JSON with an "error" field in a finished request, the same form that a
    // failed command gives below.
    return finish_json(request, Json{{"error", parsed.error().text}});
  }
  // Held until the command replies, however long that takes.
  const std::shared_ptr<WebKitURISchemeRequest> held = retain(request);
  run(parsed->command, std::move(parsed->args), [held](const Result<Json>& result) {
    // This reply crosses as text, which has no binary type, so bytes are wrapped before the dump.
    finish_json(held.get(), result.ok() ? Json{{"value", bytes_packed(result.value())}}
                                        : Json{{"error", result.error().text}});
  });
}

void PageBridge::queue_event(std::string name, Json payload) {
  pending_.emplace_back(std::move(name), std::move(payload));
  // Without a waiting poll the event stays in pending_, and the next poll collects it.
  if (waiting_poll_.reply) flush_events();
}

void PageBridge::renew_poll_later() {
  // Dropping the earlier timer keeps at most one running, counted from the newest poll.
  if (poll_renewal_) g_source_remove(poll_renewal_);
  poll_renewal_ = g_timeout_add(kPollRenewalMs, &PageBridge::on_poll_renewal, this);
}

gboolean PageBridge::on_poll_renewal(gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  // Returning G_SOURCE_REMOVE already ends this timer; clearing the id first keeps flush_events
  // from removing it a second time.
  bridge->poll_renewal_ = 0;
  // An empty batch: the page polls again at once.
  if (bridge->waiting_poll_.reply) bridge->flush_events();
  return G_SOURCE_REMOVE;
}

// Needs a waiting poll: handle stores one just before the call, and the other two callers test for
// it.
void PageBridge::flush_events() {
  if (poll_renewal_) {
    g_source_remove(poll_renewal_);
    poll_renewal_ = 0;
  }
  // Moved out first, so waiting_poll_ is empty and later events gather until the page polls again.
  // The context below is borrowed from `poll`, which has to stay until the batch is built.
  HeldMessage poll = std::move(waiting_poll_);
  JSCContext* js = poll.context();
  // The arrays own their items.
  const GPtrArrayPtr items(g_ptr_array_new_with_free_func(g_object_unref));
  // Each event becomes a two-item array, so two events arrive as [["a", 1], ["b", 2]] in the order
  // they were queued, and none as [].
  for (auto& [name, payload] : pending_) {
    const GPtrArrayPtr pair(g_ptr_array_new_with_free_func(g_object_unref));
    g_ptr_array_add(pair.get(), jsc_value_new_string(js, name.c_str()));
    g_ptr_array_add(pair.get(), js_from_json(js, payload).release());
    g_ptr_array_add(items.get(), jsc_value_new_array_from_garray(js, pair.get()));
  }
  if (log::enabled() && !pending_.empty()) {
    log::debug("[host] " + std::to_string(pending_.size()) + " events sent");
  }
  pending_.clear();
  const GObjectPtr<JSCValue> batch(jsc_value_new_array_from_garray(js, items.get()));
  webkit_script_message_reply_return_value(poll.reply.get(), batch.get());
  release_later(std::move(poll));
}

}  // namespace skiffly
