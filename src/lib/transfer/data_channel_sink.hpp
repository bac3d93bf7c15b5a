// Envelopes onto a native data channel, with its queue kept between two marks: above the
// high mark the stream waits for the channel to say its queue is down to the low mark.
#pragma once

#include <cstdint>
#include <memory>

#include "rtc/data_channel.hpp"
#include "transfer/sink.hpp"

namespace skiffly::transfer {

constexpr std::uint64_t kQueueHighBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kQueueLowBytes = 2 * 1024 * 1024;

class DataChannelSink : public Sink, public std::enable_shared_from_this<DataChannelSink> {
 public:
  static std::shared_ptr<DataChannelSink> attach(std::shared_ptr<rtc::DataChannel> channel);
  ~DataChannelSink() override;

  std::size_t headroom() const override { return 0; }
  void push(std::vector<Bytes> envelopes) override;
  bool wants_more() const override;
  bool drained() const override { return true; }
  void stop() override;

 private:
  explicit DataChannelSink(std::shared_ptr<rtc::DataChannel> channel);
  void fail(std::string text);
  void low();

  std::shared_ptr<rtc::DataChannel> channel_;
  std::uint64_t close_watch_ = 0;
  std::uint64_t low_watch_ = 0;
  bool stopped_ = false;
};

}  // namespace skiffly::transfer
