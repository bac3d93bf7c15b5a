/*
 * Checks how a peer's max-message-size attribute is read, how it is rewritten for webrtcbin, and
 * how the host puts its own size in. Each case builds a small SDP text, parses it and lets the
 * functions change the parsed message in place.
 */
#include <gtest/gtest.h>

#include <gst/sdp/sdp.h>

#include <optional>
#include <string>

#include "rtc/detail/sdp_message_size.hpp"

namespace skiffly::rtc::detail {
namespace {

// A description with one data-channel section, naming `size` when there is one.
std::string description(const std::optional<std::string>& size) {
  std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\na=sctp-port:5000\r\n";
  // Appended after the m= line, the attribute belongs to the media section, which is where size()
  // looks for it.
  if (size) sdp += "a=max-message-size:" + *size + "\r\n";
  return sdp;
}

struct Sdp {
  explicit Sdp(const std::string& text) {
    EXPECT_EQ(gst_sdp_message_new_from_text(text.c_str(), &message), GST_SDP_OK);
  }
  ~Sdp() { gst_sdp_message_free(message); }
  std::string size() const {
    const char* value =
        gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, 0), "max-message-size");
    return value ? value : "(none)";
  }
  GstSDPMessage* message = nullptr;
};

TEST(MessageSize, ThePeersSizeIsReadAsTheRulesForDataChannelsSay) {
  struct Case {
    std::optional<std::string> named;
    std::uint64_t limit;
    std::string for_webrtcbin;
  };
  const Case cases[] = {
      {std::nullopt, 65536, "(none)"},
      {"262144", 262144, "262144"},
      {"65536", 65536, "65536"},
      {"1073741823", 1073741823, "1073741823"},
      {"0", kNoMessageSizeLimit, "2147483647"},
      {"4294967296", 4294967296, "2147483647"},
      {"99999999999999999999999", kNoMessageSizeLimit, "2147483647"},
      {"lots", 65536, "65536"},
      {"-5", 65536, "65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.value_or("(none)"));
    Sdp sdp(description(c.named));
    // The limit is read before the rewrite, which can lose it: 4294967296 is the real limit, but
    // the attribute holds 2147483647 afterwards.
    EXPECT_EQ(remote_max_message_size(sdp.message), c.limit);
    fit_remote_size_for_webrtcbin(sdp.message);
    EXPECT_EQ(sdp.size(), c.for_webrtcbin);
  }
}

TEST(MessageSize, TheHostAdvertisesItsOwnSizeInPlaceOfAnyOther) {
  for (const auto& named : {std::optional<std::string>{}, std::optional<std::string>{"65536"}}) {
    Sdp sdp(description(named));
    advertise_max_message_size(sdp.message);
    EXPECT_EQ(sdp.size(), "262144");
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.message, 0);
    int named_times = 0;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      // Attributes are counted by key because a lookup by name returns just the first match and
      // would hide a leftover "65536" behind the new value.
      named_times += std::string(gst_sdp_media_get_attribute(media, i)->key) == "max-message-size";
    }
    EXPECT_EQ(named_times, 1);
  }
}

}  // namespace
}  // namespace skiffly::rtc::detail
