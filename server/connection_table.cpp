/*
 * Counts open connections in total and per address key, and meters each key's calls with an
 * allowance that refills continuously. admit takes a place and returns it as a connection_slot;
 * the slot's destruction or replacement gives it back through release. One mutex guards the
 * entries and the total, and refill and sweep expect the caller to hold it.
 */
#include "connection_table.hpp"

#include <algorithm>
#include <cstdio>

namespace skiffly::server {

connection_slot& connection_slot::operator=(connection_slot&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back before the new one is taken over. The moved-from slot is
    // left with a null table_, so its destructor releases nothing and each place is returned once.
    if (table_) table_->release(address_);
    table_ = std::move(other.table_);
    address_ = std::move(other.address_);
  }
  return *this;
}

connection_slot::~connection_slot() {
  if (table_) table_->release(address_);
}

bool connection_slot::take_call() {
  return table_ && table_->take_call(address_);
}

connection_table::connection_table(std::size_t max_total, std::size_t max_per_address,
                                   std::size_t calls_per_minute)
    : max_total_(max_total),
      max_per_address_(max_per_address),
      calls_per_minute_(calls_per_minute) {}

std::string connection_table::key_of(const boost::asio::ip::address& address) {
  // Mapped addresses must be handled first: their leading 64 bits are all zero, so the IPv6 branch
  // would count every IPv4 client under one key.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  if (address.is_v4()) return address.to_string();
  const auto bytes = address.to_v6().to_bytes();
  char text[48];
  std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return text;
}

Result<connection_slot> connection_table::admit(const boost::asio::ip::address& address) {
  std::string key = key_of(address);
  std::lock_guard lock(mutex_);
  if (total_ >= max_total_) {
    return Error{"too many connections (at most " + std::to_string(max_total_) + ")"};
  }
  const auto now = clock::now();
  // Sweeping waits until a new key meets a table of twice max_total_ entries, so most admissions
  // skip the full scan. It runs before try_emplace because a fresh entry, still without
  // connections, could itself be swept.
  if (!entries_.contains(key) && entries_.size() >= 2 * max_total_) sweep(now);
  auto [it, fresh] = entries_.try_emplace(key);
  if (fresh) {
    it->second.calls = static_cast<double>(calls_per_minute_);
    it->second.refilled = now;
  }
  if (it->second.connections >= max_per_address_) {
    return Error{"too many connections from " + key + " (at most " +
                 std::to_string(max_per_address_) + ")"};
  }
  ++it->second.connections;
  ++total_;
  // The slot shares ownership of the table, so the table outlives its slots; it must itself be
  // held by a shared_ptr.
  return connection_slot(shared_from_this(), std::move(key));
}

std::size_t connection_table::count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void connection_table::refill(entry& e, clock::time_point now) const {
  const double minutes = std::chrono::duration<double>(now - e.refilled).count() / 60.0;
  const double full = static_cast<double>(calls_per_minute_);
  // At 30 calls per minute, 10 seconds add 5 calls. Fractions are kept, so frequent refills lose
  // nothing, and the cap stops a long idle time from saving up more than one minute's worth.
  e.calls = std::min(full, e.calls + minutes * full);
  e.refilled = now;
}

void connection_table::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  --total_;
  if (--it->second.connections > 0) return;
  // An address keeps its spent calls until they are refilled: reconnecting renews nothing.
  refill(it->second, clock::now());
  // A full allowance equals what a fresh entry gets, so erasing it forgets nothing. Otherwise the
  // entry stays, without connections, for a later admit, release or sweep.
  if (it->second.calls >= static_cast<double>(calls_per_minute_)) entries_.erase(it);
}

bool connection_table::take_call(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  refill(it->second, clock::now());
  if (it->second.calls < 1) return false;
  it->second.calls -= 1;
  return true;
}

void connection_table::sweep(clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Entries with open connections are kept whatever their calls, since their slots still need
    // them for release and take_call.
    if (it->second.connections == 0) refill(it->second, now);
    const bool idle =
        it->second.connections == 0 && it->second.calls >= static_cast<double>(calls_per_minute_);
    it = idle ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace skiffly::server
