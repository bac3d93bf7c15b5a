/*
 * Moves a file's batches from the source to the sink, with at most one in production. produce
 * reads and seals on the pool, take pushes the result on the owner's thread, and step then decides
 * whether to produce again or finish; the sink's on_ready and allow lead to step as well. The
 * first batch waits for start, which also sets the sink's hooks.
 */
#include "transfer/stream.hpp"

#include <boost/asio/post.hpp>

#include <optional>
#include <utility>

namespace skiffly::transfer {

Stream::Stream(std::unique_ptr<FileStream> source, std::shared_ptr<Sink> sink,
               boost::asio::any_io_executor pool, rtc::Post post)
    : source_(std::move(source)),
      sink_(std::move(sink)),
      pool_(std::move(pool)),
      post_(std::move(post)) {}

Stream::~Stream() {
  if (sink_) sink_->stop();
}

void Stream::start() {
  const std::weak_ptr<Stream> weak = weak_from_this();
  // The stream owns the sink, so a strong pointer in its hooks would keep both alive in a cycle.
  sink_->on_ready = [weak] {
    if (auto self = weak.lock()) self->step();
  };
  sink_->on_failed = [weak](std::string text) {
    if (auto self = weak.lock()) self->finish(std::move(text));
  };
  last_report_ = std::chrono::steady_clock::now();
  started_ = true;
  if (allowed()) produce();
}

void Stream::stop() {
  if (finished_) return;
  finished_ = true;
  sink_->stop();
  on_progress = nullptr;
  on_sent = nullptr;
  on_failed = nullptr;
}

// The source is touched by one job at a time: the next job starts only after this one's
// batch is back on the owner's thread.
void Stream::produce() {
  producing_ = true;
  // The job holds the stream, so the source outlives the read even if the owner lets go meanwhile;
  // take drops the batch of a finished stream.
  boost::asio::post(pool_, [self = shared_from_this()] {
    Result<Batch> batch = self->source_->next();
    self->post_([self, batch = std::move(batch)]() mutable { self->take(std::move(batch)); });
  });
}

void Stream::take(Result<Batch> batch) {
  producing_ = false;
  if (finished_) return;
  if (!batch) return finish(std::move(batch).error().text);
  last_ = batch->last;
  const std::uint64_t bytes = batch->file_bytes;
  sink_->push(std::move(batch->envelopes));
  if (finished_) return;  // the sink failed
  sent_ += bytes;
  report_progress(false);
  step();
}

void Stream::allow(std::uint64_t up_to) {
  if (up_to_ && up_to <= *up_to_) return;
  up_to_ = up_to;
  if (started_) step();
}

// Checked before a batch, not inside it: from start 0 with 1048576 bytes sent, a limit of 1048577
// still lets a whole further batch go.
bool Stream::allowed() const {
  return !up_to_ || source_->start() + sent_ < *up_to_;
}

void Stream::step() {
  if (finished_ || producing_) return;
  // The last batch being pushed is not enough; the stream ends once the sink has drained.
  if (last_) {
    if (sink_->drained()) finish(std::nullopt);
    return;
  }
  if (sink_->wants_more() && allowed()) produce();
}

void Stream::report_progress(bool now) {
  const auto time = std::chrono::steady_clock::now();
  if (sent_ == reported_ || (!now && time - last_report_ < kProgressEvery)) return;
  last_report_ = time;
  reported_ = sent_;
  if (on_progress) on_progress(sent_);
}

void Stream::finish(std::optional<std::string> failure) {
  if (finished_) return;
  if (!failure) report_progress(true);
  // stop clears the hooks, so they are taken out first, and the one that applies runs last.
  auto sent = std::move(on_sent);
  auto failed = std::move(on_failed);
  stop();
  if (failure) {
    if (failed) failed(std::move(*failure));
  } else if (sent) {
    sent();
  }
}

}  // namespace skiffly::transfer
