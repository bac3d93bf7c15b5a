/*
 * Converts values by recursion between the script engine and Json, with bytes as the special case.
 * json_from_js accepts raw buffers or the wrapper object and yields JSON binary; js_from_json goes
 * back through the wrapper alone. bytes_unpacked and bytes_packed apply the same wrapper to Json
 * trees without a script context. The two directions share the base64 helpers, so malformed base64
 * becomes null whichever way it came in.
 */
#include "framework/js_value.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "handles/gobject_ptr.hpp"

namespace skiffly {
namespace {

// An object counts as bytes only when this is its sole key and holds a string. The page script has
// to use the same name.
constexpr const char* kBytesKey = "__bytes";

Json bytes_of_typed_array(JSCValue* value) {
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, &size));
  // The call above reports elements, while the copy needs bytes: three 16-bit elements are a
  // length of 3 but a size of 6.
  size = jsc_value_typed_array_get_size(value);
  return binary_json(Bytes(data, data + size));
}

Json bytes_of_array_buffer(JSCValue* value) {
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(value, &size));
  return binary_json(Bytes(data, data + size));
}

Json bytes_of_base64(const char* text) {
  const std::size_t length = std::strlen(text);
  // Base64 comes in groups of four characters; any other length is malformed and gives null. Empty
  // text passes and gives empty bytes.
  if (length % 4 != 0) return nullptr;
  Bytes out(length / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text),
                                static_cast<int>(length));
  if (n < 0) return nullptr;
  // The decoder counts padding as decoded zero bytes, so they are cut off here. Eight characters
  // ending in "==" give n = 6, less 2, which leaves 4 bytes.
  std::size_t padding = 0;
  if (length >= 1 && text[length - 1] == '=') ++padding;
  if (length >= 2 && text[length - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return binary_json(std::move(out));
}

std::string base64_of(const Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // the encoder writes. Five bytes need 4 * 2 + 1 = 9; n is then 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The page script wraps bytes as {"__bytes": base64}: WebKit's message channel does not carry
// typed arrays, and the engine's native base64 is far cheaper than arrays of numbers.
GObjectPtr<JSCValue> bytes_property(JSCValue* object) {
  const GStrvPtr names(jsc_value_object_enumerate_properties(object));
  // The list ends with a null entry, so a first name without a second means exactly one property.
  const bool only_bytes =
      names && names.get()[0] && !names.get()[1] && std::strcmp(names.get()[0], kBytesKey) == 0;
  if (!only_bytes) return nullptr;
  GObjectPtr<JSCValue> text(jsc_value_object_get_property(object, kBytesKey));
  // A "__bytes" that is not a string leaves the object an ordinary one.
  if (!jsc_value_is_string(text.get())) return nullptr;
  return text;
}

}  // namespace

Json json_from_js(JSCValue* value) {
  if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) return nullptr;
  if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) {
    const double d = jsc_value_to_double(value);
    const auto i = static_cast<std::int64_t>(d);
    // Whole numbers become JSON integers, so 3.0 gives 3 and 2.5 stays a double. The bounds lie
    // just inside 2^53, about 9.007e15, up to which a double holds each integer exactly.
    if (static_cast<double>(i) == d && d >= -9.0e15 && d <= 9.0e15) return i;
    return d;
  }
  if (jsc_value_is_string(value)) {
    const GCharPtr text(jsc_value_to_string(value));
    return text ? std::string(text.get()) : std::string();
  }
  // Typed arrays, buffers, functions and arrays are objects to the engine too, so they must be
  // tested before the general object branch below.
  if (jsc_value_is_typed_array(value)) return bytes_of_typed_array(value);
  if (jsc_value_is_array_buffer(value)) return bytes_of_array_buffer(value);
  if (jsc_value_is_function(value)) return nullptr;
  if (jsc_value_is_array(value)) {
    Json out = Json::array();
    const GObjectPtr<JSCValue> length_value(jsc_value_object_get_property(value, "length"));
    const auto length = static_cast<guint>(jsc_value_to_int32(length_value.get()));
    for (guint i = 0; i < length; ++i) {
      const GObjectPtr<JSCValue> item(jsc_value_object_get_property_at_index(value, i));
      out.push_back(json_from_js(item.get()));
    }
    return out;
  }
  if (jsc_value_is_object(value)) {
    if (const GObjectPtr<JSCValue> text = bytes_property(value)) {
      const GCharPtr base64(jsc_value_to_string(text.get()));
      return bytes_of_base64(base64.get());
    }
    Json out = Json::object();
    const GStrvPtr names(jsc_value_object_enumerate_properties(value));
    // An object without enumerable properties may give a null list; the result is then an empty
    // JSON object.
    for (gchar** name = names.get(); name && *name; ++name) {
      const GObjectPtr<JSCValue> item(jsc_value_object_get_property(value, *name));
      out[*name] = json_from_js(item.get());
    }
    return out;
  }
  return nullptr;
}

GObjectPtr<JSCValue> js_from_json(JSCContext* context, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return adopt(jsc_value_new_null(context));
    case Json::value_t::boolean:
      return adopt(jsc_value_new_boolean(context, value.get<bool>()));
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers also cross as doubles, the engine's number type, so those beyond 2^53 may be
      // rounded.
      return adopt(jsc_value_new_number(context, value.get<double>()));
    case Json::value_t::string:
      return adopt(jsc_value_new_string(context, value.get_ref<const std::string&>().c_str()));
    case Json::value_t::binary: {
      auto object = adopt(jsc_value_new_object(context, nullptr, nullptr));
      const GObjectPtr<JSCValue> text(
          jsc_value_new_string(context, base64_of(value.get_binary()).c_str()));
      jsc_value_object_set_property(object.get(), kBytesKey, text.get());
      return object;
    }
    case Json::value_t::array: {
      // The array owns its items.
      const GPtrArrayPtr items(g_ptr_array_new_with_free_func(g_object_unref));
      for (const Json& item : value) {
        // release() gives the reference to the array, whose free function drops it; keeping it in
        // a smart pointer as well would free the item twice.
        g_ptr_array_add(items.get(), js_from_json(context, item).release());
      }
      return adopt(jsc_value_new_array_from_garray(context, items.get()));
    }
    case Json::value_t::object: {
      auto object = adopt(jsc_value_new_object(context, nullptr, nullptr));
      for (const auto& [name, item] : value.items()) {
        // Setting the property does not take over this reference, so it is dropped here at the end
        // of each turn.
        const GObjectPtr<JSCValue> converted = js_from_json(context, item);
        jsc_value_object_set_property(object.get(), name.c_str(), converted.get());
      }
      return object;
    }
  }
  return adopt(jsc_value_new_null(context));
}

Json bytes_unpacked(Json value) {
  if (value.is_array()) {
    // Each child is moved out, converted and put back, which avoids copying large subtrees.
    for (Json& item : value) item = bytes_unpacked(std::move(item));
  } else if (value.is_object()) {
    // The same test as bytes_property makes, so an object with further keys stays an object.
    if (value.size() == 1 && value.contains(kBytesKey) && value[kBytesKey].is_string()) {
      return bytes_of_base64(value[kBytesKey].get_ref<const std::string&>().c_str());
    }
    for (auto& [key, item] : value.items()) item = bytes_unpacked(std::move(item));
  }
  return value;
}

Json bytes_packed(const Json& value) {
  // The double braces build an object with one key, not a two-item array.
  if (value.is_binary()) return Json{{kBytesKey, base64_of(value.get_binary())}};
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(bytes_packed(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = bytes_packed(item);
    return out;
  }
  return value;
}

}  // namespace skiffly
