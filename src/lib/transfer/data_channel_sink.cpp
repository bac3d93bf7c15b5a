/*
 * Feeds envelopes into a data channel with back-pressure: push() sends a whole batch, and if the
 * queue then stands above the high mark, a low-mark watch later calls on_ready. A refused send or
 * a channel that is not open ends in fail(), which stops the sink for good and reports once
 * through on_failed.
 */
#include "transfer/data_channel_sink.hpp"

#include <utility>

namespace skiffly::transfer {

std::shared_ptr<DataChannelSink> DataChannelSink::attach(
    std::shared_ptr<rtc::DataChannel> channel) {
  std::shared_ptr<DataChannelSink> sink(new DataChannelSink(std::move(channel)));
  // The sink owns the channel, so a watch holding the sink strongly would keep both alive.
  const std::weak_ptr<DataChannelSink> weak = sink;
  sink->close_watch_ = sink->channel_->watch_close([weak] {
    if (auto self = weak.lock()) {
      // This watch has fired, so stop() must not try to remove it.
      self->close_watch_ = 0;
      self->fail("Connection lost");
    }
  });
  return sink;
}

DataChannelSink::DataChannelSink(std::shared_ptr<rtc::DataChannel> channel)
    : channel_(std::move(channel)) {}

DataChannelSink::~DataChannelSink() {
  stop();
}

void DataChannelSink::push(std::vector<Bytes> envelopes) {
  if (stopped_) return;
  for (Bytes& envelope : envelopes) {
    if (channel_->ready_state() != rtc::State::open) return fail("Connection lost");
    if (Status sent = channel_->send(std::move(envelope)); !sent) {
      return fail("Connection lost");
    }
  }
  // Above the high mark the stream waits until the queue is down to the low mark.
  if (!low_watch_ && !wants_more()) {
    low_watch_ = channel_->watch_buffered_low(kQueueLowBytes, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->low_watch_ = 0;
        self->low();
      }
    });
  }
}

bool DataChannelSink::wants_more() const {
  // webrtcbin counts a message as buffered as soon as it takes it.
  return !stopped_ && channel_->buffered_amount() <= kQueueHighBytes;
}

void DataChannelSink::low() {
  if (!stopped_ && on_ready) on_ready();
}

void DataChannelSink::fail(std::string text) {
  if (stopped_) return;
  // Moved out first because stop() clears both hooks; the callback then finds the sink already
  // stopped.
  auto failed = std::move(on_failed);
  stop();
  if (failed) failed(std::move(text));
}

void DataChannelSink::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (close_watch_) channel_->unwatch_close(close_watch_);
  close_watch_ = 0;
  if (low_watch_) channel_->unwatch_buffered_low(low_watch_);
  low_watch_ = 0;
  on_ready = nullptr;
  on_failed = nullptr;
}

}  // namespace skiffly::transfer
