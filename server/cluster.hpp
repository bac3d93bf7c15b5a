// This instance's link to the other instances of a cluster, over a NATS server. It carries
// messages; what arrives goes to the link's inbox (the router), which decides where it goes.
//
// Each instance subscribes to the subject of every id logged in on it. A message for an id
// not held here goes to that id's subject, and whichever instance holds it routes it under
// the same rules as a message from one of its own connections (it also knows the sender's
// relay peer, carried along). A login claims its id cluster-wide first: the instance holding
// it answers, and with no answer within the claim wait the id is this instance's; of two
// instances claiming at once the one with the smaller name wins.
//
// Relay packets sent to another instance keep their memory charges here until that instance
// reports each one written to its recipient or dropped; the sender's budget is renewed from
// those reports, as from local writes. An instance whose heartbeats stop is gone: what was
// sent to it is dropped here, and the inbox is told. When the link to the NATS server is lost,
// every connection holding an id here is closed (its clients reconnect); the NATS client
// reconnects by itself.
//
// The NATS client calls back on its own threads: claims and their answers are handed to this
// link's strand on the server's io_context; the rest goes to the inbox where it arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "cluster_inbox.hpp"
#include "cluster_settings.hpp"
#include "core/result.hpp"
#include "memory_gate.hpp"
#include "rate_limited_log.hpp"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace skiffly::server {

class relay_flow;

class cluster : public std::enable_shared_from_this<cluster> {
 public:
  // Connects to the NATS server and starts the heartbeat; the error names the server, or says
  // that it takes messages smaller than `largest` bytes.
  static Result<std::shared_ptr<cluster>> connect(boost::asio::io_context& ioc,
                                                  std::weak_ptr<cluster_inbox> inbox,
                                                  std::size_t largest, cluster_settings settings);
  ~cluster();
  cluster(const cluster&) = delete;
  cluster& operator=(const cluster&) = delete;

  const std::string& instance() const { return instance_; }
  // Closes the NATS connection; nothing more comes from or goes to the cluster.
  void stop();

  // Claims `id`, just logged in here, cluster-wide. `done` gets an empty text when the id is
  // this instance's, else the login's refusal.
  void claim(const std::string& id, std::function<void(std::string)> done);
  // `id` is no longer logged in here.
  void forget(std::string id);
  // Thread-safe. A signalling message (its JSON text as the sender wrote it) for `recipient`.
  void send_signal(const std::string& recipient, const std::string& sender_peer,
                   const std::string& text);
  // Thread-safe. A relay packet (type byte already RELAY_DATA_IN) for `recipient`, sent before
  // this returns; its charges and its place in `flow` are held until the recipient's instance
  // reports it.
  void send_relay(const std::string& recipient, const std::string& sender_peer,
                  std::string_view packet, const std::shared_ptr<relay_flow>& flow,
                  std::vector<gate_charge> charges);
  // Thread-safe. `gone` left this instance; its calls with `peer` (held elsewhere) end, and
  // when the two were the ends of one relay (`relay`), `peer`'s client is told.
  void send_left(const std::string& gone, const std::string& peer, bool relay);

  // Relay packets sent to other instances and not yet reported.
  std::size_t unreported_packets() const;
  // Ids this instance is subscribed to.
  std::size_t subscriptions() const;

 private:
  struct claim_state {
    std::string id;
    std::function<void(std::string)> done;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  struct sent_packet {
    std::vector<gate_charge> charges;
    std::chrono::steady_clock::time_point at;
  };
  struct remote_flow {
    std::shared_ptr<relay_flow> flow;
    std::deque<sent_packet> packets;
    std::string peer;  // the instance that reported on it last
  };
  // A message from the NATS client, its bytes kept where the client put them.
  struct incoming {
    std::string subject;
    std::string reply;
    std::shared_ptr<const void> owner;
    std::string_view data;
  };

  cluster(boost::asio::io_context& ioc, std::weak_ptr<cluster_inbox> inbox,
          cluster_settings settings);

  static void on_id_message(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void on_node_message(__natsConnection*, __natsSubscription*, __natsMsg* msg,
                              void* closure);
  static void on_alive(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
  static void on_link_lost(__natsConnection*, void* closure);
  static void on_link_back(__natsConnection*, void* closure);
  // The cluster a NATS callback belongs to, if it is still there.
  static std::shared_ptr<cluster> from(void* closure);
  static incoming take(__natsMsg* msg);

  void handle_id_message(const incoming& message);
  void handle_relay(const std::string& recipient, const std::string& origin,
                    const std::string& sender_peer, const incoming& packet);
  void handle_claim(const std::string& id, const std::string& origin, const std::string& number);
  void handle_node_message(const incoming& message);
  void handle_fate(std::string_view report);
  void finish_claim(std::uint64_t number, std::string refusal);
  void subscribe(const std::string& id);
  void close_holders(const std::string& why);
  void beat();
  // Drops what was sent to instances that are gone, and tells the inbox of each one gone.
  void sweep();
  void publish(const std::string& subject, const std::string& reply, const void* data,
               std::size_t size);

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  const std::weak_ptr<cluster_inbox> inbox_;
  const cluster_settings settings_;
  const std::string instance_;
  const std::string fate_subject_;
  // What the NATS callbacks are given: outlives every callback of the connection.
  std::weak_ptr<cluster>* anchor_ = nullptr;
  __natsConnection* connection_ = nullptr;
  __natsSubscription* node_subscription_ = nullptr;
  __natsSubscription* alive_subscription_ = nullptr;
  std::atomic<bool> link_up_{true};
  std::atomic<bool> stopped_{false};
  boost::asio::steady_timer heartbeat_timer_;
  rate_limited_log publish_errors_;

  // On the strand:
  std::unordered_map<std::string, __natsSubscription*> subscriptions_;
  std::unordered_map<std::uint64_t, claim_state> claims_;
  std::unordered_map<std::string, std::uint64_t> claims_by_id_;
  std::uint64_t claim_count_ = 0;
  std::atomic<std::size_t> subscription_count_{0};

  // Any thread, under flows_mutex_:
  mutable std::mutex flows_mutex_;
  std::unordered_map<std::string, remote_flow> remote_flows_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_heard_;
};

}  // namespace skiffly::server
