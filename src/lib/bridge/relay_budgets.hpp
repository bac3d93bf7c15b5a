// The one keeper of each relay sender's packet budget on the bridge's connections: the latest
// grant read from the server's PACKET_BUDGET frames, less the RELAY_DATA packets put on the
// connection for that session since. Every RELAY_DATA packet of ours, the page's and the
// host's own streams alike, is spent here, so no packet leaves beyond the budget whoever sends.
// Has its own lock, taken alone; it puts on a connection's command queue under it, so that a
// session's packets reach the queue in the order they were handed over.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "bridge/command_queue.hpp"
#include "bridge/ws_command.hpp"
#include "core/json.hpp"

namespace skiffly::bridge {

// One relay sender: the connection, its generation and the sending session's id.
struct RelayKey {
  std::string connection;
  std::uint64_t generation = 0;
  std::string session;

  friend bool operator<(const RelayKey& a, const RelayKey& b) {
    return std::tie(a.connection, a.generation, a.session) <
           std::tie(b.connection, b.generation, b.session);
  }
};

// What became of a packet handed to RelayBudgets::send.
enum class RelaySpend {
  sent,             // spent and put on the connection's queue
  waiting,          // held until a grant gives it budget
  peer_left,        // the server's budget is below 0: the other end left the relay
  connection_lost,  // the connection's reading ended, or its queue is gone
};

class RelayBudgets {
 public:
  // The final outcome of a packet that waited: never `waiting`.
  using Spent = std::function<void(RelaySpend)>;

  struct Handed {
    RelaySpend now;
    // Names a waiting packet for `withdraw`.
    std::uint64_t ticket = 0;
  };

  RelayBudgets() = default;
  RelayBudgets(const RelayBudgets&) = delete;
  RelayBudgets& operator=(const RelayBudgets&) = delete;
  // Packets still waiting hear `connection_lost`.
  ~RelayBudgets();

  // Spends one packet of the session's budget on `packet` (a RELAY_DATA frame) and puts it on
  // `sender`, now if the budget allows and nothing of the session waits, otherwise once grants
  // allow it; a session's packets go in the order handed over. A session that has had no
  // grant yet has no limit, as the server treats a sender it has not yet told. `spent` is
  // called only for a packet that waits, once, on the thread that decides it (a grant or the
  // connection's end are read on the connection's reader), never under the lock; a packet that
  // is not sent is dropped after it, so that its write notice says false.
  Handed send(const RelayKey& key, const CommandSender& sender, WsBinary packet, Spent spent);
  // Takes back a waiting packet, unsent and without a call of its `spent`. False when it is
  // no longer waiting.
  bool withdraw(std::uint64_t ticket);
  // Calls `ready` with `sent` once a packet of the session would be spent at once (budget left
  // and nothing of the session waiting, or no grant yet), or with why none will be: at once,
  // or on the thread that decides it, never under the lock. A sender that asks before it hands
  // a packet over keeps its packets out of the wait, where it could no longer take them back.
  void when_writable(const RelayKey& key, Spent ready);

  // A binary frame read on the connection, in the order read: a PACKET_BUDGET frame replaces
  // its session's budget (below 0 the relay is over); any other frame changes nothing.
  void take(std::string_view connection, std::uint64_t generation, const Bytes& frame);
  // The connection's reading has ended: the server forgets its relays, and so do we.
  void end(std::string_view connection, std::uint64_t generation);

  // What the session may still send; nothing before its first grant.
  std::optional<std::int64_t> left(const RelayKey& key);

 private:
  struct Waiting {
    std::uint64_t ticket;
    CommandSender sender;
    WsBinary packet;
    Spent spent;
  };
  struct Ledger {
    std::optional<std::int64_t> left;
    std::deque<Waiting> waiting;
    std::deque<Spent> asking;
  };
  // Outcomes decided under the lock, told after it.
  struct Told {
    Spent spent;
    RelaySpend outcome;
    std::optional<WsCommand> dropped;
  };
  using Tell = std::deque<Told>;

  // Puts waiting packets while the budget allows, then answers those asking if it still does.
  static void release(Ledger& ledger, Tell& tell);
  static bool writable(const Ledger& ledger);
  static void refuse_all(Ledger& ledger, RelaySpend outcome, Tell& tell);
  static void tell_all(Tell& tell);

  std::mutex lock_;
  std::uint64_t next_ticket_ = 1;
  std::map<RelayKey, Ledger, std::less<>> ledgers_;
};

}  // namespace skiffly::bridge
