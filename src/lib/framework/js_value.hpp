// Conversion between JSON values and the script engine's values that cross the web view's
// message channel. Bytes cross as {"__bytes": base64} (the channel carries no typed arrays);
// the page script turns them into Uint8Array and back.
#pragma once

#include <jsc/jsc.h>

#include "core/json.hpp"
#include "handles/gobject_ptr.hpp"

namespace skiffly {

// {"__bytes": base64}, typed arrays and ArrayBuffers become JSON binary values; undefined and
// functions become null.
Json json_from_js(JSCValue* value);

// JSON binary values become {"__bytes": base64}.
GObjectPtr<JSCValue> js_from_json(JSCContext* context, const Json& value);

// The same forms for JSON that crosses as text: {"__bytes": base64} objects become binary
// values, and back.
Json bytes_unpacked(Json value);
Json bytes_packed(const Json& value);

}  // namespace skiffly
