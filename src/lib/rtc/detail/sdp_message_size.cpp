/*
 * Reads and rewrites the max-message-size attribute of the data-channel sections in an SDP
 * message. Reading goes from section to text to number and gives the default where the section,
 * the attribute or the number is missing. Writing drops the old attribute and adds a new one.
 * fit_remote_size_for_webrtcbin does both on one message, so a caller that wants the peer's own
 * limit has to read it first.
 */
#include "rtc/detail/sdp_message_size.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace skiffly::rtc::detail {
namespace {

constexpr const char* kAttribute = "max-message-size";

bool is_data_channel_section(const GstSDPMedia* media) {
  const gchar* kind = gst_sdp_media_get_media(media);
  return kind && std::string_view(kind) == "application";
}

// The section's size as written, when it names one.
std::optional<std::string_view> named_size(const GstSDPMedia* media) {
  const gchar* value = gst_sdp_media_get_attribute_val(media, kAttribute);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

// The text has to be digits to its end, trailing spaces aside: "65536 " gives 65536, while "64k",
// "-1" and "" give nothing.
std::optional<std::uint64_t> read_size(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Past 2^64 bytes is no limit to anything that can be sent.
  if (error == std::errc::result_out_of_range) return kNoMessageSizeLimit;
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void set_size(GstSDPMedia* media, const std::string& value) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media);) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (attribute->key && std::string_view(attribute->key) == kAttribute) {
      gst_sdp_media_remove_attribute(media, i);
    } else {
      // Removing an attribute moves the later ones down a place, so the index advances only past
      // one that stays; duplicates go too.
      ++i;
    }
  }
  gst_sdp_media_add_attribute(media, kAttribute, value.c_str());
}

}  // namespace

void advertise_max_message_size(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    if (is_data_channel_section(media)) set_size(media, std::to_string(kLocalMaxMessageSize));
  }
}

std::uint64_t remote_max_message_size(const GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (!is_data_channel_section(media)) continue;
    // The first data-channel section decides, even when it names no size.
    const auto text = named_size(media);
    if (!text) return kDefaultMaxMessageSize;
    const auto size = read_size(*text);
    if (!size) return kDefaultMaxMessageSize;
    return *size == 0 ? kNoMessageSizeLimit : *size;
  }
  return kDefaultMaxMessageSize;
}

void fit_remote_size_for_webrtcbin(GstSDPMessage* sdp) {
  const std::uint64_t size = std::min<std::uint64_t>(remote_max_message_size(sdp), INT_MAX);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    // A section without the attribute is left without it.
    if (is_data_channel_section(media) && named_size(media)) set_size(media, std::to_string(size));
  }
}

}  // namespace skiffly::rtc::detail
