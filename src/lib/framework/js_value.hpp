// Conversion between JSON values and the script engine's values that cross the web view's
// message channel. Byte values become Uint8Array and back, so bulk data never turns into text.
#pragma once

#include <jsc/jsc.h>

#include "framework/json.hpp"

namespace skiffly {

// Uint8Array (and other typed arrays, ArrayBuffers) become JSON binary values; undefined and
// functions become null.
Json json_from_js(JSCValue* value);

// Returns a new reference; JSON binary values become Uint8Array.
JSCValue* js_from_json(JSCContext* context, const Json& value);

}  // namespace skiffly
