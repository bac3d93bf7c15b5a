/*
 * Keeps count, for each session on each connection generation, of the relay packets that may still
 * be sent, and holds back those beyond it. Grants read from incoming frames set the count, and
 * each queued packet lowers it by one. Before a session's first grant there is no ledger, and its
 * packets pass uncounted. A negative grant means the other end has left. Callbacks and dropped
 * packets are gathered under the lock and dealt with after it is released, since they may call
 * back into this class.
 */
#include "bridge/relay_budgets.hpp"

#include <algorithm>
#include <utility>

#include "bridge/relay_grant.hpp"

namespace skiffly::bridge {

// Answers everyone still waiting. It takes no lock, so no other call may be running by now.
RelayBudgets::~RelayBudgets() {
  Tell tell;
  for (auto& [key, ledger] : ledgers_) refuse_all(ledger, RelaySpend::connection_lost, tell);
  tell_all(tell);
}

RelayBudgets::Handed RelayBudgets::send(const RelayKey& key, const CommandSender& sender,
                                        WsBinary packet, Spent spent) {
  std::optional<WsCommand> refused;
  {
    std::lock_guard guard(lock_);
    auto found = ledgers_.find(key);
    if (found != ledgers_.end()) {
      Ledger& ledger = found->second;
      if (ledger.left && *ledger.left < 0) return {RelaySpend::peer_left};
      // Also true when earlier packets are waiting, so a new one joins the back instead of
      // overtaking them.
      if (!writable(ledger)) {
        const std::uint64_t ticket = next_ticket_++;
        ledger.waiting.push_back(Waiting{ticket, sender, std::move(packet), std::move(spent)});
        return {RelaySpend::waiting, ticket};
      }
      // Queued under the lock, so packets of one session enter the queue in the order they were
      // accepted. Only a packet the queue took is charged.
      refused = sender.put(std::move(packet));
      if (!refused && ledger.left) --*ledger.left;
    } else {
      refused = sender.put(std::move(packet));
    }
  }
  // Dropped here, outside the lock: its write notice may call back into us.
  return {refused ? RelaySpend::connection_lost : RelaySpend::sent};
}

bool RelayBudgets::withdraw(std::uint64_t ticket) {
  // Outlives the lock, because destroying the packet can trigger its write notice.
  std::optional<WsBinary> taken;
  Tell tell;
  {
    std::lock_guard guard(lock_);
    for (auto& [key, ledger] : ledgers_) {
      auto found = std::ranges::find(ledger.waiting, ticket, &Waiting::ticket);
      if (found == ledger.waiting.end()) continue;
      taken.emplace(std::move(found->packet));
      ledger.waiting.erase(found);
      release(ledger, tell);
      break;
    }
  }
  tell_all(tell);
  // False when the ticket is no longer waiting, for instance because its packet was sent or
  // refused. The callback of a withdrawn packet is not called.
  return taken.has_value();
}

void RelayBudgets::when_writable(const RelayKey& key, Spent ready) {
  RelaySpend now = RelaySpend::sent;
  {
    std::lock_guard guard(lock_);
    auto found = ledgers_.find(key);
    if (found != ledgers_.end()) {
      Ledger& ledger = found->second;
      if (ledger.left && *ledger.left < 0) {
        now = RelaySpend::peer_left;
      } else if (!writable(ledger)) {
        ledger.asking.push_back(std::move(ready));
        return;
      }
    }
  }
  // Called outside the lock. A session without a ledger is answered at once with `sent`, which
  // here means only that a packet could go.
  ready(now);
}

void RelayBudgets::take(std::string_view connection, std::uint64_t generation, const Bytes& frame) {
  std::optional<RelayGrant> grant = read_relay_grant(frame);
  if (!grant) return;
  Tell tell;
  {
    std::lock_guard guard(lock_);
    Ledger& ledger = ledgers_[RelayKey{std::string(connection), generation, grant->session}];
    // A grant replaces the count and does not add to it. With three packets waiting, a grant of 5
    // sends all three and leaves 2.
    ledger.left = grant->budget;
    if (grant->budget < 0) {
      refuse_all(ledger, RelaySpend::peer_left, tell);
    } else {
      release(ledger, tell);
    }
  }
  tell_all(tell);
}

void RelayBudgets::end(std::string_view connection, std::uint64_t generation) {
  Tell tell;
  {
    std::lock_guard guard(lock_);
    // One connection can carry several sessions, so the whole map is searched. Other generations
    // under the same id are kept.
    for (auto it = ledgers_.begin(); it != ledgers_.end();) {
      if (it->first.connection == connection && it->first.generation == generation) {
        refuse_all(it->second, RelaySpend::connection_lost, tell);
        it = ledgers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  tell_all(tell);
}

std::optional<std::int64_t> RelayBudgets::left(const RelayKey& key) {
  std::lock_guard guard(lock_);
  auto found = ledgers_.find(key);
  // No ledger means that no grant has arrived for this key, which differs from a budget of 0.
  if (found == ledgers_.end()) return std::nullopt;
  return found->second.left;
}

void RelayBudgets::release(Ledger& ledger, Tell& tell) {
  // Sends from the front while budget lasts: with a count of 2 and three waiting, two go and the
  // third stays.
  while (!ledger.waiting.empty() && ledger.left && *ledger.left > 0) {
    Waiting next = std::move(ledger.waiting.front());
    ledger.waiting.pop_front();
    std::optional<WsCommand> refused = next.sender.put(std::move(next.packet));
    if (refused) {
      // The queue is gone, and with it every later packet's way out.
      tell.push_back(Told{std::move(next.spent), RelaySpend::connection_lost, std::move(refused)});
      refuse_all(ledger, RelaySpend::connection_lost, tell);
      return;
    }
    --*ledger.left;
    tell.push_back(Told{std::move(next.spent), RelaySpend::sent, std::nullopt});
  }
  // Questions are answered only once no packet waits and budget remains. All of them are told
  // together, even if the count is 1, as an answer reserves nothing.
  if (!writable(ledger)) return;
  for (Spent& ready : ledger.asking) tell.push_back(Told{std::move(ready), RelaySpend::sent, {}});
  ledger.asking.clear();
}

bool RelayBudgets::writable(const Ledger& ledger) {
  // A count that is not set means no limit.
  return ledger.waiting.empty() && (!ledger.left || *ledger.left > 0);
}

void RelayBudgets::refuse_all(Ledger& ledger, RelaySpend outcome, Tell& tell) {
  for (Waiting& waiting : ledger.waiting) {
    // The packet moves into the list with its callback, so that it is destroyed only in tell_all,
    // outside the lock.
    tell.push_back(Told{std::move(waiting.spent), outcome, WsCommand(std::move(waiting.packet))});
  }
  ledger.waiting.clear();
  for (Spent& ready : ledger.asking) tell.push_back(Told{std::move(ready), outcome, {}});
  ledger.asking.clear();
}

void RelayBudgets::tell_all(Tell& tell) {
  for (Told& told : tell) {
    if (told.spent) told.spent(told.outcome);
    // Its write notice says false only now, after its outcome.
    told.dropped.reset();
  }
}

}  // namespace skiffly::bridge
