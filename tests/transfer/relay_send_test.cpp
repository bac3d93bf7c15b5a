// The native sender through the real relay server: the bridge's connection as the host runs
// it, a recipient on the caller's side of the relay, and a small budget window.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "bridge/page/bridge_commands.hpp"
#include "core/log.hpp"
#include "files/file_registry.hpp"
#include "receiver.hpp"
#include "rtc/page/rtc_registry.hpp"
#include "rtc/test_loop.hpp"
#include "server/test_support.hpp"
#include "transfer/file_stream.hpp"
#include "transfer/relay_sink.hpp"
#include "transfer/stream.hpp"
#include "transfer/transfer_commands.hpp"

namespace skiffly::transfer {
namespace {

namespace fs = std::filesystem;
using server::testing::budget_of;
using server::testing::ws_client;
using testing::file_bytes;
using testing::page_packet_sizes;
using testing::Receiver;
using testing::sha256_hex;
using testing::write_file;

// Small enough that the budget holds the sender back (the recipient starts slowly), large
// enough that the allowance lost when a budget packet crosses an idle sender between files
// stays under the server's renewal threshold (half the window).
constexpr std::int32_t kWindow = 8;

class NativeSendThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    server::server_limits limits;
    limits.relay_window = kWindow;
    relay_server = server::testing::start_server(limits);
    Bytes key_bytes(kKeyBytes);
    RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size()));
    key = std::move(ShareKey::take(key_bytes).value());
    dir = fs::temp_directory_path() / ("skiffly-relay-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    bridge::register_bridge(commands, pool.get_executor(), events, state);
    events.listen([this](const std::string& name, const Json& payload) { seen(name, payload); });
    hand_over();
  }

  void TearDown() override {
    EXPECT_TRUE(call("ws_close", {{"id", "main"}}).ok());
    fs::remove_all(dir);
  }

  Result<Json> call(const std::string& name, Json args) {
    std::promise<Result<Json>> done;
    commands.dispatch(name, std::move(args), [&done](Result<Json> r) { done.set_value(r); });
    return done.get_future().get();
  }

  // The page's side of the bridge: texts kept, budget packets counted and applied on the loop,
  // in order, as the page's relay channel does.
  void seen(const std::string& name, const Json& payload) {
    if (name == "ws-message-main") {
      std::lock_guard lock(mutex);
      texts.push_back(Json::parse(payload[1].get<std::string>()));
    } else if (name == "ws-binary-main") {
      const auto& bytes = payload[1].get_binary();
      server::testing::frame frame{{}, true, std::string(bytes.begin(), bytes.end())};
      std::string id;
      {
        std::lock_guard lock(mutex);
        id = relay_id;
      }
      if (auto budget = budget_of(frame, id)) {
        loop.post()([this, value = *budget] { page_grant(value); });
      }
    }
  }

  // A budget packet reaches the page (on the loop): it replaces the page's budget unless a
  // stream's end already accounted for it. While `holding_grants`, they wait on their way.
  void page_grant(std::int32_t value) {
    if (holding_grants) {
      held_grants.push_back(value);
      return;
    }
    ++page_received;
    if (page_received > page_counted) {
      page_budget = value;
      page_counted = page_received;
    }
  }

  void release_grants() {
    holding_grants = false;
    for (const std::int32_t value : std::exchange(held_grants, {})) page_grant(value);
  }

  struct Report {
    std::int64_t budget;
    std::uint64_t budgets_seen;
  };

  static Report report_of(const RelaySink& relay) { return {relay.budget(), relay.budgets_seen()}; }

  // A stream's end reaches the page: what it left stands unless the page has had a newer
  // budget packet than the stream had.
  void page_report(Report report) {
    if (report.budgets_seen < page_counted) return;
    page_budget = report.budget;
    page_counted = report.budgets_seen;
  }

  RelayTarget page_target() const {
    RelayTarget target{"main", "CALLER01", relay_id, page_budget};
    target.budgets_seen = page_counted;
    return target;
  }

  Json wait_text(int type) {
    Json found;
    EXPECT_TRUE(loop.run_until([&] {
      std::lock_guard lock(mutex);
      for (const Json& text : texts) {
        if (text.value("type", -1) == type) {
          found = text;
          return true;
        }
      }
      return false;
    }));
    return found;
  }

  void send_text(const Json& message) {
    ASSERT_TRUE(call("ws_send", {{"id", "main"}, {"message", message.dump()}}).ok());
  }

  // The listener (the host, through the bridge) hands the caller a relay, as a share does.
  void hand_over() {
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay_server->port()) + "/ws";
    ASSERT_TRUE(call("ws_connect", {{"id", "main"}, {"url", url}}).ok());
    send_text({{"type", 0}, {"id", "LISTEN01"}});
    // The server answers a message from an id this connection does not hold, after the
    // login before it: once the answer is here, the listener is logged in.
    send_text({{"type", 7}, {"callerId", "NOTMINE1"}, {"recipientId", "LISTEN01"}});
    wait_text(17);
    caller = std::make_unique<ws_client>(relay_server->port(), caller_receive_buffer);
    caller->login("CALLER01");
    // A call opens with an offer; the relay request follows it, as a recipient's page does.
    caller->send_json({{"type", 1},
                       {"offer", {{"type", "offer"}, {"sdp", "v=0\r\n"}}},
                       {"recipientId", "LISTEN01"},
                       {"callerId", "CALLER01"}});
    wait_text(11);
    caller->send_json({{"type", 5}, {"recipientId", "LISTEN01"}, {"callerId", "CALLER01"}});
    const Json request = wait_text(15);
    {
      std::lock_guard lock(mutex);
      relay_id = request["newRtcSessionId"].get<std::string>();
    }
    send_text({{"type", 0}, {"id", relay_id}});
    send_text(
        {{"type", 6}, {"callerId", relay_id}, {"recipientId", "CALLER01"}, {"success", true}});
    ASSERT_TRUE(loop.run_until([&] { return page_budget == kWindow; })) << "no opening budget";
    const Json reply = caller->read_json();
    ASSERT_EQ(reply["type"], 16);
    ASSERT_EQ(budget_of(caller->read(), "CALLER01"), kWindow);
  }

  // Streams one file through a relay sink made for `target`; `on_sent` runs as the stream ends.
  struct Sending {
    std::shared_ptr<RelaySink> relay;
    std::shared_ptr<Stream> stream;
    bool sent = false;
    std::optional<std::string> failure;
    int failures = 0;
  };

  std::unique_ptr<Sending> start_sending(
      const std::string& name, const Bytes& bytes, RelayTarget target,
      std::function<void()> on_sent = [] {}) {
    const fs::path path = write_file(dir, name, bytes);
    auto source =
        FileStream::open(path.string(), {name, name, bytes.size(), ""}, ChannelKind::relay,
                         std::move(Sealer::create(key).value()), kRelayHeaderBytes);
    EXPECT_TRUE(source.ok()) << source.error().text;
    auto sink = RelaySink::attach(state, std::move(target), loop.post(), pool.get_executor());
    EXPECT_TRUE(sink.ok()) << sink.error().text;
    if (!source || !sink) return nullptr;
    auto sending = std::make_unique<Sending>();
    sending->relay = *sink;
    sending->stream =
        std::make_shared<Stream>(std::move(*source), *sink, pool.get_executor(), loop.post());
    sending->stream->on_sent = [s = sending.get(), on_sent = std::move(on_sent)] {
      s->sent = true;
      on_sent();
    };
    sending->stream->on_failed = [s = sending.get()](std::string text) {
      s->failure = std::move(text);
      ++s->failures;
    };
    return sending;
  }

  // The stream has spent its budget and waits for more: the recipient reads nothing, so the
  // server renews none.
  void wait_until_out_of_budget(const Sending& s) {
    ASSERT_TRUE(loop.run_until([&] { return s.relay->budget() <= 0 || s.failure.has_value(); },
                               std::chrono::seconds(30)));
    ASSERT_FALSE(s.failure) << *s.failure;
  }

  // A stream that has failed reports nothing more.
  void expect_failed_once(const Sending& s) {
    loop.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(s.failures, 1);
  }

  // The recipient takes `count` of our relay packets, skipping budget packets for its own side.
  void take_packets(Receiver& receiver, std::size_t count) {
    for (std::size_t i = 0; i < count;) {
      const auto frame = caller->read(std::chrono::seconds(60));
      ASSERT_FALSE(frame.error);
      ASSERT_TRUE(frame.binary);
      ASSERT_GE(frame.data.size(), kRelayHeaderBytes);
      if (frame.data[0] == 99) continue;
      ASSERT_EQ(frame.data[0], 14);
      ASSERT_EQ(frame.data.substr(9, 8), relay_id);
      receiver.take(ByteView(reinterpret_cast<const std::uint8_t*>(frame.data.data()) + 17,
                             frame.data.size() - 17));
      ++i;
    }
  }

  rtc::TestLoop loop;
  std::unique_ptr<server::server> relay_server;
  boost::asio::thread_pool pool{2};
  Commands commands;
  Events events;
  std::shared_ptr<bridge::WsState> state = std::make_shared<bridge::WsState>();
  std::shared_ptr<const ShareKey> key;
  fs::path dir;
  std::unique_ptr<ws_client> caller;
  // The recipient's socket receive buffer; 0 leaves the system's.
  int caller_receive_buffer = 0;
  std::mutex mutex;
  std::vector<Json> texts;
  std::string relay_id;
  std::int64_t page_budget = std::int64_t{1} << 53;
  std::uint64_t page_received = 0;
  std::uint64_t page_counted = 0;
  bool holding_grants = false;
  std::vector<std::int32_t> held_grants;
};

TEST_F(NativeSendThroughRelay,
       files_arrive_whole_in_the_page_senders_relay_packets_within_the_budget) {
  const std::uint64_t sizes[] = {0,      1,      16383,  16384,  16385,          507903,
                                 507904, 507905, 524287, 524288, 3 * 1048576 + 7};
  std::vector<Bytes> contents;
  std::size_t packets = 0;
  unsigned seed = 1;
  for (const std::uint64_t size : sizes) {
    contents.push_back(file_bytes(size, seed++));
    packets += 1 + page_packet_sizes(ChannelKind::relay, size).size();
  }

  // The recipient reads on its own thread, slowly at first so that the server has to hold
  // packets and the budget has to hold the sender back.
  Receiver receiver(key, ChannelKind::relay);
  std::atomic<std::size_t> received{0};
  std::atomic<bool> reader_failed{false};
  std::thread reader([&] {
    for (std::size_t i = 0; i < packets; ++i) {
      if (i < 12) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const auto frame = caller->read(std::chrono::seconds(60));
      if (frame.error || !frame.binary || frame.data.size() < kRelayHeaderBytes ||
          frame.data[0] != 14 || frame.data.substr(9, 8) != relay_id) {
        // A budget packet for the caller's own (unused) sending is no data: skip it.
        if (!frame.error && frame.binary && frame.data[0] == 99) {
          --i;
          continue;
        }
        reader_failed = true;
        return;
      }
      receiver.take(ByteView(reinterpret_cast<const std::uint8_t*>(frame.data.data()) + 17,
                             frame.data.size() - 17));
      ++received;
    }
  });

  for (std::size_t f = 0; f < std::size(sizes); ++f) {
    SCOPED_TRACE("size " + std::to_string(sizes[f]));
    const fs::path path = write_file(dir, "f" + std::to_string(f), contents[f]);
    auto source = FileStream::open(path.string(), {"f", "f", sizes[f], ""}, ChannelKind::relay,
                                   std::move(Sealer::create(key).value()), kRelayHeaderBytes);
    ASSERT_TRUE(source.ok()) << source.error().text;
    auto sink = RelaySink::attach(state, page_target(), loop.post(), pool.get_executor());
    ASSERT_TRUE(sink.ok()) << sink.error().text;
    std::shared_ptr<RelaySink> relay = *sink;
    auto stream =
        std::make_shared<Stream>(std::move(*source), relay, pool.get_executor(), loop.post());
    bool sent = false;
    std::optional<std::string> failure;
    stream->on_sent = [&] {
      sent = true;
      page_report(report_of(*relay));
    };
    stream->on_failed = [&](std::string text) { failure = std::move(text); };
    stream->start();
    ASSERT_TRUE(
        loop.run_until([&] { return sent || failure || reader_failed; }, std::chrono::seconds(60)))
        << "stalled with a budget of " << relay->budget() << ", " << received << " of " << packets
        << " packets received, server holding " << relay_server->stats().held_bytes;
    ASSERT_FALSE(failure) << *failure << " (budget " << relay->budget() << " after "
                          << relay->budgets_seen() << " budget packets, the page's " << page_budget
                          << " after " << page_counted << ", " << received << " of " << packets
                          << " packets received, server holding "
                          << relay_server->stats().held_bytes << ")";
    ASSERT_FALSE(reader_failed);
    EXPECT_GE(relay->budget(), 0) << "a packet went out without budget";
  }
  ASSERT_TRUE(loop.run_until([&] { return received == packets || reader_failed; },
                             std::chrono::seconds(60)));
  reader.join();
  ASSERT_FALSE(reader_failed) << "the recipient got something other than our relay packets";

  auto& files = receiver.files();
  ASSERT_EQ(files.size(), std::size(sizes));
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE("size " + std::to_string(sizes[f]));
    EXPECT_EQ(files[f].record["size"], sizes[f]);
    EXPECT_EQ(files[f].packet_sizes, page_packet_sizes(ChannelKind::relay, sizes[f]));
    EXPECT_TRUE(files[f].indices_in_order);
    EXPECT_EQ(files[f].failures, 0);
    EXPECT_EQ(files[f].sha256(), sha256_hex(contents[f]));
  }
  // Held to the window: never more relay packets in the server than the budget allows.
  EXPECT_LE(relay_server->stats().peak_held_bytes,
            static_cast<std::size_t>(kWindow) * (kRelayHeaderBytes + 524287 + 9 + 28));
}

// A recipient that reads only when the test says: its small receive buffer lets the server
// deliver, and so renew the budget, no more than the recipient has read.
class NativeSendThroughRelayToAWaitingRecipient : public NativeSendThroughRelay {
 protected:
  NativeSendThroughRelayToAWaitingRecipient() { caller_receive_buffer = 4096; }
};

// A file of exactly the opening budget's packets leaves the sender at 0 with the recipient yet
// to read, so the server's renewal comes only once the test lets the recipient read.
std::uint64_t whole_window_size() {
  return 7 * std::uint64_t{507904};
}

TEST_F(NativeSendThroughRelayToAWaitingRecipient,
       a_budget_packet_the_page_has_not_yet_had_when_the_next_file_starts_is_that_files_budget) {
  const std::uint64_t first_size = whole_window_size();
  ASSERT_EQ(1 + page_packet_sizes(ChannelKind::relay, first_size).size(),
            static_cast<std::size_t>(kWindow));
  const Bytes first = file_bytes(first_size, 21);
  // Small enough not to spend the renewal, which would bring the next one.
  const Bytes second = file_bytes(1, 22);
  const std::size_t second_packets = 1 + page_packet_sizes(ChannelKind::relay, 1).size();

  // From here on budget packets stay on their way to the page: the renewal that follows the
  // first file reaches the bridge, and the page has not had it when the second file starts.
  holding_grants = true;
  auto a = start_sending("a", first, page_target(), [] {});
  ASSERT_TRUE(a);
  a->stream->on_sent = [&, s = a.get()] {
    s->sent = true;
    page_report(report_of(*s->relay));
  };
  a->stream->start();
  ASSERT_TRUE(loop.run_until([&] { return a->sent || a->failure.has_value(); }));
  ASSERT_FALSE(a->failure) << *a->failure;

  Receiver receiver(key, ChannelKind::relay);
  take_packets(receiver, kWindow);
  ASSERT_TRUE(loop.run_until([&] { return !held_grants.empty(); })) << "no renewal";
  ASSERT_EQ(held_grants.size(), 1U);

  const std::int32_t renewal = held_grants.front();
  ASSERT_GT(renewal, static_cast<std::int32_t>(second_packets));
  auto b = start_sending("b", second, page_target(), [] {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->relay->budget(), renewal) << "the sender started from a stale budget";
  b->stream->on_sent = [&, s = b.get()] {
    s->sent = true;
    page_report(report_of(*s->relay));
  };
  b->stream->start();
  ASSERT_TRUE(loop.run_until([&] { return b->sent || b->failure.has_value(); }))
      << "stalled with a budget of " << b->relay->budget();
  ASSERT_FALSE(b->failure) << *b->failure;
  const std::int64_t left = renewal - static_cast<std::int64_t>(second_packets);
  EXPECT_EQ(page_budget, left);
  // The late event changes nothing: the stream's end already counted it.
  release_grants();
  EXPECT_EQ(page_budget, left);

  take_packets(receiver, second_packets);
  auto& files = receiver.files();
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].sha256(), sha256_hex(first));
  EXPECT_EQ(files[1].sha256(), sha256_hex(second));
}

TEST_F(NativeSendThroughRelayToAWaitingRecipient,
       a_budget_packet_that_reaches_the_page_before_the_end_of_the_stream_it_came_after_stands) {
  const Bytes first = file_bytes(whole_window_size(), 31);
  const Bytes second = file_bytes(1048576, 32);
  const std::size_t second_packets = 1 + page_packet_sizes(ChannelKind::relay, 1048576).size();

  // The stream's end is reported as it ends and reaches the page only later.
  const std::uint64_t grants_before = page_received;
  std::optional<Report> report;
  auto a = start_sending("a", first, page_target(), [] {});
  ASSERT_TRUE(a);
  a->stream->on_sent = [&, s = a.get()] {
    s->sent = true;
    report = report_of(*s->relay);
  };
  a->stream->start();
  ASSERT_TRUE(loop.run_until([&] { return a->sent || a->failure.has_value(); }));
  ASSERT_FALSE(a->failure) << *a->failure;
  ASSERT_TRUE(report);

  Receiver receiver(key, ChannelKind::relay);
  take_packets(receiver, kWindow);
  // The renewal reaches the page, mostly before the stream's end does (the server renews as
  // the last packet comes in when the recipient's socket has taken enough of the others).
  ASSERT_TRUE(loop.run_until([&] { return page_received > grants_before; })) << "no renewal";
  page_report(*report);
  EXPECT_GT(page_budget, 0) << "the stream's end took the renewal away";

  auto b = start_sending("b", second, page_target(), [] {});
  ASSERT_TRUE(b);
  b->stream->start();
  ASSERT_TRUE(loop.run_until([&] { return b->sent || b->failure.has_value(); }))
      << "stalled with a budget of " << b->relay->budget();
  ASSERT_FALSE(b->failure) << *b->failure;
  take_packets(receiver, second_packets);
  auto& files = receiver.files();
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].sha256(), sha256_hex(first));
  EXPECT_EQ(files[1].sha256(), sha256_hex(second));
}

TEST_F(NativeSendThroughRelay,
       the_stream_command_with_an_offset_starts_at_its_relay_packet_and_says_so_in_its_log_line) {
  // The host's transfer service behind the page's commands, its "[transfer]" log lines and its
  // events kept.
  std::mutex kept_mutex;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, Json>> transfer_events;
  log::set_sink([&](log::Level, std::string_view line) {
    std::lock_guard lock(kept_mutex);
    if (line.starts_with("[transfer]")) lines.emplace_back(line);
  });
  const Events::ListenerId listener =
      events.listen([&](const std::string& name, const Json& payload) {
        std::lock_guard lock(kept_mutex);
        if (name.starts_with("transfer-")) transfer_events.emplace_back(name, payload);
      });
  struct Unhook {
    Events& events;
    Events::ListenerId listener;
    ~Unhook() {
      log::set_sink({});
      events.unlisten(listener);
    }
  } unhook{events, listener};
  files::FileRegistry files;
  auto channels = std::make_shared<rtc::RtcRegistry>(events, loop.post());
  auto service = std::make_shared<TransferService>(
      TransferDeps{events, loop.post(), pool.get_executor(), files, channels, state});
  Commands transfer;
  register_transfer_commands(transfer, service);
  auto run = [&transfer](const std::string& name, Json args) {
    std::optional<Result<Json>> reply;
    transfer.dispatch(name, std::move(args), [&reply](Result<Json> r) { reply = std::move(r); });
    EXPECT_TRUE(reply) << name << " did not answer at once";
    return reply.value_or(Error{"no answer"});
  };
  auto sent_event = [&](std::int64_t stream) -> std::optional<Json> {
    std::lock_guard lock(kept_mutex);
    for (const auto& [name, payload] : transfer_events) {
      if (name == "transfer-error") return payload;
      if (name == "transfer-sent" && payload["stream"] == stream) return payload;
    }
    return std::nullopt;
  };
  auto last_progress = [&](std::int64_t stream) {
    std::lock_guard lock(kept_mutex);
    std::uint64_t sent = 0;
    for (const auto& [name, payload] : transfer_events) {
      if (name == "transfer-progress" && payload["stream"] == stream) {
        sent = payload["sent"].get<std::uint64_t>();
      }
    }
    return sent;
  };
  auto relay_args = [&] {
    return Json{{"connection", "main"},
                {"targetId", "CALLER01"},
                {"sessionId", relay_id},
                {"budget", page_budget},
                {"budgetsSeen", page_counted}};
  };

  Bytes key_bytes(kKeyBytes);
  RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size()));
  Bytes key_copy = key_bytes;
  Receiver receiver(std::move(ShareKey::take(key_copy).value()), ChannelKind::relay);
  ASSERT_TRUE(run("transfer.begin_share", {{"key", Json::binary(key_bytes)}}).ok());

  // Two relay packets and 100000 bytes; asked from a byte in the second packet.
  const std::uint64_t size = 2 * kRelayPacketBytes + 100000;
  const std::uint64_t start = kRelayPacketBytes;
  const Bytes bytes = file_bytes(size, 41);
  const std::string handle =
      files.add({write_file(dir, "resumed.bin", bytes), "", "resumed.bin", "", size});

  // The same file from the start, then from an offset; the budget each leaves is the next's.
  for (const std::int64_t stream : {1, 2}) {
    Json args{{"stream", stream}, {"handle", handle}, {"relay", relay_args()}};
    if (stream == 2) args["offset"] = 700000;
    const Result<Json> started = run("transfer.stream", args);
    ASSERT_TRUE(started.ok()) << started.error().text;
    std::optional<Json> ended;
    ASSERT_TRUE(loop.run_until([&] { return (ended = sent_event(stream)).has_value(); }))
        << "stream " << stream << " did not end";
    ASSERT_FALSE(ended->contains("message")) << (*ended)["message"];
    page_report(
        {(*ended)["budget"].get<std::int64_t>(), (*ended)["budgetsSeen"].get<std::uint64_t>()});
  }
  EXPECT_EQ(last_progress(1), size);
  EXPECT_EQ(last_progress(2), size - start) << "progress counts the bytes this stream sent";

  const std::size_t packets = 2 + page_packet_sizes(ChannelKind::relay, size).size() +
                              page_packet_sizes(ChannelKind::relay, size - start).size();
  take_packets(receiver, packets);
  auto& got = receiver.files();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(receiver.raw_records()[0],
            "{\"relativePath\":\"resumed.bin\",\"name\":\"resumed.bin\",\"size\":1115808,"
            "\"type\":\"\"}");
  EXPECT_EQ(receiver.raw_records()[1],
            "{\"relativePath\":\"resumed.bin\",\"name\":\"resumed.bin\",\"size\":1115808,"
            "\"type\":\"\",\"offset\":507904}");
  EXPECT_EQ(got[0].first_index, 0U);
  EXPECT_EQ(got[1].first_index, 1U);
  for (const auto& file : got) {
    EXPECT_TRUE(file.indices_in_order);
    EXPECT_EQ(file.failures, 0);
  }
  EXPECT_EQ(got[0].packet_sizes, page_packet_sizes(ChannelKind::relay, size));
  EXPECT_EQ(got[1].packet_sizes, page_packet_sizes(ChannelKind::relay, size - start));
  EXPECT_EQ(got[0].sha256(), sha256_hex(bytes));
  EXPECT_EQ(got[1].sha256(),
            sha256_hex(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end())));

  // Offsets the command refuses, before any packet.
  const Result<Json> past =
      run("transfer.stream",
          {{"stream", 3}, {"handle", handle}, {"relay", relay_args()}, {"offset", size + 1}});
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text, "offset 1115809 is past the end of resumed.bin (1115808 bytes)");
  const Result<Json> negative =
      run("transfer.stream",
          {{"stream", 4}, {"handle", handle}, {"relay", relay_args()}, {"offset", -1}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().text,
            "invalid args `offset` for command `transfer.stream`: invalid value: `-1`, expected a "
            "whole number of bytes, 0 or more");

  // A stream's start line as it stands; its end line up to the time it took.
  std::lock_guard lock(kept_mutex);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], "[transfer] stream 1: 1115808 bytes, host-sealed, relay");
  EXPECT_TRUE(lines[1].starts_with("[transfer] stream 1: sent 1115808 bytes in ")) << lines[1];
  EXPECT_EQ(lines[2], "[transfer] stream 2: 1115808 bytes, host-sealed, relay, from byte 507904");
  EXPECT_TRUE(lines[3].starts_with("[transfer] stream 2: sent 607904 bytes in ")) << lines[3];
  for (const std::size_t i : {1, 3}) EXPECT_TRUE(lines[i].ends_with(" ms")) << lines[i];
}

TEST_F(NativeSendThroughRelay,
       the_server_going_away_fails_the_stream_once_saying_that_the_share_cannot_resume) {
  auto s =
      start_sending("g", file_bytes(8 * 1048576, 7), {"main", "CALLER01", relay_id, page_budget});
  ASSERT_TRUE(s);
  s->stream->start();
  relay_server.reset();  // its connections close with it
  ASSERT_TRUE(loop.run_until([&] { return s->failure.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*s->failure, relay_lost_text());
  EXPECT_NE(s->failure->find("cannot resume"), std::string::npos);
  expect_failed_once(*s);
}

TEST_F(NativeSendThroughRelay,
       a_sender_whose_budget_stops_coming_gives_up_after_the_wait_and_not_before) {
  // The recipient reads nothing, so once the sockets between are full the server renews no
  // budget: 32 MiB is more than they hold.
  const auto wait = std::chrono::milliseconds(1500);
  auto s = start_sending("h", file_bytes(32 * 1048576, 9),
                         {"main", "CALLER01", relay_id, page_budget, wait});
  ASSERT_TRUE(s);
  const auto started = std::chrono::steady_clock::now();
  s->stream->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_out_of_budget(*s));
  ASSERT_TRUE(loop.run_until([&] { return s->failure.has_value(); }, std::chrono::seconds(30)))
      << "the sender still waits for a budget";
  EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
  EXPECT_EQ(*s->failure, relay_stalled_text(wait));
  EXPECT_FALSE(s->sent);
  EXPECT_EQ(s->relay->budget(), 0) << "a packet went out without budget";
  expect_failed_once(*s);
}

TEST_F(NativeSendThroughRelay,
       the_recipient_leaving_the_relay_fails_the_stream_at_once_saying_the_other_end_left) {
  // The recipient reads nothing, so the sender comes to wait for a budget; the budget wait
  // is the default, longer than this test waits for the failure.
  auto s =
      start_sending("p", file_bytes(32 * 1048576, 11), {"main", "CALLER01", relay_id, page_budget});
  ASSERT_TRUE(s);
  s->stream->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_out_of_budget(*s));
  caller->shut_down();  // the recipient's browser is gone
  ASSERT_TRUE(loop.run_until([&] { return s->failure.has_value(); }, std::chrono::seconds(25)))
      << "the sender still waits for a budget";
  EXPECT_EQ(*s->failure, relay_peer_left_text());
  EXPECT_EQ(*s->failure,
            "The other end of this share left the signalling server's relay. A share cannot "
            "resume: it has to be shared again.");
  EXPECT_FALSE(s->sent);
  expect_failed_once(*s);
}

}  // namespace
}  // namespace skiffly::transfer
