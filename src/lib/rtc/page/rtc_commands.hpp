// The "rtc.*" commands: the page's RTCPeerConnection and RTCDataChannel calls, decoded and
// run on the connections and channels of an RtcRegistry, which reports back with "rtc-*"
// events. Commands run on the owner's thread (the main thread).
#pragma once

#include <memory>

#include "commands/commands.hpp"
#include "commands/events.hpp"
#include "rtc/page/rtc_registry.hpp"
#include "rtc/post.hpp"

namespace skiffly::rtc {

// Makes the registry and registers its commands, which keep it alive; events go to `events`.
std::shared_ptr<RtcRegistry> register_rtc_commands(Commands& commands, Events& events, Post post);

}  // namespace skiffly::rtc
