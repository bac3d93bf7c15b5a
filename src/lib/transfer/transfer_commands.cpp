/*
 * Turns the page's commands into Stream objects that send files under the current share's key. A
 * command's runner decodes its arguments and calls TransferService, which builds a sink, a sealer
 * and a source, joins them in a Stream and keeps it in streams_ under the page's id. begin_share
 * has to come before stream, because the sealer is made from key_. From then on a stream reports
 * through its hooks, which become events. It leaves the map when it is sent, fails or is stopped,
 * or when the share ends.
 */
#include "transfer/transfer_commands.hpp"

#include <chrono>

#include "core/log.hpp"
#include "transfer/data_channel_sink.hpp"
#include "transfer/relay_sink.hpp"

namespace skiffly::transfer {

TransferService::TransferService(TransferDeps deps) : deps_(std::move(deps)) {}

TransferService::~TransferService() {
  end_share();
}

void TransferService::emit(const char* name, const Json& payload) {
  // An event that can't be delivered is only logged; the transfer itself goes on.
  if (Status sent = deps_.events.emit(name, payload); !sent) {
    log::warn("[transfer] " + sent.error().text);
  }
}

Status TransferService::begin_share(Bytes key) {
  Result<std::shared_ptr<const ShareKey>> taken = ShareKey::take(key);
  // Returns before end_share, so a rejected key leaves the current share and its streams running.
  if (!taken) return std::move(taken).error();
  // One share at a time: a new one ends the last.
  end_share();
  key_ = std::move(*taken);
  return Ok{};
}

void TransferService::end_share() {
  // Stopping comes before clearing: erasing drops only the map's reference, and a stream still
  // held elsewhere could otherwise go on and call hooks that point at this service.
  for (auto& [id, stream] : streams_) stream->stop();
  streams_.clear();
  // Streams' workers may still hold it; the last holder wipes it.
  key_.reset();
}

void TransferService::stop(std::int64_t stream) {
  // An unknown id is ignored, since a stream may have ended by itself just before the page asked
  // to stop it.
  if (auto found = streams_.find(stream); found != streams_.end()) {
    found->second->stop();
    if (log::enabled()) {
      log::info("[transfer] stream " + std::to_string(stream) + ": stopped after " +
                std::to_string(found->second->sent()) + " bytes");
    }
    streams_.erase(found);
  }
}

void TransferService::allow(std::int64_t stream, std::uint64_t up_to) {
  if (auto found = streams_.find(stream); found != streams_.end()) found->second->allow(up_to);
}

void TransferService::forget(std::int64_t stream) {
  // Erases without stopping, because it is called from the hooks of a stream that has already been
  // sent or has failed.
  streams_.erase(stream);
}

// Picks the sink by the alternative held in `params.to`. The relay's target is moved out, so
// `params.to` must not be read for it afterwards.
Result<std::shared_ptr<Sink>> TransferService::sink_for(StreamParams& params) const {
  if (const auto* id = std::get_if<std::int64_t>(&params.to)) {
    Result<std::shared_ptr<rtc::DataChannel>> channel = deps_.channels->find_channel(*id);
    if (!channel) return std::move(channel).error();
    // A channel that is still connecting is refused as well as one that is closing or closed.
    if ((*channel)->ready_state() != rtc::State::open) return Error{"Connection lost"};
    return std::shared_ptr<Sink>(DataChannelSink::attach(std::move(*channel)));
  }
  auto sink = RelaySink::attach(deps_.bridge, std::move(std::get<RelayTarget>(params.to)),
                                deps_.post, deps_.pool);
  if (!sink) return std::move(sink).error();
  return std::shared_ptr<Sink>(std::move(*sink));
}

Status TransferService::stream(StreamParams params) {
  const std::int64_t stream_id = params.stream;
  // Without this check, emplace below would keep the old entry and the new stream would run where
  // neither stop nor allow could reach it.
  if (streams_.contains(stream_id)) return Error{"stream " + std::to_string(stream_id) + " exists"};
  if (!key_) return Error{"no share under way"};
  std::optional<files::SharedFile> file = deps_.files.find(params.handle);
  if (!file) return Error{"no file for this handle"};
  const ChannelKind kind = std::holds_alternative<std::int64_t>(params.to)
                               ? ChannelKind::data_channel
                               : ChannelKind::relay;
  Result<std::shared_ptr<Sink>> sink = sink_for(params);
  if (!sink) return std::move(sink).error();
  Result<Sealer> sealer = Sealer::create(key_);
  if (!sealer) return std::move(sealer).error();
  // A file shared within a folder goes by its relative path, a loose file by its plain name.
  FileInfo info{file->relative_path.empty() ? file->name : file->relative_path, file->name,
                file->size, file->type};
  auto source = FileStream::open(file->path.string(), std::move(info), kind, std::move(*sealer),
                                 (*sink)->headroom(), params.offset);
  // The sink is already attached by now, so it has to be stopped when the file can't be opened.
  if (!source) {
    (*sink)->stop();
    return std::move(source).error();
  }
  // Read now because the source is moved into the Stream next.
  const std::uint64_t start = (*source)->start();
  auto stream =
      std::make_shared<Stream>(std::move(*source), std::move(*sink), deps_.pool, deps_.post);
  // The hooks hold a bare `this`. That works because the destructor stops the streams still in the
  // map, and a stopped stream calls no hook.
  stream->on_progress = [this, stream_id](std::uint64_t sent) {
    emit("transfer-progress", Json{{"stream", stream_id}, {"sent", sent}});
  };
  // `bytes` is what this run has to send, for the log: a 1000-byte file started from byte 400
  // gives 600. The clock starts here, just before the stream does.
  stream->on_sent = [this, stream_id, bytes = file->size - start,
                     began = std::chrono::steady_clock::now()] {
    if (log::enabled()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
      log::info("[transfer] stream " + std::to_string(stream_id) + ": sent " +
                std::to_string(bytes) + " bytes in " + std::to_string(ms) + " ms");
    }
    // Forgetting comes before the event, so the id is already free when the page hears of the end
    // and may use it again.
    forget(stream_id);
    emit("transfer-sent", Json{{"stream", stream_id}});
  };
  // The stream owns its hooks, so it outlives every call of them.
  stream->on_failed = [this, stream_id, self = stream.get()](std::string text) {
    if (log::enabled()) {
      log::warn("[transfer] stream " + std::to_string(stream_id) + ": " + text);
      log::info("[transfer] stream " + std::to_string(stream_id) + ": stopped after " +
                std::to_string(self->sent()) + " bytes");
    }
    forget(stream_id);
    emit("transfer-error", Json{{"stream", stream_id}, {"message", std::move(text)}});
  };
  // Set before start, so that the limit already holds for the first batch.
  if (params.up_to) stream->allow(*params.up_to);
  // Entered before start: a hook that ran earlier would find nothing to forget, and the ended
  // stream would then stay in the map.
  streams_.emplace(stream_id, stream);
  if (log::enabled()) {
    std::string line = "[transfer] stream " + std::to_string(stream_id) + ": " +
                       std::to_string(file->size) + " bytes, host-sealed, " +
                       (kind == ChannelKind::relay ? "relay" : "data channel");
    if (start > 0) line += ", from byte " + std::to_string(start);
    log::info(line);
  }
  stream->start();
  return Ok{};
}

// Each runner holds a shared_ptr to the service, which keeps it alive as long as the commands are
// registered.
void register_transfer_commands(Commands& commands,
                                const std::shared_ptr<TransferService>& service) {
  auto reply_status = [](const Reply& reply, Status status) {
    if (!status) return reply(std::move(status).error());
    reply(Json(nullptr));
  };
  commands.add_runner("transfer.begin_share",
                      [service, reply_status](const Args& args, const Reply& reply) {
                        Result<Bytes> key = args.bytes("key");
                        if (!key) return reply(std::move(key).error());
                        reply_status(reply, service->begin_share(std::move(*key)));
                      });
  commands.add_runner("transfer.end_share", [service](const Args&, const Reply& reply) {
    service->end_share();
    reply(Json(nullptr));
  });
  commands.add_runner("transfer.stream",
                      [service, reply_status](const Args& args, const Reply& reply) {
                        Result<StreamParams> params = StreamParams::decode(args);
                        if (!params) return reply(std::move(params).error());
                        // A null reply means only that the stream has started; how it ends is told
                        // by the "transfer-sent" or "transfer-error" event.
                        reply_status(reply, service->stream(std::move(*params)));
                      });
  commands.add_runner("transfer.allow", [service](const Args& args, const Reply& reply) {
    Result<std::int64_t> stream = args.integer("stream");
    if (!stream) return reply(std::move(stream).error());
    Result<std::optional<std::uint64_t>> up_to = bytes_of(args, "upTo");
    if (!up_to) return reply(std::move(up_to).error());
    // bytes_of takes a missing member as no value, which means no limit for "transfer.stream".
    // Here there would be nothing to allow, so it is an error.
    if (!*up_to) return reply(args.invalid("upTo", "expected a whole number of bytes"));
    service->allow(*stream, **up_to);
    reply(Json(nullptr));
  });
  commands.add_runner("transfer.stop", [service](const Args& args, const Reply& reply) {
    Result<std::int64_t> stream = args.integer("stream");
    if (!stream) return reply(std::move(stream).error());
    service->stop(*stream);
    reply(Json(nullptr));
  });
}

}  // namespace skiffly::transfer
