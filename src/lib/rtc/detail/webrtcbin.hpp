// One webrtcbin in a pipeline of its own: the GStreamer side of a PeerConnection. Its signals
// arrive on GStreamer threads and only post work to the connection's owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "handles/gobject_ptr.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/detail/channel_transport.hpp"
#include "rtc/detail/gst_handles.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/post.hpp"
#include "rtc/rtc_types.hpp"

namespace skiffly::rtc::detail {

class Webrtcbin {
 public:
  // Starts GStreamer, once per process.
  static Status init();
  // The element under `connection`, for tests that reach below the browser-shaped surface;
  // null once the connection has ended.
  static GstElement* element_of(const PeerConnection& connection);
  // Monotonic time in µs, the clock of last_heard() and last_sent().
  static std::int64_t now();

  explicit Webrtcbin(Post post);
  ~Webrtcbin();
  Webrtcbin(const Webrtcbin&) = delete;
  Webrtcbin& operator=(const Webrtcbin&) = delete;

  // Builds the pipeline, ties its signals to `owner`, watches what arrives from the peer and
  // sets it playing; `owner` hears check_silence() many times per liveness limit.
  Status start(const Configuration& configuration, const std::shared_ptr<PeerConnection>& owner);

  void create_description(bool offer, PeerConnection::DescriptionDone done);
  // Hands `description` to webrtcbin; `applied` hears on the owner's thread whether it took it,
  // at once when it is no description webrtcbin would take.
  void set_description(bool local, const Description& description, PeerConnection::Done applied);
  // The remote description's media line with this mid, or -1.
  int remote_mline_of(const std::string& mid) const;
  // The local description's mid of media line `mline_index`, or "".
  std::string local_mid(unsigned mline_index) const;
  // Queues a remote "candidate:..." line; this webrtcbin takes no promise for it.
  void add_ice_candidate(unsigned mline_index, const std::string& candidate);
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                           const DataChannelInit& init);

  std::uint64_t max_message_size() const { return transport_->send_limit.load(); }
  // When the peer last sent a packet, and when the host last handed a message to the SCTP
  // transport (0 before any).
  std::int64_t last_heard() const { return last_heard_->load(); }
  std::int64_t last_sent() const { return transport_->last_sent.load(std::memory_order_relaxed); }

  // Nothing reaches the owner any more; the pipeline stops off the owner's thread once
  // `channels` have had a moment to send their closing messages.
  void release(std::vector<std::shared_ptr<DataChannel>> channels);

 private:
  void watch_silence(const Configuration& configuration,
                     const std::weak_ptr<PeerConnection>& owner);

  // GStreamer-thread handlers: each copies what it needs and posts to the owner's thread.
  static void on_candidate(GstElement*, guint mline_index, gchar* candidate, gpointer link);
  static void on_gathering(GObject* webrtc, GParamSpec*, gpointer link);
  static void on_ice_connection(GObject* webrtc, GParamSpec*, gpointer link);
  static void on_connection(GObject* webrtc, GParamSpec*, gpointer link);
  static void on_signaling(GObject* webrtc, GParamSpec*, gpointer link);
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer link);
  static GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer link);

  Post post_;
  SharedTransport transport_;
  GObjectPtr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // the pipeline holds it
  std::vector<unsigned long> handlers_;
  // Monotonic time (µs) of the last packet from the peer; written on a streaming thread.
  std::shared_ptr<std::atomic<std::int64_t>> last_heard_;
  // The periodic liveness check on the system clock, unscheduled when its handle lets go.
  struct PeriodicCheckEnd {
    void operator()(void* clock_id) const noexcept;
  };
  std::unique_ptr<void, PeriodicCheckEnd> silence_check_;
};

}  // namespace skiffly::rtc::detail
