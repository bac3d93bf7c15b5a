// The open connections by client address: the caps on connections in total and per address,
// and each address's allowance of calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"

namespace skiffly::server {

class connection_table;

// One connection's place in the table, given back when the connection ends.
class connection_slot {
 public:
  connection_slot() = default;
  connection_slot(std::shared_ptr<connection_table> table, std::string address)
      : table_(std::move(table)), address_(std::move(address)) {}
  connection_slot(connection_slot&& other) noexcept = default;
  connection_slot& operator=(connection_slot&& other) noexcept;
  connection_slot(const connection_slot&) = delete;
  connection_slot& operator=(const connection_slot&) = delete;
  ~connection_slot();

  // The address the caps count it under (an IPv4 address or an IPv6 /64).
  const std::string& address() const { return address_; }
  // Spends one of the address's calls; false when none is left this minute.
  bool take_call();

 private:
  std::shared_ptr<connection_table> table_;
  std::string address_;
};

class connection_table : public std::enable_shared_from_this<connection_table> {
 public:
  using clock = std::chrono::steady_clock;

  connection_table(std::size_t max_total, std::size_t max_per_address,
                   std::size_t calls_per_minute);

  // A slot for a new connection from `address`, or why it is refused.
  Result<connection_slot> admit(const boost::asio::ip::address& address);
  std::size_t count() const;

  // The key the caps count `address` under: IPv4 as it is (also when mapped into IPv6), IPv6
  // by its /64, which is what one client is usually given.
  static std::string key_of(const boost::asio::ip::address& address);

 private:
  friend class connection_slot;
  struct entry {
    std::size_t connections = 0;
    double calls = 0;  // calls left; refilled over time up to calls_per_minute_
    clock::time_point refilled;
  };

  void release(const std::string& key);
  bool take_call(const std::string& key);
  void refill(entry& e, clock::time_point now) const;
  void sweep(clock::time_point now);

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const std::size_t calls_per_minute_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace skiffly::server
