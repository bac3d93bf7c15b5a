// What the bench's bare senders (relay_sender.cpp, direct_sender.cpp) have in common: the
// share's key and the text the link carries, the WebSocket to the signalling server, the file
// they offer, the page's control messages about it and the file's sealed packets in order.
// Each program defines die(): it says why on standard error, under the program's name, and
// ends with status 1. Everything here runs on the program's one owner thread.
#pragma once

#include <openssl/rand.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "transfer/envelope.hpp"
#include "transfer/file_stream.hpp"
#include "transfer/packets.hpp"
#include "transfer/share_key.hpp"

namespace skiffly::bench {

[[noreturn]] void die(const std::string& text);

// A fresh session id: 8 lower-case hex digits, as the link's fragment wants them.
inline std::string hex_id() {
  std::uint8_t digits[8];
  RAND_bytes(digits, sizeof digits);
  std::string id;
  for (const std::uint8_t d : digits) id += "0123456789abcdef"[d & 0xf];
  return id;
}

// The JWK "k" form the link carries: unpadded base64url.
inline std::string base64url(const std::uint8_t* bytes, std::size_t size) {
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

// A fresh random share key and its text for the link.
struct ShareSecret {
  std::shared_ptr<const transfer::ShareKey> key;
  std::string text;
};

inline ShareSecret make_share_secret() {
  Bytes bytes(transfer::kKeyBytes);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string text = base64url(bytes.data(), bytes.size());
  auto key = transfer::ShareKey::take(bytes);
  if (!key) die(key.error().text);
  return {std::move(*key), std::move(text)};
}

// The line the bench turns into a link: "share\t<key text>\t<session id>".
inline void print_share_line(const std::string& key_text, const std::string& id) {
  std::cout << "share\t" << key_text << "\t" << id << std::endl;
}

// Its owner ends the program by closing its standard input.
inline void exit_when_input_closes() {
  std::thread([] {
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    std::_Exit(0);
  }).detach();
}

// The WebSocket to the signalling server: frames written one at a time in the order queued,
// every frame read handed to on_text or on_binary. Any failure ends the program.
class SignalSocket {
 public:
  explicit SignalSocket(boost::asio::io_context& io) : ws_(io) {}

  std::function<void(const std::string&)> on_text;
  std::function<void(const std::string&)> on_binary;
  // After each frame is written.
  std::function<void()> on_written;

  // Connects, then reads until the program ends.
  void connect(const std::string& host, const std::string& port) {
    try {
      boost::asio::ip::tcp::resolver resolver(ws_.get_executor());
      boost::beast::get_lowest_layer(ws_).connect(resolver.resolve(host, port));
      ws_.handshake(host + ":" + port, "/");
    } catch (const std::exception& error) {
      die(std::string("connecting: ") + error.what());
    }
    ws_.write_buffer_bytes(64 * 1024);
    read();
  }

  void login(const std::string& id) { send_json({{"type", 0}, {"id", id}}); }
  void send_json(const Json& message) { queue(Frame{true, message.dump()}); }
  void send_binary(std::string bytes) { queue(Frame{false, std::move(bytes)}); }
  // Frames queued and not yet written.
  int queued() const { return static_cast<int>(out_.size()); }

 private:
  struct Frame {
    bool text;
    std::string bytes;
  };

  void read() {
    ws_.async_read(in_, [this](boost::beast::error_code error, std::size_t) {
      if (error) die("the server's connection ended: " + error.message());
      const bool text = ws_.got_text();
      const auto data = in_.cdata();
      std::string frame(static_cast<const char*>(data.data()), data.size());
      in_.consume(in_.size());
      const auto& handler = text ? on_text : on_binary;
      if (handler) handler(frame);
      read();
    });
  }

  void queue(Frame frame) {
    out_.push_back(std::move(frame));
    if (!writing_) write();
  }

  void write() {
    writing_ = true;
    ws_.text(out_.front().text);
    ws_.async_write(boost::asio::buffer(out_.front().bytes),
                    [this](boost::beast::error_code error, std::size_t) {
                      if (error) die("writing to the server: " + error.message());
                      out_.pop_front();
                      writing_ = false;
                      if (!out_.empty()) write();
                      if (on_written) on_written();
                    });
  }

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer in_;
  std::deque<Frame> out_;
  bool writing_ = false;
};

// What the page asks of the sender in a control message.
enum class Ask { nothing, list, download, done };

// The control message sealed in `envelope`, read; a message that does not open, a download of
// a file not offered and the page's report of an error end the program.
inline Ask read_control(const transfer::ShareKey& key, transfer::ByteView envelope) {
  Result<Bytes> opened = transfer::open_envelope(key, envelope);
  if (!opened) die("a message that does not open: " + opened.error().text);
  const Json control = Json::parse(opened->begin(), opened->end(), nullptr, false);
  const std::string kind = control.is_object() ? control.value("type", "") : "";
  if (kind == "list") return Ask::list;
  if (kind == "download") {
    if (control.value("index", -1) != 0) die("a download of a file not offered");
    return Ask::download;
  }
  if (kind == "progress") return control.value("done", false) ? Ask::done : Ask::nothing;
  if (kind == "error") die("the page reports an error: " + control.dump());
  return Ask::nothing;
}

// The one file a sender offers, sealed under the share's key.
class OfferedFile {
 public:
  OfferedFile(std::shared_ptr<const transfer::ShareKey> key, std::filesystem::path path)
      : key_(std::move(key)), path_(std::move(path)) {}

  const transfer::ShareKey& key() const { return *key_; }

  transfer::FileInfo info() const {
    return {path_.filename().string(), path_.filename().string(), std::filesystem::file_size(path_),
            "application/octet-stream"};
  }

  // The file list packet (type 2, the list as JSON), sealed behind `headroom` bytes.
  Bytes list_envelope(std::size_t headroom) const {
    const Bytes head{static_cast<std::uint8_t>(2)};
    const std::string list = "[" + transfer::file_info_json(info()) + "]";
    Result<Bytes> sealed = sealer().seal(
        head, transfer::ByteView(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()),
        headroom);
    if (!sealed) die(sealed.error().text);
    return std::move(*sealed);
  }

  // The file's packets for a channel of `kind`, each behind `headroom` bytes.
  std::unique_ptr<transfer::FileStream> stream(transfer::ChannelKind kind,
                                               std::size_t headroom) const {
    auto source = transfer::FileStream::open(path_.string(), info(), kind, sealer(), headroom);
    if (!source) die(source.error().text);
    return std::move(*source);
  }

 private:
  transfer::Sealer sealer() const {
    Result<transfer::Sealer> sealer = transfer::Sealer::create(key_);
    if (!sealer) die(sealer.error().text);
    return std::move(*sealer);
  }

  std::shared_ptr<const transfer::ShareKey> key_;
  std::filesystem::path path_;
};

// A file's sealed packets one at a time, read and sealed a batch at a time.
class Packets {
 public:
  explicit Packets(std::unique_ptr<transfer::FileStream> source) : source_(std::move(source)) {}

  // The next envelope, or nothing once the file's last has been given out.
  std::optional<Bytes> next() {
    while (batch_.empty()) {
      if (last_) return std::nullopt;
      Result<transfer::Batch> next = source_->next();
      if (!next) die(next.error().text);
      last_ = next->last;
      for (Bytes& envelope : next->envelopes) batch_.push_back(std::move(envelope));
    }
    Bytes envelope = std::move(batch_.front());
    batch_.pop_front();
    return envelope;
  }

 private:
  std::unique_ptr<transfer::FileStream> source_;
  std::deque<Bytes> batch_;
  bool last_ = false;
};

}  // namespace skiffly::bench
