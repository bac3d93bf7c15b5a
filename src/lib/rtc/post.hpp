// How webrtcbin's callbacks reach their owner: a task runner that runs tasks on the owner's
// thread (the GTK main thread in the host) in the order in which they were posted.
#pragma once

#include <functional>

namespace skiffly::rtc {

using Task = std::function<void()>;
using Post = std::function<void(Task)>;

}  // namespace skiffly::rtc
