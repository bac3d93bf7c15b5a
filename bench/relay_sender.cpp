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
#include <openssl/rand.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/relay_grant.hpp"
#include "core/json.hpp"
#include "transfer/envelope.hpp"
#include "transfer/file_stream.hpp"
#include "transfer/packets.hpp"
#include "transfer/relay_sink.hpp"
#include "transfer/share_key.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace skiffly;
using namespace skiffly::transfer;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "relay sender: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string hex_id() {
  std::uint8_t digits[8];
  RAND_bytes(digits, sizeof digits);
  std::string id;
  for (const std::uint8_t d : digits) id += "0123456789abcdef"[d & 0xf];
  return id;
}

// The JWK "k" form the link carries: unpadded base64url.
std::string base64url(const std::uint8_t* bytes, std::size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < size) n |= bytes[i + 1] << 8;
    if (i + 2 < size) n |= bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (i + 1 < size) out += alphabet[(n >> 6) & 63];
    if (i + 2 < size) out += alphabet[n & 63];
  }
  return out;
}

struct Frame {
  bool text;
  std::string bytes;
};

class Sender {
 public:
  Sender(asio::io_context& io, std::shared_ptr<const ShareKey> key, std::filesystem::path path)
      : ws_(io), key_(std::move(key)), path_(std::move(path)), listen_id_(hex_id()) {}

  void start(const std::string& host, const std::string& port) {
    tcp::resolver resolver(ws_.get_executor());
    beast::get_lowest_layer(ws_).connect(resolver.resolve(host, port));
    ws_.handshake(host + ":" + port, "/");
    ws_.write_buffer_bytes(64 * 1024);
    send_json({{"type", 0}, {"id", listen_id_}});
    read();
  }

  const std::string& listen_id() const { return listen_id_; }

 private:
  void read() {
    ws_.async_read(in_, [this](beast::error_code error, std::size_t) {
      if (error) die("the server's connection ended: " + error.message());
      const bool text = ws_.got_text();
      const auto data = in_.cdata();
      std::string frame(static_cast<const char*>(data.data()), data.size());
      in_.consume(in_.size());
      if (text) {
        on_text(frame);
      } else {
        on_binary(frame);
      }
      read();
    });
  }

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
      send_json({{"type", 0}, {"id", relay_id_}});
      send_json(
          {{"type", 6}, {"callerId", relay_id_}, {"recipientId", caller_id_}, {"success", true}});
    } else if (type == 11) {
      // The page offers a direct connection first; the reference declines it by letting the
      // page fall back: a forced relay (the link's "?relay=1") never applies the answer, so a
      // placeholder answer that allows the fallback is enough.
      send_json({{"type", 2},
                 {"sessionId", listen_id_},
                 {"answer", {{"type", "answer"}, {"sdp", ""}}},
                 {"recipientId", message.value("callerId", "")},
                 {"currentUserCanFallback", true}});
    }
  }

  void on_binary(const std::string& frame) {
    if (frame.size() < kRelayHeaderBytes || relay_id_.empty()) return;
    const auto type = static_cast<std::int8_t>(frame[0]);
    if (type == bridge::kPacketBudgetType) {
      const auto grant = bridge::read_relay_grant(Bytes(frame.begin(), frame.end()));
      if (grant && grant->session == relay_id_) {
        budget_ = grant->budget;
        pump();
      }
      return;
    }
    if (type != kRelayData + 10) return;
    const auto* payload = reinterpret_cast<const std::uint8_t*>(frame.data()) + kRelayHeaderBytes;
    Result<Bytes> opened =
        open_envelope(*key_, ByteView(payload, frame.size() - kRelayHeaderBytes));
    if (!opened) die("a message that does not open: " + opened.error().text);
    const Json control = Json::parse(opened->begin(), opened->end(), nullptr, false);
    const std::string kind = control.is_object() ? control.value("type", "") : "";
    if (kind == "list") {
      Bytes head{static_cast<std::uint8_t>(2)};
      const std::string list = "[" + file_info_json(info()) + "]";
      send_envelope(
          seal(head, ByteView(reinterpret_cast<const std::uint8_t*>(list.data()), list.size())));
    } else if (kind == "download") {
      if (control.value("index", -1) != 0) die("a download of a file not offered");
      auto source = FileStream::open(path_.string(), info(), ChannelKind::relay,
                                     std::move(Sealer::create(key_).value()), kRelayHeaderBytes);
      if (!source) die(source.error().text);
      source_ = std::move(*source);
      last_ = false;
      pump();
    } else if (kind == "progress") {
      if (control.value("done", false)) {
        std::cout << "done" << std::endl;
      }
    } else if (kind == "error") {
      die("the page reports an error: " + control.dump());
    }
  }

  FileInfo info() const {
    return {path_.filename().string(), path_.filename().string(), std::filesystem::file_size(path_),
            "application/octet-stream"};
  }

  Bytes seal(ByteView head, ByteView body) {
    Result<Bytes> sealed = Sealer::create(key_).value().seal(head, body, kRelayHeaderBytes);
    if (!sealed) die(sealed.error().text);
    return std::move(*sealed);
  }

  // An envelope behind its relay header's room, to the page's relay session.
  void send_envelope(Bytes envelope) {
    envelope[0] = static_cast<std::uint8_t>(kRelayData);
    std::copy(caller_id_.begin(), caller_id_.end(), envelope.begin() + 1);
    std::copy(relay_id_.begin(), relay_id_.end(), envelope.begin() + 1 + kRelayIdBytes);
    --budget_;
    queue(Frame{false, std::string(envelope.begin(), envelope.end())});
  }

  // The file's packets as the budget and the write queue allow.
  void pump() {
    while (source_ && budget_ > 0 && queued_ < kRelayPacketsQueued) {
      if (batch_.empty()) {
        if (last_) {
          source_.reset();
          std::cout << "sent" << std::endl;
          return;
        }
        Result<Batch> next = source_->next();
        if (!next) die(next.error().text);
        last_ = next->last;
        for (Bytes& envelope : next->envelopes) batch_.push_back(std::move(envelope));
        continue;
      }
      send_envelope(std::move(batch_.front()));
      batch_.pop_front();
    }
  }

  void send_json(const Json& message) { queue(Frame{true, message.dump()}); }

  void queue(Frame frame) {
    out_.push_back(std::move(frame));
    ++queued_;
    if (!writing_) write();
  }

  void write() {
    writing_ = true;
    ws_.text(out_.front().text);
    ws_.async_write(asio::buffer(out_.front().bytes), [this](beast::error_code error, std::size_t) {
      if (error) die("writing to the server: " + error.message());
      out_.pop_front();
      --queued_;
      writing_ = false;
      if (!out_.empty()) write();
      pump();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer in_;
  std::shared_ptr<const ShareKey> key_;
  std::filesystem::path path_;
  std::string listen_id_;
  std::string relay_id_;
  std::string caller_id_;
  // The page's relay channel starts unlimited until the server's first budget packet.
  std::int64_t budget_ = std::int64_t{1} << 53;
  std::deque<Frame> out_;
  int queued_ = 0;
  bool writing_ = false;
  std::unique_ptr<FileStream> source_;
  std::deque<Bytes> batch_;
  bool last_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: skiffly-bench-relay-sender <host> <port> <file>");
  Bytes key_bytes(kKeyBytes);
  RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size()));
  const std::string key_text = base64url(key_bytes.data(), key_bytes.size());
  auto key = ShareKey::take(key_bytes);
  if (!key) die(key.error().text);
  asio::io_context io;
  Sender sender(io, *key, argv[3]);
  try {
    sender.start(argv[1], argv[2]);
  } catch (const std::exception& error) {
    die(std::string("connecting: ") + error.what());
  }
  std::cout << "share\t" << key_text << "\t" << sender.listen_id() << std::endl;
  // Its owner ends it by closing standard input.
  std::thread([] {
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    std::_Exit(0);
  }).detach();
  io.run();
  return 0;
}
