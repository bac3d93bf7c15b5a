// The native sender against a native receiver over a loopback pair of the host's peer
// connections: the page's packets, whole files, and the edges (stop, a file that changes, a
// channel that closes).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "receiver.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/test_loop.hpp"
#include "transfer/data_channel_sink.hpp"
#include "transfer/file_stream.hpp"
#include "transfer/stream.hpp"

namespace skiffly::transfer {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::page_packet_sizes;
using testing::Receiver;
using testing::sha256_hex;
using testing::write_file;

// Filled in by the callbacks that start() installs, which hold it by reference. A test therefore
// declares its Outcome before the stream, so that it is destroyed after the test's own handle to
// it.
struct Outcome {
  bool sent = false;
  std::optional<std::string> failure;
  std::uint64_t progress = 0;
  int progress_reports = 0;
};

class NativeSendOverDataChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes key_bytes(kKeyBytes);
    RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size()));
    // take() empties key_bytes, so the key lives on only in this shared object. The receiver and
    // every Sealer use the same one; with another key the far end could open no envelope.
    key = std::move(ShareKey::take(key_bytes).value());
    receiver = std::make_unique<Receiver>(key, ChannelKind::data_channel);
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process reuse the name, which works because TearDown removes the directory.
    dir = fs::temp_directory_path() / ("skiffly-send-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Last on purpose: a failed ASSERT inside connect() only returns from connect(), and
    // GoogleTest then skips the test body because SetUp failed.
    connect();
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that failed part way, when either end may still be null.
    if (offerer) offerer->close();
    if (answerer) answerer->close();
    fs::remove_all(dir);
  }

  void connect() {
    rtc::Configuration config;
    config.local_addresses = {"127.0.0.1"};
    offerer = std::move(rtc::PeerConnection::create(config, loop.post()).value());
    answerer = std::move(rtc::PeerConnection::create(config, loop.post()).value());
    // Each end hands its candidates straight to the other, with no signalling server between them.
    // The handlers are in place before the offer is made, since setting a local description starts
    // the gathering of candidates.
    for (auto [self, other] : {std::pair{offerer, answerer}, std::pair{answerer, offerer}}) {
      self->on_ice_candidate = [other](std::optional<rtc::IceCandidate> candidate) {
        if (candidate) other->add_ice_candidate(*candidate, [](Status) {});
      };
    }
    // Only the offerer creates a channel; the answerer gets its end here. The handlers are set
    // within this callback, so that the channel's opening and first packet find them there.
    answerer->on_data_channel = [this](std::shared_ptr<rtc::DataChannel> channel) {
      far_channel = channel;
      channel->on_open = [this] { far_open = true; };
      channel->on_binary = [this](Bytes data) { receiver->take(data); };
    };
    // The channel has to exist before the offer is made, or the offer would have no data section
    // to negotiate.
    channel = std::move(offerer->create_data_channel("sendDataChannel", {}).value());
    channel->on_open = [this] { near_open = true; };
    bool negotiated = false;
    // One round of offer and answer: each description is set as local on the end that made it and
    // as remote on the other. The flag turns true only when the offerer has taken the answer, the
    // last step.
    offerer->create_offer([this, &negotiated](Result<rtc::Description> offer) {
      offerer->set_local_description(*offer, [](Status) {});
      answerer->set_remote_description(*offer, [this, &negotiated](Status) {
        answerer->create_answer([this, &negotiated](Result<rtc::Description> answer) {
          answerer->set_local_description(*answer, [](Status) {});
          offerer->set_remote_description(*answer, [&negotiated](Status) { negotiated = true; });
        });
      });
    });
    // The two ends report their opening separately and in no fixed order, so both flags are
    // awaited along with the negotiation.
    ASSERT_TRUE(loop.run_until([&] { return negotiated && near_open && far_open; }))
        << "the loopback channel did not open";
  }

  // Opens the file, joins it to the near channel and starts it. `offset` is the file byte asked
  // for, and `up_to` the file byte the stream may go to. It is an optional because a limit of 0 is
  // a case of its own, different from no limit.
  std::shared_ptr<Stream> start(const fs::path& path, FileInfo info, Outcome& outcome,
                                std::uint64_t offset = 0,
                                std::optional<std::uint64_t> up_to = std::nullopt) {
    // The 0 before the offset is the headroom in front of each envelope. A data channel needs
    // none, while the relay tests pass kRelayHeaderBytes there.
    auto source = FileStream::open(path.string(), std::move(info), ChannelKind::data_channel,
                                   std::move(Sealer::create(key).value()), 0, offset);
    EXPECT_TRUE(source.ok()) << source.error().text;
    auto stream = std::make_shared<Stream>(std::move(*source), DataChannelSink::attach(channel),
                                           pool.get_executor(), loop.post());
    // All three callbacks are set before start(), so that no early report is lost.
    stream->on_sent = [&outcome] { outcome.sent = true; };
    stream->on_failed = [&outcome](std::string text) { outcome.failure = std::move(text); };
    stream->on_progress = [&outcome](std::uint64_t sent) {
      outcome.progress = sent;
      ++outcome.progress_reports;
    };
    // The limit goes in before start(); set later, it could come after the stream had already
    // passed it.
    if (up_to) stream->allow(*up_to);
    stream->start();
    return stream;
  }

  // Runs until nothing new has arrived for a while.
  void settle() {
    // A count no file reaches, so the loop waits at least one round. If 0 bytes have arrived and
    // none follow, `before` goes to 0, one full wait passes and the second comparison ends it.
    std::uint64_t before = ~0ull;
    while (receiver->data_bytes() != before) {
      before = receiver->data_bytes();
      // Long enough that a loaded machine's pause in delivery is not taken for the end.
      loop.run_until([] { return false; }, std::chrono::milliseconds(1500));
    }
  }

  rtc::TestLoop loop;
  // Declared after the loop and so destroyed before it: the pool's destructor joins its thread
  // while the loop its work may post to still exists.
  boost::asio::thread_pool pool{1};
  std::shared_ptr<const ShareKey> key;
  std::unique_ptr<Receiver> receiver;
  fs::path dir;
  std::shared_ptr<rtc::PeerConnection> offerer;
  std::shared_ptr<rtc::PeerConnection> answerer;
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<rtc::DataChannel> far_channel;
  bool near_open = false;
  bool far_open = false;
};

TEST_F(NativeSendOverDataChannel,
       files_of_every_boundary_size_arrive_whole_in_the_page_senders_packets) {
  // Sizes on and either side of one chunk (16384) and of 31 chunks (507904). For instance, 507905
  // bytes make 31 full packets and one of a single byte, and 3 MiB and 7 bytes make 192 full
  // packets and one of 7. An empty file still has one data packet, of no bytes.
  const std::uint64_t sizes[] = {0,      1,      16383,  16384,          16385,
                                 507903, 507904, 507905, 3 * 1048576 + 7};
  // Each file gets its own seed, so bytes left over from an earlier file cannot pass for this
  // one's.
  unsigned seed = 1;
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Bytes bytes = file_bytes(size, seed++);
    const fs::path path = write_file(dir, "file-" + std::to_string(size) + ".bin", bytes);
    Outcome outcome;
    const FileInfo info{"folder/file.bin", "file.bin", size, "application/octet-stream"};
    auto stream = start(path, info, outcome);
    // Counted before the loop runs again, as the new file's record raises the count once it is
    // delivered.
    const std::size_t files_before = receiver->files().size();
    const std::vector<std::size_t> expected = page_packet_sizes(ChannelKind::data_channel, size);
    // `sent` speaks for the sender only, so the wait also needs the packets at the far end. A
    // failure ends the wait early and its text is shown below.
    ASSERT_TRUE(loop.run_until([&] {
      return outcome.failure || (outcome.sent && receiver->files().size() == files_before + 1 &&
                                 receiver->files().back().packet_sizes.size() >= expected.size());
    })) << "the file did not arrive";
    ASSERT_FALSE(outcome.failure) << *outcome.failure;
    auto& got = receiver->files().back();
    // The record repeats the FileInfo, not the path on disk, which here has another name.
    EXPECT_EQ(got.record, (Json{{"relativePath", "folder/file.bin"},
                                {"name", "file.bin"},
                                {"size", size},
                                {"type", "application/octet-stream"}}));
    EXPECT_EQ(got.packet_sizes, expected);
    EXPECT_TRUE(got.indices_in_order);
    EXPECT_EQ(got.failures, 0);
    EXPECT_EQ(got.sha256(), sha256_hex(bytes));
    // For an empty file the check would prove nothing, since progress starts at 0.
    if (size > 0) {
      EXPECT_EQ(outcome.progress, size) << "the last progress report is the whole file";
    }
  }
}

TEST_F(NativeSendOverDataChannel,
       a_file_asked_from_an_offset_arrives_from_its_chunk_and_progress_counts_this_streams_bytes) {
  const std::uint64_t size = 3 * 1048576 + 7;
  // 1053576 lies 5000 bytes into chunk 64 (64 * 16384 = 1048576). The stream goes back to that
  // chunk's start and sends those 5000 bytes too.
  const std::uint64_t offset = 1048576 + 5000;
  const std::uint64_t first = 1048576;  // chunk 64
  const Bytes bytes = file_bytes(size, 12);
  const fs::path path = write_file(dir, "resumed.bin", bytes);
  Outcome outcome;
  auto stream = start(path, {"resumed.bin", "resumed.bin", size, ""}, outcome, offset);
  // What remains is 2097159 bytes: 128 full packets and one of 7 bytes.
  const std::vector<std::size_t> expected =
      page_packet_sizes(ChannelKind::data_channel, size - first);
  ASSERT_TRUE(loop.run_until([&] {
    return outcome.failure || (outcome.sent && receiver->files().size() == 1 &&
                               receiver->files().back().packet_sizes.size() >= expected.size());
  })) << "the file did not arrive";
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  auto& got = receiver->files().back();
  // `size` stays that of the whole file, and `offset` is the rounded start, not the byte asked
  // for. The receiver divides it by 16384 to get the first index it expects, 64.
  EXPECT_EQ(got.record, (Json{{"relativePath", "resumed.bin"},
                              {"name", "resumed.bin"},
                              {"size", size},
                              {"type", ""},
                              {"offset", first}}));
  ASSERT_TRUE(got.first_index.has_value());
  EXPECT_EQ(*got.first_index, 64U);
  EXPECT_TRUE(got.indices_in_order);
  EXPECT_EQ(got.packet_sizes, expected);
  EXPECT_EQ(got.failures, 0);
  EXPECT_EQ(got.sha256(),
            sha256_hex(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end())));
  EXPECT_EQ(outcome.progress, size - first) << "progress counts the bytes this stream sent";
}

// The page lets a stream go only so far ahead of what the recipient has taken: the limit is a
// byte of the file, also for a stream that starts past 0, and a batch may cross it.
TEST_F(NativeSendOverDataChannel,
       a_stream_stops_at_its_allowed_byte_and_goes_on_when_allowed_more) {
  const std::uint64_t size = 6 * 1048576 + 9;
  const Bytes bytes = file_bytes(size, 31);
  const fs::path path = write_file(dir, "allowed.bin", bytes);
  struct Case {
    std::uint64_t offset;
    std::uint64_t up_to;
  };
  // A limit inside the file, a limit for a stream that starts past 0, and a limit of 0 that holds
  // the stream at its very beginning.
  for (const Case c : {Case{0, 2 * 1048576}, Case{1048576, 2 * 1048576 + 1}, Case{0, 0}}) {
    SCOPED_TRACE("from " + std::to_string(c.offset) + " up to " + std::to_string(c.up_to));
    Outcome outcome;
    const std::size_t files_before = receiver->files().size();
    auto stream = start(path, {"allowed.bin", "allowed.bin", size, ""}, outcome, c.offset, c.up_to);
    settle();
    // data_bytes() looks at the newest file only. If not even this stream's record has come, that
    // is the previous case's file, so nothing is counted.
    const std::uint64_t held = receiver->files().size() > files_before ? receiver->data_bytes() : 0;
    EXPECT_FALSE(outcome.sent) << "the stream went past its limit to the end";
    // The limit is a position in the file, so the start is added to what arrived. From 1048576
    // with a limit of 2097153, at least 1048577 bytes must have come.
    EXPECT_GE(c.offset + held, c.up_to) << "the stream stopped before its limit";
    EXPECT_LE(c.offset + held, std::max(c.up_to, c.offset) + kBlockBytes)
        << "more than a batch past";
    // A lower limit changes nothing; a higher one lets the stream finish.
    stream->allow(c.up_to / 2);
    stream->allow(size);
    ASSERT_TRUE(loop.run_until([&] { return outcome.failure || outcome.sent; }));
    ASSERT_FALSE(outcome.failure) << *outcome.failure;
    // The sender can finish before the last packets are delivered. Waiting for them also keeps
    // this case's bytes out of the next one, which uses the same channel.
    ASSERT_TRUE(loop.run_until([&] { return receiver->data_bytes() == size - c.offset; }));
    EXPECT_EQ(
        receiver->files().back().sha256(),
        sha256_hex(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(c.offset), bytes.end())));
  }
}

TEST_F(NativeSendOverDataChannel, a_stopped_stream_sends_nothing_more_and_reports_nothing) {
  const std::uint64_t size = 24 * 1048576;
  const fs::path path = write_file(dir, "big.bin", file_bytes(size, 9));
  Outcome outcome;
  auto stream = start(path, {"big.bin", "big.bin", size, ""}, outcome);
  // The stop has to fall in mid-stream: some data has arrived, and most of the 24 MiB is still to
  // come.
  ASSERT_TRUE(loop.run_until([&] { return receiver->data_bytes() >= 1048576; }));
  stream->stop();
  // Read before the loop runs again, so the difference below covers only what arrives after the
  // stop.
  const std::uint64_t at_stop = receiver->data_bytes();
  settle();
  // What the channel had queued still arrives, and the block in hand at most; nothing read
  // after the stop does.
  const std::uint64_t arrived = receiver->data_bytes();
  EXPECT_LT(arrived, size);
  EXPECT_LE(arrived - at_stop, kQueueHighBytes + kBlockBytes)
      << "packets kept coming after the stop";
  EXPECT_FALSE(outcome.sent);
  EXPECT_FALSE(outcome.failure);
  EXPECT_TRUE(receiver->files().back().indices_in_order);
}

TEST_F(NativeSendOverDataChannel, a_file_that_shrinks_while_sent_fails_once_and_never_completes) {
  const std::uint64_t size = 24 * 1048576;
  const fs::path path = write_file(dir, "shrinks.bin", file_bytes(size, 3));
  Outcome outcome;
  auto stream = start(path, {"shrinks.bin", "shrinks.bin", size, ""}, outcome);
  // Data has arrived, so the file was opened at its full size. Shrunk any earlier, it would be
  // refused by open(), as the next test shows.
  ASSERT_TRUE(loop.run_until([&] { return receiver->data_bytes() > 0; }));
  fs::resize_file(path, 1048576);
  ASSERT_TRUE(loop.run_until([&] { return outcome.failure.has_value() || outcome.sent; }));
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(*outcome.failure, "shrinks.bin changed after it was chosen");
  EXPECT_FALSE(outcome.sent);
  settle();
  EXPECT_LT(receiver->data_bytes(), size) << "the recipient must not complete a changed file";
}

TEST_F(NativeSendOverDataChannel, a_file_changed_or_gone_before_it_is_sent_sends_nothing) {
  const fs::path path = write_file(dir, "small.bin", file_bytes(100, 4));
  // The file holds 100 bytes and the info says 99. Both cases here fail in open(), before there is
  // a stream that could send a record.
  auto changed =
      FileStream::open(path.string(), {"small.bin", "small.bin", 99, ""}, ChannelKind::data_channel,
                       std::move(Sealer::create(key).value()), 0);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().text, "small.bin changed after it was chosen");
  auto gone =
      FileStream::open((dir / "missing.bin").string(), {"missing.bin", "missing.bin", 1, ""},
                       ChannelKind::data_channel, std::move(Sealer::create(key).value()), 0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text, "missing.bin can no longer be read: No such file or directory");
}

TEST_F(NativeSendOverDataChannel,
       a_channel_that_closes_under_a_stream_reports_connection_lost_once) {
  const std::uint64_t size = 24 * 1048576;
  const fs::path path = write_file(dir, "closing.bin", file_bytes(size, 5));
  Outcome outcome;
  int failures = 0;
  auto stream = start(path, {"closing.bin", "closing.bin", size, ""}, outcome);
  // Takes the place of the callback set by start() before the loop runs again, because Outcome
  // keeps only the last failure and does not count them.
  stream->on_failed = [&](std::string text) {
    outcome.failure = std::move(text);
    ++failures;
  };
  ASSERT_TRUE(loop.run_until([&] { return receiver->data_bytes() > 0; }));
  channel->close();
  ASSERT_TRUE(loop.run_until([&] { return outcome.failure.has_value(); }));
  EXPECT_EQ(*outcome.failure, "Connection lost");
  // Time for a second report to show up, if there were one.
  loop.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(outcome.sent);
}

}  // namespace
}  // namespace skiffly::transfer
