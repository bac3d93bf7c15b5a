// The page's native send path: "transfer.begin_share" hands over the share's key,
// "transfer.stream" sends a file the host holds on a data channel or through the relay, from
// an offset when the recipient has the file in part, "transfer.allow" lets one go further
// into its file as the recipient takes it in, "transfer.stop" stops one,
// "transfer.end_share" stops them all and wipes the key. Streams report with the
// "transfer-progress" (bytes this stream has sent), "transfer-sent" and "transfer-error" events.
//
// A chunk's way out of the machine: FileStream reads a block of the file, cuts it into packets
// and seals each in an envelope (on the worker pool); Stream hands the batch to its Sink on the
// main thread; DataChannelSink gives each envelope to rtc::DataChannel, which webrtcbin sends
// over SCTP and ICE, and RelaySink frames it as RELAY_DATA for the bridge's connection, whose
// writer task (bridge/page/connection_tasks) writes it to the signalling server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/ws_state.hpp"
#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "commands/events.hpp"
#include "files/file_registry.hpp"
#include "rtc/page/rtc_registry.hpp"
#include "rtc/post.hpp"
#include "transfer/share_key.hpp"
#include "transfer/stream.hpp"
#include "transfer/stream_params.hpp"

namespace skiffly::transfer {

// What the service reaches; everything outlives it.
struct TransferDeps {
  Events& events;
  rtc::Post post;  // the owner's (main) thread
  boost::asio::any_io_executor pool;
  const files::FileRegistry& files;
  std::shared_ptr<rtc::RtcRegistry> channels;
  std::shared_ptr<bridge::WsState> bridge;
};

// Owner's thread only.
class TransferService {
 public:
  explicit TransferService(TransferDeps deps);
  ~TransferService();
  TransferService(const TransferService&) = delete;
  TransferService& operator=(const TransferService&) = delete;

  Status begin_share(Bytes key);
  void end_share();
  // Starts streaming the file behind `handle` under the page's stream id.
  Status stream(StreamParams params);
  // Lets a stream go on up to byte `up_to` of its file; a stream that has ended is ignored.
  void allow(std::int64_t stream, std::uint64_t up_to);
  void stop(std::int64_t stream);

 private:
  Result<std::shared_ptr<Sink>> sink_for(StreamParams& params) const;
  void emit(const char* name, const Json& payload);
  void forget(std::int64_t stream);

  TransferDeps deps_;
  std::shared_ptr<const ShareKey> key_;
  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
};

void register_transfer_commands(Commands& commands,
                                const std::shared_ptr<TransferService>& service);

}  // namespace skiffly::transfer
