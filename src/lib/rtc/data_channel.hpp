// One data channel of a peer connection, shaped like the browser's RTCDataChannel. Its hooks
// run on the owner's thread (through the connection's Post), never on a GStreamer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "rtc/post.hpp"
#include "rtc/state.hpp"

namespace skiffly::rtc {

namespace detail {
class Webrtcbin;
class WebrtcbinChannel;
}  // namespace detail

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string label() const;
  std::string protocol() const;
  bool ordered() const;
  // The SCTP stream id, once it has one.
  std::optional<int> id() const;
  // As the hooks have seen it so far: connecting, open, closing or closed.
  State ready_state() const { return state_; }
  // Bytes handed to the channel and not yet taken by its SCTP transport.
  std::uint64_t buffered_amount() const;
  // The largest message send() takes: what the peer advertised (kNoMessageSizeLimit for none).
  std::uint64_t max_message_size() const;

  // Queues one message. Fails when the channel is not open, the message exceeds
  // max_message_size() or webrtcbin refuses it; the bytes are handed over without a copy.
  Status send(Bytes data);
  Status send(const std::string& text);
  void close();

  std::function<void()> on_open;
  std::function<void(Bytes)> on_binary;
  std::function<void(std::string)> on_text;
  std::function<void(std::string)> on_error;
  std::function<void()> on_close;

  // Beside the hooks, for a native sender on the same channel: told once, on the owner's
  // thread, when the channel closes or its connection ends, whether or not `on_close` fires.
  std::uint64_t watch_close(std::function<void()> watcher);
  void unwatch_close(std::uint64_t id);

  // Tells `watcher` once, on the owner's thread, when buffered_amount() has fallen to `bytes` or
  // below (soon after the call when it is there already). Any number of watches share webrtcbin's
  // one low threshold; a closed channel tells none.
  std::uint64_t watch_buffered_low(std::uint64_t bytes, std::function<void()> watcher);
  void unwatch_buffered_low(std::uint64_t id);

 private:
  friend class PeerConnection;
  friend class detail::Webrtcbin;
  friend class detail::WebrtcbinChannel;
  DataChannel(std::unique_ptr<detail::WebrtcbinChannel> wire, Post post);
  // Why a message of `size` bytes cannot go, if it cannot.
  std::optional<Error> refuse(std::size_t size) const;
  // Owner thread: a channel that turned open before its hooks were connected still opens.
  void catch_up_open();
  // Owner thread: the transport under the channel has gone.
  void end(bool notify);
  // Any thread: webrtcbin is still closing the channel.
  bool closing_on_wire() const;

  // Owner thread: what webrtcbin reported.
  void handle_open();
  void handle_close();
  void handle_error(const std::string& text);
  void handle_message(bool text, Bytes bytes);

  std::unique_ptr<detail::WebrtcbinChannel> wire_;
  Post post_;
  State state_ = State::connecting;
  std::uint64_t next_watcher_ = 1;
  std::map<std::uint64_t, std::function<void()>> close_watchers_;
  void tell_close_watchers();

  struct LowWatch {
    std::uint64_t bytes;
    std::function<void()> watcher;
  };
  std::map<std::uint64_t, LowWatch> low_watches_;
  // Owner thread: tells the watches whose level the queue has reached, then sets webrtcbin's
  // threshold for the highest one left.
  void check_low();
  void post_check_low();
};

}  // namespace skiffly::rtc
