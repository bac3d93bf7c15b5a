#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rtc/state.hpp"

namespace skiffly::rtc {
namespace {

// The page's RTCPeerConnection and RTCDataChannel stand-ins take these words as they are.
TEST(State, EachStateReachesThePageAsTheBrowsersWord) {
  const struct {
    State state;
    const char* text;
  } cases[] = {
      {State::fresh, "new"},
      {State::checking, "checking"},
      {State::completed, "completed"},
      {State::connecting, "connecting"},
      {State::connected, "connected"},
      {State::disconnected, "disconnected"},
      {State::failed, "failed"},
      {State::open, "open"},
      {State::closing, "closing"},
      {State::closed, "closed"},
      {State::stable, "stable"},
      {State::have_local_offer, "have-local-offer"},
      {State::have_remote_offer, "have-remote-offer"},
      {State::have_local_pranswer, "have-local-pranswer"},
      {State::have_remote_pranswer, "have-remote-pranswer"},
  };
  std::set<std::string> words;
  for (const auto& c : cases) {
    EXPECT_STREQ(state_text(c.state), c.text);
    words.insert(state_text(c.state));
  }
  // One word per state: no two states read alike on the page.
  EXPECT_EQ(words.size(), std::size(cases));
}

}  // namespace
}  // namespace skiffly::rtc
