// GStreamer's data channel under a DataChannel: its properties, sends and signals. The signals
// arrive on GStreamer threads and only post work to the DataChannel's owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "handles/gobject_ptr.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/detail/channel_transport.hpp"
#include "rtc/detail/gst_handles.hpp"
#include "rtc/post.hpp"
#include "rtc/state.hpp"

namespace skiffly::rtc::detail {

class WebrtcbinChannel {
 public:
  // Wraps `channel` and connects to its signals at once, from whatever thread hands it over,
  // so that no event is lost between its arrival and its first hook.
  static std::shared_ptr<DataChannel> wrap(GstWebRTCDataChannel* channel, Post post,
                                           SharedTransport transport);
  WebrtcbinChannel(GstWebRTCDataChannel* channel, SharedTransport transport);
  ~WebrtcbinChannel();
  WebrtcbinChannel(const WebrtcbinChannel&) = delete;
  WebrtcbinChannel& operator=(const WebrtcbinChannel&) = delete;

  // Any thread: as webrtcbin has it now (a fresh channel's 0 reads as connecting).
  State ready_state() const;
  std::string label() const;
  std::string protocol() const;
  bool ordered() const;
  std::optional<int> id() const;
  std::uint64_t buffered_amount() const;
  std::uint64_t max_message_size() const { return transport_->send_limit.load(); }
  // webrtcbin signals buffered-amount-low when the amount drops from at least this to below it.
  void set_low_threshold(std::uint64_t bytes);

  Status send(Bytes data);
  Status send(const std::string& text);
  void close();
  // No signal reaches the owner any more.
  void disconnect();

 private:
  void connect(const std::shared_ptr<DataChannel>& owner, const Post& post);

  // GStreamer-thread handlers: each copies what it needs and posts to the owner's thread.
  static void on_open(GstWebRTCDataChannel*, gpointer link);
  static void on_close(GstWebRTCDataChannel*, gpointer link);
  static void on_error(GstWebRTCDataChannel*, GError* error, gpointer link);
  static void on_data(GstWebRTCDataChannel* channel, GBytes* bytes, gpointer link);
  static void on_text(GstWebRTCDataChannel* channel, gchar* text, gpointer link);
  static void on_low(GstWebRTCDataChannel*, gpointer link);
  // A piece of a message, as the SCTP decoder handed it over: posted as the messages it
  // completes.
  static void on_piece(GstWebRTCDataChannel* channel, bool text, const std::uint8_t* data,
                       std::size_t size, gpointer link);

  GObjectPtr<GstWebRTCDataChannel> channel_;
  SharedTransport transport_;
  std::vector<unsigned long> handlers_;
};

}  // namespace skiffly::rtc::detail
