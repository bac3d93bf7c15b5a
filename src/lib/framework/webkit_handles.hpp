// Owning handles for WebKit's boxed values; its objects are GObjects and go in GObjectPtr.
#pragma once

#include <webkit2/webkit2.h>

#include "handles/gobject_ptr.hpp"

namespace skiffly {

using UserScriptPtr = Handle<WebKitUserScript, webkit_user_script_unref>;
using ScriptMessageReplyPtr = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using SecurityOriginPtr = Handle<WebKitSecurityOrigin, webkit_security_origin_unref>;
using ApplicationInfoPtr = Handle<WebKitApplicationInfo, webkit_application_info_unref>;

}  // namespace skiffly
