/*
 * Maps a state to the browser API's word for it through one switch; the results are string
 * literals, so the caller never frees them.
 */
#include "rtc/state.hpp"

namespace skiffly::rtc {

const char* state_text(State state) {
  switch (state) {
    // `new` is a C++ keyword, so this enumerator cannot share its word's spelling.
    case State::fresh:
      return "new";
    case State::checking:
      return "checking";
    case State::completed:
      return "completed";
    case State::connecting:
      return "connecting";
    case State::connected:
      return "connected";
    case State::disconnected:
      return "disconnected";
    case State::failed:
      return "failed";
    case State::open:
      return "open";
    case State::closing:
      return "closing";
    case State::closed:
      return "closed";
    case State::stable:
      return "stable";
    case State::have_local_offer:
      return "have-local-offer";
    case State::have_remote_offer:
      return "have-remote-offer";
    case State::have_local_pranswer:
      return "have-local-pranswer";
    case State::have_remote_pranswer:
      return "have-remote-pranswer";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "closed";
}

}  // namespace skiffly::rtc
