/*
 * Keeps the owner's view of a channel as a small state machine over the wire object, which does
 * the actual transport. Reports from the wire enter through the handle methods, which update the
 * state before calling hooks and ignore what no longer fits it; closed is final. Sends are checked
 * against that state and the size limit before they reach the wire. One-shot watchers for closing
 * and for a drained queue live beside the hooks and draw their ids from one counter.
 */
#include "rtc/data_channel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "rtc/detail/webrtcbin_channel.hpp"

namespace skiffly::rtc {

DataChannel::DataChannel(std::unique_ptr<detail::WebrtcbinChannel> wire, Post post)
    : wire_(std::move(wire)), post_(std::move(post)) {}

// Defined here because the header only forward-declares the wire type, and unique_ptr needs it
// complete to delete it.
DataChannel::~DataChannel() = default;

void DataChannel::catch_up_open() {
  // handle_open acts only while connecting, so a later report of the same opening does not fire
  // on_open twice.
  if (state_ == State::connecting && wire_->ready_state() == State::open) handle_open();
}

bool DataChannel::closing_on_wire() const {
  // Asks the wire rather than state_, which is unsynchronized and belongs to the owner's thread.
  return wire_->ready_state() == State::closing;
}

void DataChannel::handle_open() {
  if (state_ != State::connecting) return;
  state_ = State::open;
  if (on_open) on_open();
}

void DataChannel::handle_close() {
  if (state_ == State::closed) return;
  // Set before the hooks run, so a hook that leads back here returns at once.
  state_ = State::closed;
  if (on_close) on_close();
  tell_close_watchers();
}

void DataChannel::handle_error(const std::string& text) {
  if (state_ == State::closed) return;
  if (on_error) on_error(text);
}

void DataChannel::handle_message(bool text, Bytes bytes) {
  // Messages that arrive while the channel is closing are still delivered; one without a matching
  // hook is dropped.
  if (state_ == State::closed) return;
  if (text) {
    if (on_text) on_text(std::string(bytes.begin(), bytes.end()));
  } else if (on_binary) {
    on_binary(std::move(bytes));
  }
}

std::uint64_t DataChannel::watch_close(std::function<void()> watcher) {
  const std::uint64_t id = next_watcher_++;
  close_watchers_.emplace(id, std::move(watcher));
  return id;
}

void DataChannel::unwatch_close(std::uint64_t id) {
  close_watchers_.erase(id);
}

void DataChannel::tell_close_watchers() {
  // Moved out first, so a watcher may add or remove watches without disturbing the loop.
  auto watchers = std::move(close_watchers_);
  close_watchers_.clear();
  for (auto& [id, watcher] : watchers) watcher();
}

void DataChannel::end(bool notify) {
  wire_->disconnect();
  if (notify) {
    handle_close();
  } else {
    // Skips on_close but still tells the close watchers. If the channel had closed before, those
    // already told are gone from the map.
    state_ = State::closed;
    tell_close_watchers();
  }
  // Nothing reaches a hook any more; drop what they hold.
  on_open = nullptr;
  on_binary = nullptr;
  on_text = nullptr;
  low_watches_.clear();
  on_error = nullptr;
  on_close = nullptr;
}

std::string DataChannel::label() const {
  return wire_->label();
}

std::string DataChannel::protocol() const {
  return wire_->protocol();
}

bool DataChannel::ordered() const {
  return wire_->ordered();
}

std::optional<int> DataChannel::id() const {
  return wire_->id();
}

std::uint64_t DataChannel::buffered_amount() const {
  return wire_->buffered_amount();
}

std::uint64_t DataChannel::max_message_size() const {
  return wire_->max_message_size();
}

std::uint64_t DataChannel::watch_buffered_low(std::uint64_t bytes, std::function<void()> watcher) {
  const std::uint64_t id = next_watcher_++;
  low_watches_.emplace(id, LowWatch{bytes, std::move(watcher)});
  // A level already reached produces no drop to signal, so the check is posted at once.
  post_check_low();
  return id;
}

void DataChannel::unwatch_buffered_low(std::uint64_t id) {
  low_watches_.erase(id);
}

void DataChannel::post_check_low() {
  // The weak pointer keeps a queued check from prolonging the channel's life; once locked, it
  // keeps the channel alive while watchers run.
  post_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->check_low();
  });
}

// Each pass sets the threshold, collects the watches that are due and tells them, until a pass
// finds none. With watches at 1000 and 5000 and 3000 bytes queued, the first pass sets 5001 and
// tells the 5000 watch; the second sets 1001, finds nothing due and returns.
void DataChannel::check_low() {
  if (state_ == State::closed) return;
  for (;;) {
    std::uint64_t highest = 0;
    for (const auto& [id, watch] : low_watches_) highest = std::max(highest, watch.bytes);
    // webrtcbin signals when the amount drops from at least its threshold to below it; one
    // above the level is the drop to the level or below. Set before the amount is read, so a
    // drop after the read is signalled; with no watch left nothing is, as the amount never
    // drops below 0.
    wire_->set_low_threshold(low_watches_.empty() ? 0 : highest + 1);
    const std::uint64_t amount = buffered_amount();
    std::vector<LowWatch> due;
    for (auto watch = low_watches_.begin(); watch != low_watches_.end();) {
      if (watch->second.bytes < amount) {
        ++watch;
        continue;
      }
      // Taken out of the map before any watcher runs, since watchers may change the map.
      due.push_back(std::move(watch->second));
      watch = low_watches_.erase(watch);
    }
    if (due.empty()) return;
    // Highest level first, the order a draining queue reaches them. A watcher may watch again;
    // the threshold is then set anew for what is left.
    std::ranges::stable_sort(due, std::ranges::greater{}, &LowWatch::bytes);
    for (LowWatch& watch : due) watch.watcher();
    // A watcher may have ended the channel.
    if (state_ == State::closed) return;
  }
}

std::optional<Error> DataChannel::refuse(std::size_t size) const {
  if (state_ != State::open) {
    return Error{std::string("data channel is ") + state_text(state_) + ", not open"};
  }
  const std::uint64_t limit = max_message_size();
  // A message of exactly the limit passes; text is counted in bytes, not characters.
  if (size > limit) {
    return Error{"message of " + std::to_string(size) + " bytes exceeds the " +
                 std::to_string(limit) + "-byte limit"};
  }
  return std::nullopt;
}

Status DataChannel::send(Bytes data) {
  if (auto refused = refuse(data.size())) return *refused;
  return wire_->send(std::move(data));
}

Status DataChannel::send(const std::string& text) {
  if (auto refused = refuse(text.size())) return *refused;
  return wire_->send(text);
}

void DataChannel::close() {
  if (state_ == State::closed || state_ == State::closing) return;
  // From here sends are refused, and a channel closed while connecting never fires on_open.
  // on_close waits for handle_close.
  state_ = State::closing;
  wire_->close();
}

}  // namespace skiffly::rtc
