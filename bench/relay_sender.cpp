// The relay reference: a bare native sender that shares one file through the signalling
// server's relay to the share page, with none of the application around it. It logs in a
// session id, lets the page fall back from its direct offer (the link forces the relay), answers
// its relay request, its "list" and its "download", and sends the file sealed as the host seals
// it (the host's own packets and envelopes), in RELAY_DATA frames within the server's packet
// budget. One thread, one WebSocket.
//
//   skiffly-bench-relay-sender <host> <port> <file>
//
// Prints "share\t<key text>\t<session id>" once logged in; then "sent" when every packet of
// the file is written, "done" when the page reports the file complete. Ends when its standard
// input closes; fails (exit 1) on any error, saying why on standard error.
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "bare_sender.hpp"
#include "bridge/relay_grant.hpp"
#include "core/json.hpp"
#include "core/relay_packet_layout.hpp"
#include "transfer/relay_sink.hpp"

namespace skiffly::bench {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "relay sender: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace skiffly::bench

namespace {

namespace asio = boost::asio;
using namespace skiffly;
using namespace skiffly::bench;
using namespace skiffly::transfer;

class Sender {
 public:
  Sender(asio::io_context& io, std::shared_ptr<const ShareKey> key, std::filesystem::path path)
      : socket_(io), file_(std::move(key), std::move(path)), listen_id_(hex_id()) {
    socket_.on_text = [this](const std::string& text) { on_text(text); };
    socket_.on_binary = [this](const std::string& frame) { on_binary(frame); };
    socket_.on_written = [this] { pump(); };
  }

  void start(const std::string& host, const std::string& port) {
    socket_.connect(host, port);
    socket_.login(listen_id_);
  }

  const std::string& listen_id() const { return listen_id_; }

 private:
  void on_text(const std::string& text) {
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const int type = message.value("type", -100);
    if (type == 15) {
      // A relay request: a fresh session for it, then the reply that hands it over.
      relay_id_ = message.value("newRtcSessionId", "");
      caller_id_ = message.value("callerId", "");
      if (relay_id_.size() != kRelayIdBytes || caller_id_.size() != kRelayIdBytes) {
        die("a relay request without 8-character ids: " + text);
      }
      socket_.login(relay_id_);
      socket_.send_json(
          {{"type", 6}, {"callerId", relay_id_}, {"recipientId", caller_id_}, {"success", true}});
    } else if (type == 11) {
      // The page offers a direct connection first; the reference declines it by letting the
      // page fall back: a forced relay (the link's "?relay=1") never applies the answer, so a
      // placeholder answer that allows the fallback is enough.
      socket_.send_json({{"type", 2},
                         {"sessionId", listen_id_},
                         {"answer", {{"type", "answer"}, {"sdp", ""}}},
                         {"recipientId", message.value("callerId", "")},
                         {"currentUserCanFallback", true}});
    }
  }

  void on_binary(const std::string& frame) {
    if (frame.size() < kRelayHeaderBytes || relay_id_.empty()) return;
    const auto type = static_cast<std::int8_t>(frame[0]);
    if (type == kPacketBudget) {
      const auto grant = bridge::read_relay_grant(Bytes(frame.begin(), frame.end()));
      if (grant && grant->session == relay_id_) {
        budget_ = grant->budget;
        pump();
      }
      return;
    }
    if (type != kRelayDataIn) return;
    const auto* payload = reinterpret_cast<const std::uint8_t*>(frame.data()) + kRelayPayloadAt;
    switch (read_control(file_.key(), ByteView(payload, frame.size() - kRelayPayloadAt))) {
      case Ask::list:
        send_envelope(file_.list_envelope(kRelayHeaderBytes));
        break;
      case Ask::download:
        packets_.emplace(file_.stream(ChannelKind::relay, kRelayHeaderBytes));
        pump();
        break;
      case Ask::done:
        std::cout << "done" << std::endl;
        break;
      case Ask::nothing:
        break;
    }
  }

  // An envelope behind its relay header's room, to the page's relay session.
  void send_envelope(Bytes envelope) {
    write_relay_header(envelope, kRelayData, caller_id_, relay_id_);
    --budget_;
    socket_.send_binary(std::string(envelope.begin(), envelope.end()));
  }

  // The file's packets as the budget and the write queue allow.
  void pump() {
    while (packets_ && budget_ > 0 && socket_.queued() < kRelayPacketsQueued) {
      std::optional<Bytes> envelope = packets_->next();
      if (!envelope) {
        packets_.reset();
        std::cout << "sent" << std::endl;
        return;
      }
      send_envelope(std::move(*envelope));
    }
  }

  SignalSocket socket_;
  OfferedFile file_;
  std::string listen_id_;
  std::string relay_id_;
  std::string caller_id_;
  // The page's relay channel starts unlimited until the server's first budget packet.
  std::int64_t budget_ = std::int64_t{1} << 53;
  std::optional<Packets> packets_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: skiffly-bench-relay-sender <host> <port> <file>");
  const ShareSecret secret = make_share_secret();
  asio::io_context io;
  Sender sender(io, secret.key, argv[3]);
  sender.start(argv[1], argv[2]);
  print_share_line(secret.text, sender.listen_id());
  exit_when_input_closes();
  io.run();
  return 0;
}
