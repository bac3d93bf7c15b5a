/*
 * Drives the webrtcbin element of one PeerConnection inside a pipeline of its own. Requests go in
 * as emitted signals and are answered through promises; events come back through signal handlers,
 * the bus and a clock. These run on GStreamer's threads and reach the owner as tasks posted with a
 * weak reference to it. The transport state is shared with the data channels and the SCTP probe,
 * and the time of the last received packet with the nicesrc probes, so both can outlive this
 * object. start comes before the other calls on the element, and release ends its use.
 */
#include "rtc/detail/webrtcbin.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "rtc/detail/sdp_message_size.hpp"
#include "rtc/detail/signal_link.hpp"
#include "rtc/detail/webrtcbin_channel.hpp"
#include "rtc/local_addresses.hpp"

namespace skiffly::rtc::detail {
namespace {

State ice_connection_state(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return State::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return State::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return State::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return State::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return State::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return State::closed;
    // NEW lands here, as does a value this switch does not know.
    default:
      return State::fresh;
  }
}

State connection_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return State::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return State::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return State::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return State::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return State::closed;
    default:
      return State::fresh;
  }
}

State signaling_state(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return State::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return State::have_local_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return State::have_remote_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return State::have_local_pranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return State::have_remote_pranswer;
    // STABLE itself is handled here, together with unknown values.
    default:
      return State::stable;
  }
}

Result<GstWebRTCSDPType> sdp_type(const std::string& type) {
  if (type == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (type == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (type == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return Error{"unknown session description type \"" + type + "\""};
}

// g_object_get writes an enum property as an int, so it is read into one and cast, which does not
// depend on the size of Enum.
template <class Enum>
Enum read_enum(GObject* object, const char* property) {
  int value = 0;
  g_object_get(object, property, &value, nullptr);
  return static_cast<Enum>(value);
}

// "stun:host:port" as the browser writes it, "stun://host:port" as webrtcbin reads it.
std::string webrtcbin_stun_url(const std::string& url) {
  if (url.empty() || url.starts_with("stun://")) return url;
  if (url.starts_with("stun:")) return "stun://" + url.substr(5);
  return url;
}

// Why a promise failed, or nothing when it was answered without an error.
std::optional<std::string> promise_error(GstPromise* promise) {
  // From a change func the promise is no longer pending, so the wait returns at once. A result
  // other than REPLIED means it was interrupted or expired and has no answer to read.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return "the peer connection closed before it answered";
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    // The structure keeps its own GError and gives out a copy, which GErrorPtr frees.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    return error_text(GErrorPtr(raw), "webrtcbin reported an error");
  }
  return std::nullopt;
}

// One negotiation step's promise: its answer reaches the owner's thread exactly once, also
// when webrtcbin drops the promise unanswered at shutdown. webrtcbin keeps a reference of its
// own while the step is queued, so the caller releases its reference once it has handed the
// promise over. The change func runs on webrtcbin's thread, and the last reference may go
// there too: `done` leaves for the owner's thread first, so nothing of the owner's ends there.
template <class Value>
struct PendingReply {
  using Done = std::function<void(Result<Value>)>;
  using Read = std::function<Result<Value>(GstPromise*)>;

  Post post;
  // Emptied when an answer is posted; the destroy notify takes a filled one to mean that no answer
  // came.
  Done done;
  // Runs on the thread that answers the promise, so it must not touch the owner or the Webrtcbin.
  Read read;

  static GstPromisePtr promise(Post post, Done done, Read read) {
    return GstPromisePtr(gst_promise_new_with_change_func(
        +[](GstPromise* promise, gpointer data) {
          auto* self = static_cast<PendingReply*>(data);
          // Read while the promise still holds its reply; the posted task carries the finished
          // value and does not need the promise.
          auto result = std::make_shared<Result<Value>>(self->read(promise));
          // exchange leaves `done` surely empty, which a plain move of a std::function does not
          // promise. The destroy notify relies on it to avoid a second answer.
          self->post(
              [done = std::exchange(self->done, nullptr), result] { done(std::move(*result)); });
        },
        new PendingReply{std::move(post), std::move(done), std::move(read)},
        +[](gpointer data) {
          // Runs when the promise is freed, answered or not, and takes back the PendingReply
          // allocated for it.
          const std::unique_ptr<PendingReply> self(static_cast<PendingReply*>(data));
          if (!self->done) return;
          self->post([done = std::exchange(self->done, nullptr)] {
            done(Error{"the peer connection closed before it answered"});
          });
        }));
  }
};

using Heard = std::shared_ptr<std::atomic<std::int64_t>>;

// The tie of the on-data-channel handler: channels it wraps share the connection's transport.
struct ChannelLink {
  // on_data_channel hands the address of this member to post_to, which casts it to
  // Link<PeerConnection>; a pointer of another type would be misread there.
  Link<PeerConnection> link;
  SharedTransport transport;
};

// What the element-added watch needs: the liveness clock and the assembler's input.
struct Watched {
  Heard heard;
  SharedTransport transport;
};

// Shows the assembler each packet on its way into the decoder, on the thread that pushes it. The
// probe's own SharedTransport keeps the assembler alive as long as the probe is. It returns OK in
// each case, so a buffer that cannot be mapped still reaches the decoder, though unobserved.
GstPadProbeReturn on_sctp_input(GstPad*, GstPadProbeInfo* info, gpointer transport) {
  auto& incoming = (*static_cast<SharedTransport*>(transport))->incoming;
  auto observe = [&incoming](GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    incoming.observe_packet(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    observe(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    // Upstream may push several packets as one list; without this branch the assembler would miss
    // them.
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      observe(gst_buffer_list_get(list, i));
    }
  }
  return GST_PAD_PROBE_OK;
}

// Relaxed order is enough: the time stands for itself, and no other data is published along with
// it.
GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo*, gpointer heard) {
  (*static_cast<Heard*>(heard))->store(g_get_monotonic_time(), std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Takes over `data`: the probe frees it through `destroy` when it is removed, and without such a
// pad it is freed here at once.
void probe_buffers(GstElement* element, const char* pad_name, GstPadProbeCallback callback,
                   gpointer data, GDestroyNotify destroy) {
  const GObjectPtr<GstPad> pad(gst_element_get_static_pad(element, pad_name));
  if (!pad) return destroy(data);
  gst_pad_add_probe(pad.get(),
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    callback, data, destroy);
}

// Every packet webrtcbin gets from its ICE transport leaves a nicesrc; every SCTP packet
// enters the sctpdec.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  // Connected to the pipeline's deep-element-added, because these elements sit inside webrtcbin
  // and not directly in the pipeline.
  const auto* watched = static_cast<Watched*>(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  // The factory's name is the element's kind; the name of the element itself may carry a number.
  const std::string_view name = gst_plugin_feature_get_name(factory);
  if (name == "nicesrc") {
    // Each probe gets a shared reference of its own, since it can still run after the Webrtcbin
    // and this handler's data are gone.
    probe_buffers(
        element, "src", &on_received, new Heard(watched->heard),
        +[](gpointer p) { delete static_cast<Heard*>(p); });
  } else if (name == "sctpdec") {
    probe_buffers(
        element, "sink", &on_sctp_input, new SharedTransport(watched->transport),
        +[](gpointer p) { delete static_cast<SharedTransport*>(p); });
  }
}

}  // namespace

// Has to succeed before start makes an element. GStreamer returns at once when it is already
// initialized.
Status Webrtcbin::init() {
  GErrorPtr error;
  if (!gst_init_check(nullptr, nullptr, out_ptr(error))) {
    return Error{"GStreamer could not start: " + error_text(error, "unknown reason")};
  }
  return Ok{};
}

// Borrowed: the pipeline owns the element, and the result is null once release has run.
GstElement* Webrtcbin::element_of(const PeerConnection& connection) {
  return connection.webrtcbin_->webrtc_;
}

// Microseconds on the clock that on_received stores, so the two can be subtracted and a change of
// the wall clock does not matter.
std::int64_t Webrtcbin::now() {
  return g_get_monotonic_time();
}

// The string belongs to the signal emission, so the task takes a copy.
void Webrtcbin::on_candidate(GstElement*, guint mline_index, gchar* candidate, gpointer link) {
  std::string text = candidate ? candidate : "";
  post_to<PeerConnection>(link, [mline_index, text](PeerConnection& self) {
    self.handle_candidate(mline_index, text);
  });
}

void Webrtcbin::on_gathering(GObject* webrtc, GParamSpec*, gpointer link) {
  // The notification comes for each change of the property; the owner hears of the last step
  // alone.
  if (read_enum<GstWebRTCICEGatheringState>(webrtc, "ice-gathering-state") !=
      GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    return;
  }
  post_to<PeerConnection>(link, [](PeerConnection& self) { self.handle_gathering_complete(); });
}

void Webrtcbin::on_ice_connection(GObject* webrtc, GParamSpec*, gpointer link) {
  // Read here and carried by value, so the task reports the state found at the notification and
  // does not ask the element again when it runs.
  const State state =
      ice_connection_state(read_enum<GstWebRTCICEConnectionState>(webrtc, "ice-connection-state"));
  post_to<PeerConnection>(
      link, [state](PeerConnection& self) { self.handle_ice_connection_state(state); });
}

void Webrtcbin::on_connection(GObject* webrtc, GParamSpec*, gpointer link) {
  const State state =
      connection_state(read_enum<GstWebRTCPeerConnectionState>(webrtc, "connection-state"));
  post_to<PeerConnection>(link,
                          [state](PeerConnection& self) { self.handle_connection_state(state); });
}

void Webrtcbin::on_signaling(GObject* webrtc, GParamSpec*, gpointer link) {
  const State state =
      signaling_state(read_enum<GstWebRTCSignalingState>(webrtc, "signaling-state"));
  post_to<PeerConnection>(link,
                          [state](PeerConnection& self) { self.handle_signaling_state(state); });
}

void Webrtcbin::on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* tie = static_cast<ChannelLink*>(data);
  // Wrapped here, on webrtcbin's thread, so its open cannot slip by unseen.
  auto wrapped = WebrtcbinChannel::wrap(channel, tie->link.post, tie->transport);
  // If the owner is gone by then, the task drops its reference to the channel without calling
  // anything.
  post_to<PeerConnection>(&tie->link,
                          [wrapped](PeerConnection& self) { self.handle_data_channel(wrapped); });
}

// Called on the thread that posts the message. DROP keeps messages off the bus's queue, where they
// would pile up unread, and lets the bus release them.
GstBusSyncReply Webrtcbin::on_bus(GstBus*, GstMessage* message, gpointer link) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GErrorPtr error;
    gst_message_parse_error(message, out_ptr(error), nullptr);
    // Error codes are unique within their domain only, so both are compared.
    const bool write_failed =
        error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_WRITE;
    std::string text = error_text(error, "pipeline error");
    post_to<PeerConnection>(link, [write_failed, text](PeerConnection& self) {
      self.handle_pipeline_error(write_failed, text);
    });
  }
  return GST_BUS_DROP;
}

Webrtcbin::Webrtcbin(Post post)
    : post_(std::move(post)),
      transport_(std::make_shared<ChannelTransport>()),
      last_heard_(std::make_shared<std::atomic<std::int64_t>>(now())) {}

Webrtcbin::~Webrtcbin() {
  // Does nothing more when release has already run, as that leaves no pipeline.
  release({});
}

// Builds the pipeline, connects the handlers and sets it playing last, so that nothing it reports
// on the way up is missed. On an error nothing is left running.
Status Webrtcbin::start(const Configuration& configuration,
                        const std::shared_ptr<PeerConnection>& owner) {
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) return Error{"webrtcbin is not available (gstreamer1.0-plugins-bad, -nice)"};
  pipeline_.reset(gst_pipeline_new(nullptr));
  // The bin takes over the element's floating reference; webrtc_ is a plain pointer, valid as long
  // as the pipeline lives.
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);

  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  const std::string stun = webrtcbin_stun_url(configuration.stun_url);
  if (!stun.empty()) g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);

  GObject* raw_ice = nullptr;
  // The property comes with a reference of its own, which the GObjectPtr below releases.
  g_object_get(webrtc_, "ice-agent", &raw_ice, nullptr);
  if (const GObjectPtr<GObject> ice(raw_ice); ice) {
    for (const std::string& address : gathering_addresses(configuration.local_addresses)) {
      // Starts as FALSE, so a signal that leaves it untouched counts as a refusal. One refused
      // address is logged and the others are still tried.
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
      if (!added) log::warn("[rtc] could not gather on " + address);
    }
  }

  // Weak, because the owner holds this object: a strong reference in the handlers would keep the
  // owner alive for as long as its own pipeline.
  const std::weak_ptr<PeerConnection> self = owner;
  auto link = [&](const char* name, GCallback callback) {
    handlers_.push_back(connect_linked(webrtc_, name, callback, post_, self));
  };
  link("on-ice-candidate", G_CALLBACK(&Webrtcbin::on_candidate));
  link("notify::ice-gathering-state", G_CALLBACK(&Webrtcbin::on_gathering));
  link("notify::ice-connection-state", G_CALLBACK(&Webrtcbin::on_ice_connection));
  link("notify::connection-state", G_CALLBACK(&Webrtcbin::on_connection));
  link("notify::signaling-state", G_CALLBACK(&Webrtcbin::on_signaling));
  // Connected without connect_linked, since the data here is a ChannelLink and has to be deleted
  // as one. Its id joins the others, so release disconnects it too.
  handlers_.push_back(g_signal_connect_data(
      webrtc_, "on-data-channel", G_CALLBACK(&Webrtcbin::on_data_channel),
      new ChannelLink{{post_, self}, transport_},
      +[](gpointer data, GClosure*) { delete static_cast<ChannelLink*>(data); }, GConnectFlags(0)));

  const GObjectPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
  gst_bus_set_sync_handler(
      bus.get(), &Webrtcbin::on_bus, new Link<PeerConnection>{post_, self},
      +[](gpointer data) { delete static_cast<Link<PeerConnection>*>(data); });

  // Before the pipeline plays: elements added before the watch is connected would get no probes,
  // and their packets would go unnoticed.
  watch_silence(configuration, self);
  // Only FAILURE counts; the change may also go on asynchronously. The release below takes down
  // the handlers and the half-started pipeline.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    release({});
    return Error{"webrtcbin could not start"};
  }
  return Ok{};
}

// Sets up the clock of received packets and the check that reads it. The period is a twentieth of
// the smaller limit, but at least 100 ms: a limit of 40 s is checked every 2 s, one of 1 s every
// 100 ms instead of every 50.
void Webrtcbin::watch_silence(const Configuration& configuration,
                              const std::weak_ptr<PeerConnection>& owner) {
  // Silence is counted from the start, not from construction.
  last_heard_->store(now());
  // The id is not kept in handlers_: release disconnects those from webrtc_, and this handler sits
  // on the pipeline and goes with it.
  g_signal_connect_data(
      pipeline_.get(), "deep-element-added", G_CALLBACK(&on_element_added),
      new Watched{last_heard_, transport_},
      +[](gpointer data, GClosure*) { delete static_cast<Watched*>(data); }, GConnectFlags(0));
  // Checked many times per limit, on the owner's thread, so that a failure shows soon after it.
  const auto period = std::max<std::chrono::milliseconds>(
      std::min(configuration.silence_limit, configuration.unanswered_limit) / 20,
      std::chrono::milliseconds(100));
  const GObjectPtr<GstClock> clock(gst_system_clock_obtain());
  // The first check comes one full period from now.
  silence_check_.reset(gst_clock_new_periodic_id(
      clock.get(), gst_clock_get_time(clock.get()) + period.count() * GST_MSECOND,
      period.count() * GST_MSECOND));
  gst_clock_id_wait_async(
      silence_check_.get(),
      +[](GstClock*, GstClockTime, GstClockID, gpointer link) -> gboolean {
        // Runs on the clock's thread and leaves the check to the owner's. A check already posted
        // when the timer is released still runs if the owner lives.
        post_to<PeerConnection>(link, [](PeerConnection& self) { self.check_silence(); });
        return TRUE;
      },
      new Link<PeerConnection>{post_, owner},
      +[](gpointer data) { delete static_cast<Link<PeerConnection>*>(data); });
}

// Unscheduling comes first: the clock holds its own reference to a waiting entry, so dropping ours
// alone would leave it ticking.
void Webrtcbin::PeriodicCheckEnd::operator()(void* clock_id) const noexcept {
  gst_clock_id_unschedule(clock_id);
  gst_clock_id_unref(clock_id);
}

// `done` gets the description or an error later, as a posted task. The description is not applied
// here; that takes a call to set_description.
void Webrtcbin::create_description(bool offer, PeerConnection::DescriptionDone done) {
  // Names both the reply's field and the resulting description's type. It points to a literal, so
  // the reader may keep it after this call returns.
  const char* field = offer ? "offer" : "answer";
  const GstPromisePtr promise = PendingReply<Description>::promise(
      post_, std::move(done), [field](GstPromise* promise) -> Result<Description> {
        if (auto error = promise_error(promise)) return Error{*error};
        GstWebRTCSessionDescription* raw = nullptr;
        // Gives a copy of the description, which is ours to change and free. A missing field
        // leaves `raw` null.
        gst_structure_get(gst_promise_get_reply(promise), field,
                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
        const SessionDescriptionPtr description(raw);
        if (!description) return Error{std::string("webrtcbin made no ") + field};
        // webrtcbin names no size, which would hold the peer to 64 KiB.
        advertise_max_message_size(description->sdp);
        const GCharPtr sdp(gst_sdp_message_as_text(description->sdp));
        return Description{field, sdp.get()};
      });
  // The null stands for the options, which are left at webrtcbin's defaults.
  g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise.get());
}

// A description that cannot be used is reported through `applied` before this call returns;
// otherwise `applied` runs later as a posted task. Callers have to be ready for both.
void Webrtcbin::set_description(bool local, const Description& description,
                                PeerConnection::Done applied) {
  Result<GstWebRTCSDPType> type = sdp_type(description.type);
  if (!type) return applied(std::move(type).error());
  GstSDPMessage* sdp = nullptr;
  // The parser takes almost any text; a description starts with its version line.
  if (!description.sdp.starts_with("v=0") ||
      gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) {
    return applied(Error{"the session description is not valid SDP"});
  }
  // The size applies once webrtcbin has taken the description.
  std::optional<std::uint64_t> peer_limit;
  if (local) {
    // The text comes from the caller, so the host's size is written again whatever it names.
    advertise_max_message_size(sdp);
  } else if (*type != GST_WEBRTC_SDP_TYPE_ROLLBACK) {
    // Read before the rewrite below: a peer's "0" means no limit here, but would read as INT_MAX
    // afterwards. A rollback skips this and leaves the limit as it was.
    peer_limit = remote_max_message_size(sdp);
    fit_remote_size_for_webrtcbin(sdp);
  }
  // The description takes the message over.
  const SessionDescriptionPtr gst_description(gst_webrtc_session_description_new(*type, sdp));
  // Holds the transport and not `this`, since the answer may come after the Webrtcbin is gone.
  PeerConnection::Done taken = [applied = std::move(applied), transport = transport_,
                                peer_limit](Status status) {
    // Stored before `applied` runs, so what it sends already follows the new limit. A refused
    // description leaves the old one in force.
    if (status && peer_limit) transport->send_limit.store(*peer_limit);
    applied(std::move(status));
  };
  const GstPromisePtr promise =
      PendingReply<Ok>::promise(post_, std::move(taken), [](GstPromise* promise) -> Status {
        if (auto error = promise_error(promise)) return Error{*error};
        return Ok{};
      });
  g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description",
                        gst_description.get(), promise.get());
}

// The signal takes no promise, so a candidate webrtcbin refuses is not reported to the caller.
void Webrtcbin::add_ice_candidate(unsigned mline_index, const std::string& candidate) {
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline_index),
                        candidate.c_str());
}

// The index of the first remote section with this mid, or -1 for an empty mid, before a remote
// description is set, or when no section has it. With sections "audio" and "data", "data" gives 1.
int Webrtcbin::remote_mline_of(const std::string& mid) const {
  if (mid.empty()) return -1;
  GstWebRTCSessionDescription* raw = nullptr;
  // The property gives a copy, freed by the handle; `value` below points into it and is used while
  // the handle lives.
  g_object_get(webrtc_, "remote-description", &raw, nullptr);
  const SessionDescriptionPtr remote(raw);
  if (!remote) return -1;
  int found = -1;
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp) && found < 0; ++i) {
    const gchar* value =
        gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
    if (value && mid == value) found = static_cast<int>(i);
  }
  return found;
}

// Empty before a local description is set, for an index past its last section, and for a section
// without a mid.
std::string Webrtcbin::local_mid(unsigned mline_index) const {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc_, "local-description", &raw, nullptr);
  const SessionDescriptionPtr local(raw);
  if (!local || mline_index >= gst_sdp_message_medias_len(local->sdp)) return "";
  const GstSDPMedia* media = gst_sdp_message_get_media(local->sdp, mline_index);
  const gchar* value = gst_sdp_media_get_attribute_val(media, "mid");
  // Copied into the returned string before `local` frees the text.
  return value ? value : "";
}

Result<std::shared_ptr<DataChannel>> Webrtcbin::create_data_channel(const std::string& label,
                                                                    const DataChannelInit& init) {
  const GstStructurePtr options(
      gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, init.ordered,
                        "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated",
                        G_TYPE_BOOLEAN, init.negotiated, nullptr));
  // Limits and an id are passed on only when set; a field left out keeps webrtcbin's default.
  if (init.max_retransmits) {
    gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, *init.max_retransmits, nullptr);
  }
  if (init.max_packet_life_time) {
    gst_structure_set(options.get(), "max-packet-lifetime", G_TYPE_INT, *init.max_packet_life_time,
                      nullptr);
  }
  if (init.id) gst_structure_set(options.get(), "id", G_TYPE_INT, *init.id, nullptr);
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options.get(), &raw);
  // The signal returns a reference of its own, which this handle drops at the end of the call.
  const GObjectPtr<GstWebRTCDataChannel> channel(raw);
  if (!channel) return Error{"webrtcbin refused the data channel \"" + label + "\""};
  // Shares the same transport as the channels the peer opens, so one send limit and one assembler
  // serve the whole connection.
  return WebrtcbinChannel::wrap(channel.get(), post_, transport_);
}

// Cuts the ties to the owner first and then stops the pipeline in the background, so the caller
// does not wait. Tasks posted before the cut can still reach an owner that lives.
void Webrtcbin::release(std::vector<std::shared_ptr<DataChannel>> channels) {
  // Ahead of the early return, so that the timer ends even when there is no pipeline.
  silence_check_.reset();
  if (!pipeline_) return;
  // Done while the pipeline still holds the element, and before it stops, so that its closing is
  // not reported to the owner.
  for (unsigned long handler : handlers_) g_signal_handler_disconnect(webrtc_, handler);
  handlers_.clear();
  const GObjectPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
  // Clearing the handler also frees the Link it was given.
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  // Stopped off the owner's thread: stopping webrtcbin blocks, and the channels' closing
  // messages need a moment to leave before the transport goes.
  struct Closing {
    // Keeps the channels alive until the wait below is over.
    std::vector<std::shared_ptr<DataChannel>> channels;
  };
  // The call holds a reference to the pipeline until it is done, so the reset below does not
  // destroy it early.
  gst_element_call_async(
      pipeline_.get(),
      +[](GstElement* pipeline, gpointer data) {
        auto* closing = static_cast<Closing*>(data);
        // At most 50 rounds of 10 ms, half a second in all; a channel still closing then is cut
        // off.
        for (int waited = 0; waited < 50; ++waited) {
          bool pending = false;
          for (const auto& channel : closing->channels) pending |= channel->closing_on_wire();
          if (!pending) break;
          g_usleep(10 * 1000);
        }
        // An element has to be in the NULL state before its last reference goes.
        gst_element_set_state(pipeline, GST_STATE_NULL);
      },
      new Closing{std::move(channels)}, +[](gpointer data) { delete static_cast<Closing*>(data); });
  pipeline_.reset();
  // It pointed into the pipeline just given up, which may be destroyed at any moment from here on.
  webrtc_ = nullptr;
}

}  // namespace skiffly::rtc::detail
