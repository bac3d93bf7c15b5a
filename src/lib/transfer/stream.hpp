// One file streamed to a sink: batches are read and sealed on the worker pool, one at a time,
// and handed to the sink on the owner's thread as it has room. Reports through its hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "rtc/post.hpp"
#include "transfer/file_stream.hpp"
#include "transfer/sink.hpp"

namespace skiffly::transfer {

constexpr std::chrono::milliseconds kProgressEvery{100};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::unique_ptr<FileStream> source, std::shared_ptr<Sink> sink,
         boost::asio::any_io_executor pool, rtc::Post post);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void start();
  // Nothing more is sent and no hook is called.
  void stop();
  // The stream goes on only while it is before byte `up_to` of the file (a batch may pass it),
  // so that the recipient is never sent far more than it has taken; a lower limit is ignored.
  // A stream never told a limit has none.
  void allow(std::uint64_t up_to);
  bool finished() const { return finished_; }
  // File bytes handed to the sink so far.
  std::uint64_t sent() const { return sent_; }

  // File bytes handed to the sink so far; about ten times a second while they move.
  std::function<void(std::uint64_t)> on_progress;
  // Every packet has left.
  std::function<void()> on_sent;
  std::function<void(std::string)> on_failed;

 private:
  void produce();
  void take(Result<Batch> batch);
  void step();
  void finish(std::optional<std::string> failure);
  void report_progress(bool now);
  bool allowed() const;

  std::shared_ptr<FileStream> source_;
  std::shared_ptr<Sink> sink_;
  boost::asio::any_io_executor pool_;
  rtc::Post post_;
  bool started_ = false;
  bool producing_ = false;
  bool last_ = false;
  bool finished_ = false;
  std::uint64_t sent_ = 0;
  std::optional<std::uint64_t> up_to_;
  std::uint64_t reported_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace skiffly::transfer
