// The native sender through the real relay server: the bridge's connection as the host runs
// it, a recipient on the caller's side of the relay, and a small budget window.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

  // The page's side of the bridge: texts kept. Budget packets reach it too, but the bridge
  // keeps the budget.
  void seen(const std::string& name, const Json& payload) {
    if (name == "ws-message-main") {
      std::lock_guard lock(mutex);
      texts.push_back(Json::parse(payload[1].get<std::string>()));
    }
  }

  RelayTarget page_target() const { return RelayTarget{"main", "CALLER01", relay_id}; }

  // What the bridge leaves of our relay's budget; nothing before its first grant.
  std::optional<std::int64_t> left() {
    return state->budgets->left(bridge::RelayKey{"main", generation, relay_id});
  }

  // The page's relay packet (RELAY_DATA, the page's own header) through ws_send_binary, whose
  // reply comes once the packet is written. Its 5-byte payload tells it from a sealed envelope.
  std::future<Result<Json>> page_packet(std::uint8_t n) {
    Bytes packet(kRelayHeaderBytes + 5);
    write_relay_header(packet, kRelayData, "CALLER01", relay_id);
    const std::uint8_t payload[] = {'P', 'A', 'G', 'E', n};
    std::copy(std::begin(payload), std::end(payload), packet.begin() + kRelayHeaderBytes);
    return call_async("ws_send_binary", {{"id", "main"}, {"data", Json::binary(packet)}});
  }

  std::future<Result<Json>> call_async(const std::string& name, Json args) {
    auto done = std::make_shared<std::promise<Result<Json>>>();
    std::future<Result<Json>> reply = done->get_future();
    commands.dispatch(name, std::move(args), [done](Result<Json> r) { done->set_value(r); });
    return reply;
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
    const Result<Json> connected = call("ws_connect", {{"id", "main"}, {"url", url}});
    ASSERT_TRUE(connected.ok());
    generation = connected->get<std::uint64_t>();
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
    ASSERT_TRUE(loop.run_until([&] { return left() == kWindow; })) << "no opening budget";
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
    ASSERT_TRUE(loop.run_until([&] { return left() == 0 || s.failure.has_value(); },
                               std::chrono::seconds(30)));
    ASSERT_FALSE(s.failure) << *s.failure;
  }

  // A stream that has failed reports nothing more.
  void expect_failed_once(const Sending& s) {
    loop.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(s.failures, 1);
  }

  // The recipient takes `count` of our relay packets, skipping budget packets for its own side.
  // The page's own packets go to `page` (their numbers, in order), the stream's to `receiver`.
  void take_packets(Receiver& receiver, std::size_t count, std::vector<int>* page = nullptr) {
    for (std::size_t i = 0; i < count;) {
      const auto frame = caller->read(std::chrono::seconds(60));
      ASSERT_FALSE(frame.error);
      ASSERT_TRUE(frame.binary);
      ASSERT_GE(frame.data.size(), kRelayHeaderBytes);
      if (frame.data[0] == 99) continue;
      ASSERT_EQ(frame.data[0], 14);
      ASSERT_EQ(frame.data.substr(9, 8), relay_id);
      ++i;
      if (frame.data.size() == kRelayHeaderBytes + 5 && frame.data.substr(17, 4) == "PAGE") {
        ASSERT_TRUE(page) << "a page packet where none was sent";
        page->push_back(static_cast<std::uint8_t>(frame.data[21]));
        continue;
      }
      receiver.take(ByteView(reinterpret_cast<const std::uint8_t*>(frame.data.data()) + 17,
                             frame.data.size() - 17));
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
  std::uint64_t generation = 0;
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
    stream->on_sent = [&] { sent = true; };
    stream->on_failed = [&](std::string text) { failure = std::move(text); };
    stream->start();
    ASSERT_TRUE(
        loop.run_until([&] { return sent || failure || reader_failed; }, std::chrono::seconds(60)))
        << "stalled with a budget of " << left().value_or(-99) << ", " << received << " of "
        << packets << " packets received, server holding " << relay_server->stats().held_bytes;
    ASSERT_FALSE(failure) << *failure << " (budget " << left().value_or(-99) << ", " << received
                          << " of " << packets << " packets received, server holding "
                          << relay_server->stats().held_bytes << ")";
    ASSERT_FALSE(reader_failed);
    EXPECT_GE(left().value_or(0), 0) << "a packet went out without budget";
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

TEST_F(NativeSendThroughRelayToAWaitingRecipient,
       the_pages_packets_and_a_host_stream_on_one_relay_share_its_budget_and_never_overspend) {
  // The page sends three packets of its own, each answered once written.
  for (std::uint8_t n = 1; n <= 3; ++n) {
    const Result<Json> written = page_packet(n).get();
    ASSERT_TRUE(written.ok()) << written.error().text;
  }
  EXPECT_EQ(left(), kWindow - 3);

  // A host stream spends the rest, and every renewal, until the sockets to the recipient (who
  // reads nothing) are full and no budget comes for its wait.
  const auto wait = std::chrono::milliseconds(1000);
  const Bytes file = file_bytes(32 * 1048576, 21);
  auto a = start_sending("a", file, {"main", "CALLER01", relay_id, wait});
  ASSERT_TRUE(a);
  a->stream->start();
  ASSERT_TRUE(loop.run_until([&] { return a->failure.has_value(); }, std::chrono::seconds(30)));
  ASSERT_EQ(*a->failure, relay_stalled_text(wait));
  EXPECT_EQ(left(), 0) << "a packet went out without budget";

  // The page's next packets wait in the host for a budget, and so does its question.
  std::future<Result<Json>> fourth = page_packet(4);
  std::future<Result<Json>> fifth = page_packet(5);
  std::future<Result<Json>> asked =
      call_async("ws_relay_writable", {{"id", "main"}, {"sessionId", relay_id}});
  loop.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(left(), 0);
  EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "a page packet was answered before it could be written";
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The recipient reads; the server's renewals let the page's packets go, after the stream's.
  Receiver receiver(key, ChannelKind::relay);
  std::vector<int> page;
  while (page.size() < 5 && !HasFatalFailure()) take_packets(receiver, 1, &page);
  const Result<Json> fourth_written = fourth.get();
  const Result<Json> fifth_written = fifth.get();
  ASSERT_TRUE(fourth_written.ok()) << fourth_written.error().text;
  ASSERT_TRUE(fifth_written.ok()) << fifth_written.error().text;
  EXPECT_TRUE(asked.get().ok());

  EXPECT_EQ(page, (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_EQ(receiver.files().size(), 1U);
  EXPECT_TRUE(receiver.files()[0].indices_in_order);
  EXPECT_EQ(receiver.files()[0].failures, 0);
  EXPECT_GE(left().value_or(0), 0);
  // Never more relay packets in the server than the window.
  EXPECT_LE(relay_server->stats().peak_held_bytes,
            static_cast<std::size_t>(kWindow) * (kRelayHeaderBytes + 524287 + 9 + 28));
}

// The relay sink on the bridge's budgets, with the connection's queue in the test's hands.
TEST(RelaySinkOnTheBridgesBudget, a_stream_stopped_while_it_waits_leaves_nothing_to_go_later) {
  rtc::TestLoop loop;
  boost::asio::io_context timers;
  auto state = std::make_shared<bridge::WsState>();
  auto [sender, receiver] = bridge::make_command_queue();
  {
    std::unique_lock map_lock(state->connections->lock);
    state->connections->entries.emplace("main", bridge::ConnectionEntry{sender, 3});
  }
  std::vector<std::string> queued;
  boost::asio::co_spawn(
      timers,
      [&receiver = receiver, &queued]() -> boost::asio::awaitable<void> {
        for (;;) {
          std::optional<bridge::WsCommand> command = co_await receiver.receive();
          if (!command) co_return;
          if (auto* binary = std::get_if<bridge::WsBinary>(&*command)) {
            queued.emplace_back(binary->bytes.begin() + kRelayHeaderBytes, binary->bytes.end());
            binary->written.tell(true);
          }
        }
      },
      boost::asio::detached);
  auto reached = [&] {
    timers.poll();
    loop.run_until([] { return false; }, std::chrono::milliseconds(20));
    timers.poll();
    return queued;
  };
  auto grant = [&](std::int32_t budget) {
    Bytes frame(kBudgetPacketBytes);
    write_relay_header(frame, kPacketBudget, "SESSION1", "SERVER00");
    write_relay_budget(frame, budget);
    state->budgets->take("main", 3, frame);
  };
  auto envelope = [](char name) {
    Bytes bytes(kRelayHeaderBytes + 1);
    bytes.back() = static_cast<std::uint8_t>(name);
    return bytes;
  };

  grant(2);
  auto sink = RelaySink::attach(state, {"main", "PEERPEER", "SESSION1"}, loop.post(),
                                timers.get_executor());
  ASSERT_TRUE(sink.ok()) << sink.error().text;
  std::optional<std::string> failure;
  (*sink)->on_failed = [&](std::string text) { failure = std::move(text); };
  (*sink)->push({envelope('a'), envelope('b'), envelope('c'), envelope('d')});
  EXPECT_EQ(reached(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state->budgets->left((*sink)->relay()), 0);
  EXPECT_FALSE((*sink)->drained());

  (*sink)->stop();
  // The page's packet after the stop is the next to go once a budget comes.
  Bytes page(kRelayHeaderBytes + 1);
  write_relay_header(page, kRelayData, "PEERPEER", "SESSION1");
  page.back() = 'p';
  std::optional<bridge::RelaySpend> spent;
  const bridge::RelayBudgets::Handed handed =
      state->budgets->send((*sink)->relay(), sender, bridge::WsBinary{std::move(page)},
                           [&](bridge::RelaySpend outcome) { spent = outcome; });
  EXPECT_EQ(handed.now, bridge::RelaySpend::waiting);
  grant(5);
  EXPECT_EQ(spent, bridge::RelaySpend::sent);
  EXPECT_EQ(reached(), (std::vector<std::string>{"a", "b", "p"}));
  EXPECT_EQ(state->budgets->left((*sink)->relay()), 4);
  EXPECT_FALSE(failure) << "a stopped stream reports nothing";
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
    return Json{{"connection", "main"}, {"targetId", "CALLER01"}, {"sessionId", relay_id}};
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

  // The same file from the start, then from an offset, on the bridge's one budget.
  for (const std::int64_t stream : {1, 2}) {
    Json args{{"stream", stream}, {"handle", handle}, {"relay", relay_args()}};
    if (stream == 2) args["offset"] = 700000;
    const Result<Json> started = run("transfer.stream", args);
    ASSERT_TRUE(started.ok()) << started.error().text;
    std::optional<Json> ended;
    ASSERT_TRUE(loop.run_until([&] { return (ended = sent_event(stream)).has_value(); }))
        << "stream " << stream << " did not end";
    ASSERT_FALSE(ended->contains("message")) << (*ended)["message"];
    // The stream's end says which stream it was, and nothing of the budget.
    EXPECT_EQ(*ended, (Json{{"stream", stream}}));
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
  auto s = start_sending("g", file_bytes(8 * 1048576, 7), page_target());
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
  auto s = start_sending("h", file_bytes(32 * 1048576, 9), {"main", "CALLER01", relay_id, wait});
  ASSERT_TRUE(s);
  const auto started = std::chrono::steady_clock::now();
  s->stream->start();
  ASSERT_NO_FATAL_FAILURE(wait_until_out_of_budget(*s));
  ASSERT_TRUE(loop.run_until([&] { return s->failure.has_value(); }, std::chrono::seconds(30)))
      << "the sender still waits for a budget";
  EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
  EXPECT_EQ(*s->failure, relay_stalled_text(wait));
  EXPECT_FALSE(s->sent);
  EXPECT_EQ(left(), 0) << "a packet went out without budget";
  expect_failed_once(*s);
}

TEST_F(NativeSendThroughRelay,
       the_recipient_leaving_the_relay_fails_the_stream_at_once_saying_the_other_end_left) {
  // The recipient reads nothing, so the sender comes to wait for a budget; the budget wait
  // is the default, longer than this test waits for the failure.
  auto s = start_sending("p", file_bytes(32 * 1048576, 11), page_target());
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
  // The page's packets on the relay are refused from then on.
  const Result<Json> refused = page_packet(1).get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "The other end left the relay");
}

}  // namespace
}  // namespace skiffly::transfer
