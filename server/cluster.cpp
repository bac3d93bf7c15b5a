/*
 * Links one server instance to the others over NATS, so that clients on different instances can
 * signal and relay to each other. An instance subscribes to the subject of an id it claims; what
 * is sent there carries its kind and its origin in the reply subject. Relay packets going out are
 * kept in remote_flows_ with their charges until the other side reports their fate or sweep gives
 * them up. Claims are settled on the strand, packets and signals on the NATS delivery thread, and
 * flows_mutex_ guards the flows and heartbeat times that both reach. connect comes first, stop
 * last.
 */
#include "cluster.hpp"

#include <nats/nats.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <cstdlib>

#include "cluster_subjects.hpp"
#include "core/log.hpp"
#include "core/relay_packet_layout.hpp"
#include "ids.hpp"
#include "relay_flow.hpp"

namespace skiffly::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using clock = std::chrono::steady_clock;

namespace {

// The body that refuses a claim. Consent has no message: an id counts as free when nobody answers
// within claim_wait.
constexpr std::string_view kHeld = "held";
// The body of a "left" message whose two ids were the ends of one relay.
constexpr std::string_view kRelayEnd = "relay";

std::string status_text(natsStatus status) {
  return natsStatus_GetText(status);
}

// A fate report: 'd' (written) or 'x' (dropped), the sender id, the reporting instance.
std::string fate_report(bool delivered, std::string_view sender, std::string_view instance) {
  // The fields have no separators: handle_fate cuts them by position, the id at offset 1 and the
  // instance at 1 + kIdLength, and takes no total length other than 1 + kIdLength + 16.
  std::string report(1, delivered ? 'd' : 'x');
  report += sender;
  report += instance;
  return report;
}

}  // namespace

cluster::cluster(asio::io_context& ioc, std::weak_ptr<cluster_inbox> inbox,
                 cluster_settings settings)
    : strand_(asio::make_strand(ioc)),
      inbox_(std::move(inbox)),
      settings_(std::move(settings)),
      instance_(random_instance()),
      fate_subject_(fate_subject(instance_)),
      heartbeat_timer_(strand_) {}

Result<std::shared_ptr<cluster>> cluster::connect(asio::io_context& ioc,
                                                  std::weak_ptr<cluster_inbox> inbox,
                                                  std::size_t largest, cluster_settings settings) {
  std::shared_ptr<cluster> self(new cluster(ioc, std::move(inbox), std::move(settings)));
  // What the NATS callbacks get as closure instead of the bare object: from() turns it into an
  // owner or null, so a callback that comes after the cluster is gone touches nothing.
  self->anchor_ = new std::weak_ptr<cluster>(self);
  natsOptions* options = nullptr;
  natsStatus status = natsOptions_Create(&options);
  const std::string name = "skiffly-server " + self->instance_;
  if (status == NATS_OK) status = natsOptions_SetURL(options, self->settings_.url.c_str());
  if (status == NATS_OK) status = natsOptions_SetName(options, name.c_str());
  // One delivery thread for every subscription, rather than a thread per subscribed id.
  if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
  // The connection does not get back what it publishes itself, so an instance does not hear its
  // own claims.
  if (status == NATS_OK) status = natsOptions_SetNoEcho(options, true);
  // Each message goes out as it is published: a signalling message waits for no flusher, and
  // relay packets are large enough to fill a write of their own. The write buffer keeps the
  // library's small default: a message larger than what is left of it goes to the socket
  // straight from the caller's bytes, where a buffer that could hold a relay packet would
  // take a copy of each (the sending instance's CPU time in a relay fell by about 18% without it).
  if (status == NATS_OK) status = natsOptions_SetSendAsap(options, true);
  if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, true);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
  if (status == NATS_OK) {
    status = natsOptions_SetDisconnectedCB(options, &cluster::on_link_lost, self->anchor_);
  }
  if (status == NATS_OK) {
    // The same handler as for a lost link. A close made by stop() passes through it with no
    // effect, since stopped_ is set by then.
    status = natsOptions_SetClosedCB(options, &cluster::on_link_lost, self->anchor_);
  }
  if (status == NATS_OK) {
    status = natsOptions_SetReconnectedCB(options, &cluster::on_link_back, self->anchor_);
  }
  if (status == NATS_OK) status = natsConnection_Connect(&self->connection_, options);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    return Error{"--cluster " + self->settings_.url + ": " + status_text(status)};
  }
  const auto max_payload = natsConnection_GetMaxPayload(self->connection_);
  // A negative size is tested first, since cast to size_t it would look huge. With a limit of
  // 1048576 and largest at 2097152 the start fails here, rather than at the first large packet.
  if (max_payload < 0 || static_cast<std::size_t>(max_payload) < largest) {
    self->stop();
    return Error{"--cluster " + self->settings_.url +
                 ": the NATS server takes messages of at most " + std::to_string(max_payload) +
                 " bytes, less than --binary-max (" + std::to_string(largest) +
                 "); raise its max_payload"};
  }
  status = natsConnection_Subscribe(&self->node_subscription_, self->connection_,
                                    (node_subject(self->instance_) + ".>").c_str(),
                                    &cluster::on_node_message, self->anchor_);
  if (status == NATS_OK) {
    status = natsConnection_Subscribe(&self->alive_subscription_, self->connection_,
                                      std::string(kAliveSubject).c_str(), &cluster::on_alive,
                                      self->anchor_);
  }
  // A round trip to the server, so both subscriptions are in place there before connect returns
  // and a claim can be answered. Waits 5 seconds at most.
  if (status == NATS_OK) status = natsConnection_FlushTimeout(self->connection_, 5000);
  if (status != NATS_OK) {
    self->stop();
    return Error{"--cluster " + self->settings_.url + ": " + status_text(status)};
  }
  // The first beat runs on the strand. From then on the pending heartbeat holds a shared pointer,
  // so letting go of the returned one does not end the cluster; stop() does.
  asio::post(self->strand_, [self] { self->beat(); });
  return self;
}

cluster::~cluster() {
  try {
    stop();
  } catch (const std::exception& e) {
    log::warn(std::string("[cluster] closing the link: ") + e.what());
  }
}

void cluster::stop() {
  // The first call does the work; later ones, the destructor's among them, return at once.
  if (stopped_.exchange(true)) return;
  heartbeat_timer_.cancel();
  if (connection_ != nullptr) natsConnection_Close(connection_);
  for (auto& [id, subscription] : subscriptions_) natsSubscription_Destroy(subscription);
  subscriptions_.clear();
  natsSubscription_Destroy(node_subscription_);
  natsSubscription_Destroy(alive_subscription_);
  node_subscription_ = alive_subscription_ = nullptr;
  natsConnection_Destroy(connection_);
  connection_ = nullptr;
  // The anchor stays: a callback already under way may still read it; it is a weak pointer
  // to nothing now, and one per cluster the process ever made.
}

std::shared_ptr<cluster> cluster::from(void* closure) {
  return static_cast<std::weak_ptr<cluster>*>(closure)->lock();
}

// Takes over the message: it is destroyed with the last copy of owner. data points into it, so it
// is good only while an owner is held.
cluster::incoming cluster::take(natsMsg* msg) {
  incoming in;
  in.subject = natsMsg_GetSubject(msg);
  if (const char* reply = natsMsg_GetReply(msg)) in.reply = reply;
  in.data = {natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))};
  // A relay packet goes to its recipient's queue as the client received it, without a copy.
  in.owner = std::shared_ptr<const void>(
      msg, [](const void* m) { natsMsg_Destroy(static_cast<natsMsg*>(const_cast<void*>(m))); });
  return in;
}

// Relay packets, their fates and signalling messages are handled on the NATS client's delivery
// thread, in the order they came: each hop to another thread was one more wait for a core on a
// busy machine, in the path that renews a sender's budget. Only claims go to the strand.
void cluster::on_id_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto self = from(closure);
  // Taken before the null test, as the callback must free the message even when no cluster is
  // left; in does so on return.
  auto in = take(msg);
  if (!self) return;
  self->handle_id_message(in);
}

void cluster::on_node_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto self = from(closure);
  auto in = take(msg);
  if (!self) return;
  if (in.subject == self->fate_subject_) return self->handle_fate(in.data);
  asio::post(self->strand_, [self, in = std::move(in)] { self->handle_node_message(in); });
}

void cluster::on_alive(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto self = from(closure);
  auto in = take(msg);
  if (!self) return;
  const std::string name(in.data);
  if (name == self->instance_) return;
  std::lock_guard lock(self->flows_mutex_);
  self->last_heard_[name] = clock::now();
}

void cluster::on_link_lost(natsConnection*, void* closure) {
  auto self = from(closure);
  if (!self || self->stopped_) return;
  // Claims are refused from here. Ids already held cannot be defended either, as another
  // instance's claim would go unheard, so the connections that hold them are closed.
  self->link_up_ = false;
  asio::post(self->strand_, [self] { self->close_holders("the link to the cluster was lost"); });
}

void cluster::on_link_back(natsConnection*, void* closure) {
  auto self = from(closure);
  if (!self) return;
  log::info("[cluster] the link to the cluster is back");
  // The NATS client restores the subscriptions itself; this only lets claims through again.
  self->link_up_ = true;
}

void cluster::close_holders(const std::string& why) {
  log::warn("[cluster] " + why + ": closing the connections that hold ids");
  if (const auto inbox = inbox_.lock()) inbox->drop_holders(why);
}

void cluster::publish(const std::string& subject, const std::string& reply, const void* data,
                      std::size_t size) {
  if (stopped_ || connection_ == nullptr) return;
  // A reply subject only where there is one: the library takes none as an error.
  const natsStatus status =
      reply.empty()
          ? natsConnection_Publish(connection_, subject.c_str(), data, static_cast<int>(size))
          : natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), data,
                                          static_cast<int>(size));
  if (status != NATS_OK) {
    publish_errors_.warn("[cluster] publishing to " + subject + ": " + status_text(status));
  }
}

// ---- ids and claims ----------------------------------------------------------------------

void cluster::subscribe(const std::string& id) {
  // Runs on the strand. An id already subscribed keeps its subscription, so a repeated claim does
  // not bring each message in twice.
  if (subscriptions_.contains(id) || stopped_) return;
  natsSubscription* subscription = nullptr;
  natsStatus status = natsConnection_Subscribe(&subscription, connection_, id_subject(id).c_str(),
                                               &cluster::on_id_message, anchor_);
  // The relay budget bounds what waits here; the library's own bound would drop packets.
  if (status == NATS_OK) status = natsSubscription_SetPendingLimits(subscription, -1, -1);
  if (status != NATS_OK) {
    log::warn("[cluster] subscribing for an id: " + status_text(status));
    natsSubscription_Destroy(subscription);
    return;
  }
  subscriptions_.emplace(id, subscription);
  ++subscription_count_;
}

void cluster::claim(const std::string& id, std::function<void(std::string)> done) {
  // done gets an empty string when the id is granted, else the reason. Here it runs on the
  // caller's thread, further down on the strand.
  if (stopped_) return done("the server is stopping");
  asio::post(strand_, [self = shared_from_this(), id, done = std::move(done)]() mutable {
    if (!self->link_up_ || self->stopped_) return done("the link to the cluster is down");
    // Subscribed first: an instance claiming the same id meanwhile hears of this claim.
    self->subscribe(id);
    // Goes out with the claim and comes back in the answer, so a late answer to an earlier claim
    // for the same id cannot refuse this one.
    const std::uint64_t number = ++self->claim_count_;
    auto timer = std::make_unique<asio::steady_timer>(self->strand_, self->settings_.claim_wait);
    timer->async_wait([self, number](beast::error_code ec) {
      // Silence for the whole wait grants the id. A cancelled timer brings an error and does
      // nothing here, as the claim is settled by then.
      if (!ec) self->finish_claim(number, "");
    });
    self->claims_.emplace(number, claim_state{id, std::move(done), std::move(timer)});
    self->claims_by_id_[id] = number;
    self->publish(id_subject(id),
                  reply_subject({cluster_kind::claim, self->instance_, std::to_string(number)}),
                  nullptr, 0);
  });
}

void cluster::finish_claim(std::uint64_t number, std::string refusal) {
  const auto it = claims_.find(number);
  // An answer and the timer may both get here; the second finds no claim, so done is called once.
  if (it == claims_.end()) return;
  auto claim = std::move(it->second);
  claims_.erase(it);
  // The entry may belong to a newer claim for the same id: if claim 5 has replaced claim 4,
  // finishing 4 leaves it alone.
  if (const auto by_id = claims_by_id_.find(claim.id);
      by_id != claims_by_id_.end() && by_id->second == number) {
    claims_by_id_.erase(by_id);
  }
  claim.timer->cancel();
  claim.done(std::move(refusal));
}

void cluster::handle_claim(const std::string& id, const std::string& origin,
                           const std::string& number) {
  const auto inbox = inbox_.lock();
  if (!inbox) return;
  const auto mine = claims_by_id_.find(id);
  // Two claims at once: the smaller instance name wins, on both sides.
  const bool held = mine != claims_by_id_.end() ? instance_ < origin : inbox->holds_id(id);
  // With no answer the claimant gets the id. When "3a" and "b7" claim together, "3a" finds "3a" <
  // "b7" and answers held, while "b7" finds the reverse and stays silent, so "3a" wins.
  if (!held) return;
  const std::uint64_t n = std::strtoull(number.c_str(), nullptr, 10);
  publish(claim_answer_subject(origin, n), "", kHeld.data(), kHeld.size());
}

void cluster::forget(std::string id) {
  if (stopped_) return;
  // On the strand, so that no claim can subscribe between the tests and the removal.
  asio::post(strand_, [self = shared_from_this(), id = std::move(id)] {
    const auto it = self->subscriptions_.find(id);
    if (it == self->subscriptions_.end()) return;
    // Logged in again since, on this instance: the subscription stays.
    const auto inbox = self->inbox_.lock();
    if (self->claims_by_id_.contains(id) || (inbox && inbox->holds_id(id))) return;
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    self->subscriptions_.erase(it);
    --self->subscription_count_;
  });
}

// ---- what comes in ------------------------------------------------------------------------

void cluster::handle_id_message(const incoming& message) {
  // The subject names the id written to; the reply subject carries the kind, the sending instance
  // and a detail whose meaning depends on the kind: a claim number, a peer or the id that left.
  const auto id = id_of_subject(message.subject);
  const auto reply = parse_reply(message.reply);
  if (!id || !reply || reply->instance == instance_) return;
  switch (reply->kind) {
    case cluster_kind::signal:
      if (const auto inbox = inbox_.lock()) {
        inbox->signal_from(*id, reply->instance, reply->detail, message.data);
      }
      return;
    case cluster_kind::relay:
      return handle_relay(*id, reply->instance, reply->detail, message);
    case cluster_kind::claim:
      asio::post(strand_, [self = shared_from_this(), id = *id, reply = *reply] {
        self->handle_claim(id, reply.instance, reply.detail);
      });
      return;
    case cluster_kind::left:
      if (const auto inbox = inbox_.lock()) {
        inbox->left(reply->detail, *id, message.data == kRelayEnd);
      }
      return;
  }
}

void cluster::handle_relay(const std::string& recipient_id, const std::string& origin,
                           const std::string& sender_peer, const incoming& packet) {
  const auto inbox = inbox_.lock();
  const std::string_view bytes = packet.data;
  if (!inbox || bytes.size() < kRelayHeaderBytes) return;
  const std::string sender_id(relay_sender_id(bytes));
  // The ticket may outlast this call; a weak pointer keeps it from holding the cluster alive.
  std::weak_ptr<cluster> weak = weak_from_this();
  // Its fate goes back to the sender's instance, which renews the sender's budget from it.
  auto ticket = std::make_unique<relay_ticket>([weak, sender_id, origin](bool delivered) {
    const auto self = weak.lock();
    if (!self) return;
    const std::string report = fate_report(delivered, sender_id, self->instance_);
    self->publish(fate_subject(origin), "", report.data(), report.size());
  });
  if (relay_recipient_id(bytes) != recipient_id) return;
  // The recipient's queue writes the packet as the client received it, without a copy.
  inbox->relay_from(recipient_id, sender_id, sender_peer, relay_bytes{packet.owner, bytes},
                    std::move(ticket));
}

void cluster::handle_node_message(const incoming& message) {
  const std::string_view subject = message.subject;
  const std::string_view data = message.data;
  const std::string node = node_subject(instance_);
  // The claim number is what follows this prefix: a subject ending in ".c.17" answers claim 17.
  const std::string answers = node + ".c.";
  if (subject.starts_with(answers) && data == kHeld) {
    const std::uint64_t number =
        std::strtoull(std::string(subject.substr(answers.size())).c_str(), nullptr, 10);
    const auto it = claims_.find(number);
    if (it == claims_.end()) return;
    finish_claim(number, "id " + it->second.id + " is held by another connection");
  }
}

void cluster::handle_fate(std::string_view report) {
  if (report.size() != 1 + kIdLength + 16) return;
  const bool delivered = report[0] == 'd';
  const std::string sender_id(report.substr(1, kIdLength));
  std::shared_ptr<relay_flow> flow;
  {
    std::lock_guard lock(flows_mutex_);
    const auto it = remote_flows_.find(sender_id);
    // The report names the sender, not the packet, so the oldest one is settled. A flow already
    // swept has no entry, and its late reports must not release it a second time.
    if (it == remote_flows_.end() || it->second.packets.empty()) return;
    // The first report shows which instance serves the recipient; from then on sweep goes by that
    // instance's heartbeat rather than by the packets' age.
    it->second.peer = std::string(report.substr(1 + kIdLength));
    last_heard_[it->second.peer] = clock::now();
    flow = it->second.flow;
    it->second.packets.pop_front();  // its charges go with it
    if (it->second.packets.empty()) remote_flows_.erase(it);
  }
  flow->release(delivered);
}

// ---- what goes out ------------------------------------------------------------------------

void cluster::send_signal(const std::string& recipient, const std::string& sender_peer,
                          const std::string& text) {
  publish(id_subject(recipient), reply_subject({cluster_kind::signal, instance_, sender_peer}),
          text.data(), text.size());
}

void cluster::send_relay(const std::string& recipient, const std::string& sender_peer,
                         std::string_view packet, const std::shared_ptr<relay_flow>& flow,
                         std::vector<gate_charge> charges) {
  {
    // Recorded before it is published: the fate can arrive on the delivery thread before publish
    // returns, and with no entry to match it would be ignored.
    std::lock_guard lock(flows_mutex_);
    auto& sent = remote_flows_[flow->sender_id()];
    sent.flow = flow;
    sent.packets.push_back({std::move(charges), clock::now()});
  }
  publish(id_subject(recipient), reply_subject({cluster_kind::relay, instance_, sender_peer}),
          packet.data(), packet.size());
}

void cluster::send_left(const std::string& gone, const std::string& peer, bool relay) {
  // Addressed to the peer that stays; the id that left travels as the detail, and the body says
  // whether the two shared a relay.
  publish(id_subject(peer), reply_subject({cluster_kind::left, instance_, gone}),
          relay ? kRelayEnd.data() : nullptr, relay ? kRelayEnd.size() : 0);
}

// ---- liveness -----------------------------------------------------------------------------

void cluster::beat() {
  if (stopped_) return;
  publish(std::string(kAliveSubject), "", instance_.data(), instance_.size());
  sweep();
  heartbeat_timer_.expires_after(settings_.heartbeat);
  heartbeat_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->beat();
  });
}

void cluster::sweep() {
  const auto now = clock::now();
  // Gathered under the lock and acted on after it, so that release and the inbox are free to call
  // back into this class.
  std::vector<std::pair<std::shared_ptr<relay_flow>, std::size_t>> dropped;
  std::vector<std::string> gone_instances;
  {
    std::lock_guard lock(flows_mutex_);
    // Must come before the flows are looked at, since they count a peer missing from last_heard_
    // as gone. Removing the name here also means its loss is announced once.
    std::erase_if(last_heard_, [&](const auto& heard) {
      if (now - heard.second <= settings_.dead_after) return false;
      gone_instances.push_back(heard.first);
      return true;
    });
    for (auto it = remote_flows_.begin(); it != remote_flows_.end();) {
      auto& sent = it->second;
      // A flow with a known peer goes with that peer. One that has had no report yet goes once its
      // oldest packet has waited longer than unanswered_after. front() is valid, since handle_fate
      // erases a flow left without packets.
      const bool gone = !sent.peer.empty()
                            ? !last_heard_.contains(sent.peer)
                            : now - sent.packets.front().at > settings_.unanswered_after;
      if (!gone) {
        ++it;
        continue;
      }
      dropped.emplace_back(sent.flow, sent.packets.size());
      it = remote_flows_.erase(it);  // the charges go here
    }
  }
  for (const auto& [flow, count] : dropped) {
    log::info("[cluster] dropped " + std::to_string(count) + " relay packets of " +
              flow->sender_id() + " sent to an instance that is gone");
    // One release for each unreported packet, as if its fate had come back as dropped: 3 packets,
    // 3 calls.
    for (std::size_t i = 0; i < count; ++i) flow->release(false);
  }
  const auto inbox = inbox_.lock();
  for (const auto& name : gone_instances) {
    log::info("[cluster] instance " + name + " was not heard from in " +
              std::to_string(settings_.dead_after.count()) + " ms: it is gone");
    if (inbox) inbox->instance_gone(name);
  }
}

std::size_t cluster::unreported_packets() const {
  std::lock_guard lock(flows_mutex_);
  std::size_t count = 0;
  for (const auto& [id, sent] : remote_flows_) count += sent.packets.size();
  return count;
}

std::size_t cluster::subscriptions() const {
  return subscription_count_;
}

}  // namespace skiffly::server
