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
  if (Status sent = deps_.events.emit(name, payload); !sent) {
    log::warn("[transfer] " + sent.error().text);
  }
}

Status TransferService::begin_share(Bytes key) {
  Result<std::shared_ptr<const ShareKey>> taken = ShareKey::take(key);
  if (!taken) return std::move(taken).error();
  // One share at a time: a new one ends the last.
  end_share();
  key_ = std::move(*taken);
  return Ok{};
}

void TransferService::end_share() {
  for (auto& [id, stream] : streams_) stream->stop();
  streams_.clear();
  // Streams' workers may still hold it; the last holder wipes it.
  key_.reset();
}

void TransferService::stop(std::int64_t stream) {
  if (auto found = streams_.find(stream); found != streams_.end()) {
    found->second->stop();
    streams_.erase(found);
  }
}

void TransferService::forget(std::int64_t stream) {
  streams_.erase(stream);
}

Result<std::shared_ptr<Sink>> TransferService::sink_for(const Args& args) const {
  const Json& object = args.object();
  if (object.contains("channel")) {
    Result<std::int64_t> id = args.integer("channel");
    if (!id) return std::move(id).error();
    Result<std::shared_ptr<rtc::DataChannel>> channel = deps_.channels->find_channel(*id);
    if (!channel) return std::move(channel).error();
    if ((*channel)->ready_state() != rtc::ChannelState::open) return Error{"Connection lost"};
    return std::shared_ptr<Sink>(DataChannelSink::attach(std::move(*channel)));
  }
  Result<Json> relay = args.value("relay");
  if (!relay) return args.invalid("channel", "expected `channel` or `relay`");
  const Json& r = *relay;
  auto text = [&r](const char* name) -> const std::string* {
    return r.is_object() && r.contains(name) && r[name].is_string()
               ? &r[name].get_ref<const std::string&>()
               : nullptr;
  };
  const std::string* connection = text("connection");
  const std::string* target = text("targetId");
  const std::string* session = text("sessionId");
  if (!connection || !target || !session || !r.contains("budget") || !r["budget"].is_number()) {
    return args.invalid("relay", "expected {connection, targetId, sessionId, budget}");
  }
  // The page's budget may be its "unlimited" 2^53 - 1, which a double carries.
  const double budget = r["budget"].get<double>();
  RelayTarget where{*connection, *target, *session,
                    budget > 9e15 ? std::int64_t{1} << 53 : static_cast<std::int64_t>(budget)};
  if (r.contains("budgetsSeen")) {
    // The page's numbers may arrive as doubles.
    const Json& seen = r["budgetsSeen"];
    if (!seen.is_number() || seen.get<double>() < 0 || seen.get<double>() > 9e15) {
      return args.invalid("relay", "expected `budgetsSeen` to be a count");
    }
    where.budgets_seen = static_cast<std::uint64_t>(seen.get<double>());
  }
  auto sink = RelaySink::attach(deps_.bridge, std::move(where), deps_.post, deps_.pool);
  if (!sink) return std::move(sink).error();
  return std::shared_ptr<Sink>(std::move(*sink));
}

Status TransferService::stream(const Args& args) {
  Result<std::int64_t> id = args.integer("stream");
  if (!id) return std::move(id).error();
  Result<std::string> handle = args.text("handle");
  if (!handle) return std::move(handle).error();
  if (streams_.contains(*id)) return Error{"stream " + std::to_string(*id) + " exists"};
  if (!key_) return Error{"no share under way"};
  std::optional<files::SharedFile> file = deps_.files.find(*handle);
  if (!file) return Error{"no file for this handle"};
  Result<std::shared_ptr<Sink>> sink = sink_for(args);
  if (!sink) return std::move(sink).error();
  Result<Sealer> sealer = Sealer::create(key_);
  if (!sealer) return std::move(sealer).error();
  const ChannelKind kind =
      args.object().contains("channel") ? ChannelKind::data_channel : ChannelKind::relay;
  FileInfo info{file->relative_path.empty() ? file->name : file->relative_path, file->name,
                file->size, file->type};
  auto source = FileStream::open(file->path.string(), std::move(info), kind, std::move(*sealer),
                                 (*sink)->headroom());
  if (!source) {
    (*sink)->stop();
    return std::move(source).error();
  }
  // What a relay stream leaves of the budget, and how many budget packets that accounts for,
  // for the page's relay channel to count on from.
  std::function<Json()> budget_left = [] { return Json::object({{"budget", nullptr}}); };
  if (auto relay = std::dynamic_pointer_cast<RelaySink>(*sink)) {
    budget_left = [weak = std::weak_ptr<RelaySink>(relay)] {
      auto held = weak.lock();
      if (!held) return Json::object({{"budget", nullptr}});
      return Json::object({{"budget", held->budget()}, {"budgetsSeen", held->budgets_seen()}});
    };
  }
  auto stream =
      std::make_shared<Stream>(std::move(*source), std::move(*sink), deps_.pool, deps_.post);
  const std::int64_t stream_id = *id;
  stream->on_progress = [this, stream_id](std::uint64_t sent) {
    emit("transfer-progress", Json{{"stream", stream_id}, {"sent", sent}});
  };
  stream->on_sent = [this, stream_id, budget_left, size = file->size,
                     began = std::chrono::steady_clock::now()] {
    if (log::enabled()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
      log::info("[transfer] stream " + std::to_string(stream_id) + ": sent " +
                std::to_string(size) + " bytes in " + std::to_string(ms) + " ms");
    }
    Json sent = budget_left();
    sent["stream"] = stream_id;
    forget(stream_id);
    emit("transfer-sent", sent);
  };
  stream->on_failed = [this, stream_id, budget_left](std::string text) {
    Json error = budget_left();
    error["stream"] = stream_id;
    forget(stream_id);
    if (log::enabled()) log::warn("[transfer] stream " + std::to_string(stream_id) + ": " + text);
    error["message"] = std::move(text);
    emit("transfer-error", error);
  };
  streams_.emplace(stream_id, stream);
  if (log::enabled()) {
    log::info("[transfer] stream " + std::to_string(stream_id) + ": " + std::to_string(file->size) +
              " bytes, host-sealed, " + (kind == ChannelKind::relay ? "relay" : "data channel"));
  }
  stream->start();
  return Ok{};
}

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
                        reply_status(reply, service->stream(args));
                      });
  commands.add_runner("transfer.stop", [service](const Args& args, const Reply& reply) {
    Result<std::int64_t> stream = args.integer("stream");
    if (!stream) return reply(std::move(stream).error());
    service->stop(*stream);
    reply(Json(nullptr));
  });
}

}  // namespace skiffly::transfer
