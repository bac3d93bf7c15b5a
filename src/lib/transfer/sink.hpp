// Where a stream's envelopes go: a data channel (DataChannelSink) or the relay (RelaySink).
// Another kind of channel is another Sink in a file of its own, with its packet size under a
// ChannelKind of packets.hpp, chosen in TransferService::sink_for. Owner's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace skiffly::transfer {

class Sink {
 public:
  virtual ~Sink() = default;

  // Bytes in front of each envelope that the sink fills itself (the relay's header).
  virtual std::size_t headroom() const = 0;
  // Takes envelopes to send in order.
  virtual void push(std::vector<Bytes> envelopes) = 0;
  // Ready for the next batch now.
  virtual bool wants_more() const = 0;
  // Everything pushed has left: handed to the channel or written to the socket.
  virtual bool drained() const = 0;
  // Lets go of the channel; no hook is called afterwards.
  virtual void stop() = 0;

  // Called whenever `wants_more` or `drained` may have turned true.
  std::function<void()> on_ready;
  // The channel can no longer send; called at most once.
  std::function<void(std::string)> on_failed;
};

}  // namespace skiffly::transfer
