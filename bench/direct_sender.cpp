// The direct reference: a bare webrtcbin sender that shares one file with the share page over a
// direct data channel, sealed as the host seals it (the host's own packets and envelopes), with
// none of the application around it; the relay reference's twin. It logs in a session id and
// answers the page's call as the share's listening end does: the page offers and makes the data
// channel, candidates go both ways through the server. On the channel it answers the page's
// "list" and "download" and sends the file's packets, refilling the channel's queue up to a high
// mark whenever it falls under a low one, as bench/webrtcbin_sender.c does. webrtcbin is set up
// as there: max-bundle, 127.0.0.1 as a local address when the machine has no other interface,
// no STUN.
//
//   skiffly-bench-direct-sender <host> <port> <file>
//
// Prints "share\t<key text>\t<session id>" once logged in; then "sent" when every packet of the
// file is handed to the channel, "done" when the page reports the file complete. Ends when its
// standard input closes; fails (exit 1) on any error, saying why on standard error.
//
// One owner thread runs the io_context and holds all the state: the WebSocket, the negotiation,
// the channel's sends. webrtcbin runs on threads (and GLib main contexts) of its own; its
// callbacks only post work to the owner, in the order they came.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include "bare_sender.hpp"
#include "core/json.hpp"
#include "handles/gobject_ptr.hpp"
#include "rtc/local_addresses.hpp"

namespace skiffly::bench {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "direct sender: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace skiffly::bench

namespace {

namespace asio = boost::asio;
using namespace skiffly;
using namespace skiffly::bench;
using namespace skiffly::transfer;
using GstPromisePtr = Handle<GstPromise, gst_promise_unref>;
using SessionDescriptionPtr =
    Handle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;

// The channel's queue, as bench/webrtcbin_sender.c keeps it: refilled up to the high mark
// whenever it falls under the low one.
constexpr std::uint64_t kQueueHighBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kQueueLowBytes = 1024 * 1024;
// Also topped up on a timer: the low signal fires only on a crossing, and one missed would stall
// the transfer.
constexpr std::chrono::milliseconds kRefillTick(100);

// Signalling message types as the listening end reads and writes them.
constexpr int kAnswer = 2;
constexpr int kCandidate = 3;
constexpr int kOfferIn = 11;
constexpr int kCandidateIn = 13;
constexpr int kRelayRequestIn = 15;
constexpr int kCallFailedIn = 17;

// A negotiation step's reply; webrtcbin's refusal ends the program with its reason.
const GstStructure* reply_of(GstPromise* promise, const std::string& step) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    die(step + ": webrtcbin gave no answer");
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GErrorPtr error;
    gst_structure_get(reply, "error", G_TYPE_ERROR, out_ptr(error), nullptr);
    die(step + ": " + error_text(error, "webrtcbin reported an error"));
  }
  return reply;
}

// The JSON string member `key` of `object`, or "".
std::string text_of(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

class Sender {
 public:
  Sender(asio::io_context& io, std::shared_ptr<const ShareKey> key, std::filesystem::path path)
      : io_(io),
        socket_(io),
        file_(std::move(key), std::move(path)),
        listen_id_(hex_id()),
        tick_(io) {
    socket_.on_text = [this](const std::string& text) { on_text(text); };
  }

  void start(const std::string& host, const std::string& port) {
    start_webrtcbin();
    socket_.connect(host, port);
    socket_.login(listen_id_);
  }

  const std::string& listen_id() const { return listen_id_; }

 private:
  // Runs `task` on the owner's thread, after everything posted before it.
  template <class Task>
  void post(Task task) {
    asio::post(io_, std::move(task));
  }

  // ---- webrtcbin ------------------------------------------------------------------------

  void start_webrtcbin() {
    pipeline_.reset(gst_pipeline_new(nullptr));
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) die("webrtcbin is not available (gstreamer1.0-plugins-bad, -nice)");
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gather_on_loopback_alone();
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Signals::candidate), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&Signals::data_channel), this);
    const GObjectPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), &Signals::bus, this, nullptr);
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      die("webrtcbin would not start");
    }
  }

  // On a machine with only loopback, libnice would skip it and have no candidate at all.
  void gather_on_loopback_alone() {
    GObject* raw_ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &raw_ice, nullptr);
    const GObjectPtr<GObject> ice(raw_ice);
    if (!ice) die("webrtcbin has no ICE agent");
    for (const std::string& address : rtc::gathering_addresses({})) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
      if (!added) die("could not gather on " + address);
    }
  }

  // ---- signalling -----------------------------------------------------------------------

  void on_text(const std::string& text) {
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    if (const auto success = message.find("success");
        success != message.end() && *success == false) {
      return ended("the server could not deliver a message: " + text);
    }
    const int type = message.value("type", -100);
    const std::string caller = text_of(message, "callerId");
    if (type == kOfferIn) {
      take_offer(caller, message);
    } else if (type == kCandidateIn && !caller_id_.empty() && caller == caller_id_) {
      take_candidate(message.value("candidate", Json::object()));
    } else if (type == kRelayRequestIn) {
      die("the page gave up the direct connection and asked for the relay");
    } else if (type == kCallFailedIn && caller == caller_id_) {
      die("the page gave up its call");
    }
  }

  // The page's offer: applied, then answered once webrtcbin has made the answer. One caller.
  void take_offer(const std::string& caller, const Json& message) {
    if (!caller_id_.empty()) {
      std::fprintf(stderr, "direct sender: a further offer ignored, from %s\n", caller.c_str());
      return;
    }
    const Json offer = message.value("offer", Json::object());
    if (caller.empty() || text_of(offer, "type") != "offer") die("an offer without its parts");
    const std::string sdp_text = text_of(offer, "sdp");
    GstSDPMessage* sdp = nullptr;
    if (!sdp_text.starts_with("v=0") ||
        gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp) != GST_SDP_OK) {
      die("the page's offer is not valid SDP");
    }
    caller_id_ = caller;
    // The description takes the message over.
    const SessionDescriptionPtr description(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    const GstPromisePtr promise(
        gst_promise_new_with_change_func(&Signals::remote_set, this, nullptr));
    g_signal_emit_by_name(webrtc_, "set-remote-description", description.get(), promise.get());
  }

  // A candidate of the page's: webrtcbin queues it behind the offer, which came first.
  void take_candidate(const Json& candidate) {
    std::string text = text_of(candidate, "candidate");
    if (text.starts_with("a=")) text.erase(0, 2);
    // The end of the page's candidates: webrtcbin needs no word of it.
    if (text.empty()) return;
    // The page's offer holds one media line, the data channel's.
    const auto index = candidate.find("sdpMLineIndex");
    const guint mline =
        index != candidate.end() && index->is_number_unsigned() ? index->get<guint>() : 0;
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, text.c_str());
  }

  void send_answer(const std::string& sdp) {
    socket_.send_json({{"type", kAnswer},
                       {"sessionId", listen_id_},
                       {"answer", {{"type", "answer"}, {"sdp", sdp}}},
                       {"recipientId", caller_id_},
                       {"currentUserCanFallback", true}});
  }

  void send_candidate(unsigned mline, std::string text) {
    if (text.starts_with("a=")) text.erase(0, 2);
    Json candidate = {{"candidate", text}, {"sdpMLineIndex", mline}};
    if (const auto mid = local_mid(mline)) candidate["sdpMid"] = *mid;
    socket_.send_json({{"type", kCandidate},
                       {"callerId", listen_id_},
                       {"candidate", std::move(candidate)},
                       {"recipientId", caller_id_}});
  }

  // The media line's id in the answer webrtcbin made, when it names one.
  std::optional<std::string> local_mid(unsigned mline) const {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtc_, "local-description", &raw, nullptr);
    const SessionDescriptionPtr local(raw);
    if (!local || mline >= gst_sdp_message_medias_len(local->sdp)) return std::nullopt;
    const gchar* mid =
        gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
    if (!mid) return std::nullopt;
    return mid;
  }

  // ---- the data channel -----------------------------------------------------------------

  void take_channel(GObjectPtr<GstWebRTCDataChannel> channel) {
    if (channel_) die("a second data channel from the page");
    channel_ = std::move(channel);
  }

  void on_message(const Bytes& envelope) {
    if (!channel_) die("a message before its data channel");
    switch (read_control(file_.key(), envelope)) {
      case Ask::list:
        send_envelope(file_.list_envelope(0));
        break;
      case Ask::download:
        packets_.emplace(file_.stream(ChannelKind::data_channel, 0));
        refill();
        schedule_tick();
        break;
      case Ask::done:
        done_ = true;
        std::cout << "done" << std::endl;
        break;
      case Ask::nothing:
        break;
    }
  }

  // The channel, the pipeline or the signalling failed or ended: fatal until the page has the
  // whole file, of no account after.
  void ended(const std::string& why) {
    if (!done_) die(why);
  }

  std::uint64_t buffered() const {
    guint64 queued = 0;
    g_object_get(channel_.get(), "buffered-amount", &queued, nullptr);
    return queued;
  }

  // The file's packets until the channel's queue reaches the high mark or the file ends.
  void refill() {
    while (packets_ && buffered() < kQueueHighBytes) {
      std::optional<Bytes> envelope = packets_->next();
      if (!envelope) {
        packets_.reset();
        std::cout << "sent" << std::endl;
        return;
      }
      send_envelope(std::move(*envelope));
    }
  }

  void schedule_tick() {
    tick_.expires_after(kRefillTick);
    tick_.async_wait([this](boost::system::error_code error) {
      if (error || !packets_) return;
      refill();
      schedule_tick();
    });
  }

  // One message, handed to webrtcbin without a copy.
  void send_envelope(Bytes envelope) {
    auto* owned = new Bytes(std::move(envelope));
    const GBytesPtr message(g_bytes_new_with_free_func(
        owned->data(), owned->size(), +[](gpointer bytes) { delete static_cast<Bytes*>(bytes); },
        owned));
    GErrorPtr error;
    if (!gst_webrtc_data_channel_send_data_full(channel_.get(), message.get(), out_ptr(error))) {
      die("sending on the data channel: " + error_text(error, "webrtcbin refused the message"));
    }
  }

  // webrtcbin's callbacks, on its threads. The sender lives until the program ends.
  struct Signals {
    static Sender& of(gpointer data) { return *static_cast<Sender*>(data); }

    static void remote_set(GstPromise* promise, gpointer data) {
      reply_of(promise, "applying the page's offer");
      const GstPromisePtr next(gst_promise_new_with_change_func(&answer_made, data, nullptr));
      g_signal_emit_by_name(of(data).webrtc_, "create-answer", nullptr, next.get());
    }

    // The answer goes to the page before it is set, so that no candidate can go out ahead of it.
    static void answer_made(GstPromise* promise, gpointer data) {
      const GstStructure* reply = reply_of(promise, "making the answer");
      GstWebRTCSessionDescription* raw = nullptr;
      if (reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
      const SessionDescriptionPtr answer(raw);
      if (!answer) die("webrtcbin made no answer");
      const GCharPtr sdp(gst_sdp_message_as_text(answer->sdp));
      of(data).post(
          [&sender = of(data), sdp = std::string(sdp.get())] { sender.send_answer(sdp); });
      const GstPromisePtr next(gst_promise_new_with_change_func(&local_set, data, nullptr));
      g_signal_emit_by_name(of(data).webrtc_, "set-local-description", answer.get(), next.get());
    }

    static void local_set(GstPromise* promise, gpointer) {
      reply_of(promise, "setting the answer");
    }

    static void candidate(GstElement*, guint mline, gchar* text, gpointer data) {
      of(data).post([&sender = of(data), mline, text = std::string(text ? text : "")] {
        sender.send_candidate(mline, text);
      });
    }

    // Its handlers are connected here, before any message can come through it.
    static void data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
      of(data).post([&sender = of(data), channel = retain(channel)]() mutable {
        sender.take_channel(std::move(channel));
      });
      g_object_set(channel, "buffered-amount-low-threshold", kQueueLowBytes, nullptr);
      g_signal_connect(channel, "on-message-data", G_CALLBACK(&message_data), data);
      g_signal_connect(channel, "on-message-string", G_CALLBACK(&message_string), data);
      g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(&buffered_low), data);
      g_signal_connect(channel, "on-error", G_CALLBACK(&channel_error), data);
      g_signal_connect(channel, "on-close", G_CALLBACK(&channel_close), data);
    }

    static void message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
      gsize size = 0;
      const auto* begin =
          static_cast<const std::uint8_t*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
      Bytes copy(begin, begin + size);
      of(data).post([&sender = of(data), copy = std::move(copy)] { sender.on_message(copy); });
    }

    static void message_string(GstWebRTCDataChannel*, gchar*, gpointer) {
      die("a text message on the data channel; the page sends sealed bytes");
    }

    static void buffered_low(GstWebRTCDataChannel*, gpointer data) {
      of(data).post([&sender = of(data)] { sender.refill(); });
    }

    static void channel_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
      const std::string why = std::string("the data channel failed: ") +
                              (error && error->message ? error->message : "no reason given");
      of(data).post([&sender = of(data), why] { sender.ended(why); });
    }

    static void channel_close(GstWebRTCDataChannel*, gpointer data) {
      of(data).post([&sender = of(data)] {
        sender.ended("the data channel closed before the page had the whole file");
      });
    }

    static GstBusSyncReply bus(GstBus*, GstMessage* message, gpointer data) {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GErrorPtr error;
        gst_message_parse_error(message, out_ptr(error), nullptr);
        const std::string why = "the pipeline failed: " + error_text(error, "no reason given");
        of(data).post([&sender = of(data), why] { sender.ended(why); });
      }
      return GST_BUS_DROP;
    }
  };

  asio::io_context& io_;
  SignalSocket socket_;
  OfferedFile file_;
  std::string listen_id_;
  std::string caller_id_;
  GObjectPtr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // the pipeline's
  GObjectPtr<GstWebRTCDataChannel> channel_;
  std::optional<Packets> packets_;
  asio::steady_timer tick_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: skiffly-bench-direct-sender <host> <port> <file>");
  GErrorPtr error;
  if (!gst_init_check(nullptr, nullptr, out_ptr(error))) {
    die("GStreamer could not start: " + error_text(error, "no reason given"));
  }
  const ShareSecret secret = make_share_secret();
  asio::io_context io;
  Sender sender(io, secret.key, argv[3]);
  sender.start(argv[1], argv[2]);
  print_share_line(secret.text, sender.listen_id());
  exit_when_input_closes();
  io.run();
  return 0;
}
