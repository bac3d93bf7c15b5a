#include "framework/js_value.hpp"

#include <cstring>

namespace skiffly {
namespace {

Json bytes_of_typed_array(JSCValue* value) {
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(value, &size));
  size = jsc_value_typed_array_get_size(value);
  return binary_json(Bytes(data, data + size));
}

Json bytes_of_array_buffer(JSCValue* value) {
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(jsc_value_array_buffer_get_data(value, &size));
  return binary_json(Bytes(data, data + size));
}

}  // namespace

Json json_from_js(JSCValue* value) {
  if (jsc_value_is_null(value) || jsc_value_is_undefined(value)) return nullptr;
  if (jsc_value_is_boolean(value)) return static_cast<bool>(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) {
    const double d = jsc_value_to_double(value);
    const auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d && d >= -9.0e15 && d <= 9.0e15) return i;
    return d;
  }
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    Json out = text ? std::string(text) : std::string();
    g_free(text);
    return out;
  }
  if (jsc_value_is_typed_array(value)) return bytes_of_typed_array(value);
  if (jsc_value_is_array_buffer(value)) return bytes_of_array_buffer(value);
  if (jsc_value_is_function(value)) return nullptr;
  if (jsc_value_is_array(value)) {
    Json out = Json::array();
    JSCValue* length_value = jsc_value_object_get_property(value, "length");
    const auto length = static_cast<guint>(jsc_value_to_int32(length_value));
    g_object_unref(length_value);
    for (guint i = 0; i < length; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      out.push_back(json_from_js(item));
      g_object_unref(item);
    }
    return out;
  }
  if (jsc_value_is_object(value)) {
    Json out = Json::object();
    gchar** names = jsc_value_object_enumerate_properties(value);
    for (gchar** name = names; name && *name; ++name) {
      JSCValue* item = jsc_value_object_get_property(value, *name);
      out[*name] = json_from_js(item);
      g_object_unref(item);
    }
    g_strfreev(names);
    return out;
  }
  return nullptr;
}

JSCValue* js_from_json(JSCContext* context, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return jsc_value_new_null(context);
    case Json::value_t::boolean:
      return jsc_value_new_boolean(context, value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return jsc_value_new_number(context, value.get<double>());
    case Json::value_t::string:
      return jsc_value_new_string(context, value.get_ref<const std::string&>().c_str());
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, bytes.size());
      if (!bytes.empty()) {
        gsize size = 0;
        void* data = jsc_value_typed_array_get_data(array, &size);
        std::memcpy(data, bytes.data(), bytes.size());
      }
      return array;
    }
    case Json::value_t::array: {
      GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
      for (const Json& item : value) g_ptr_array_add(items, js_from_json(context, item));
      JSCValue* array = jsc_value_new_array_from_garray(context, items);
      g_ptr_array_unref(items);
      return array;
    }
    case Json::value_t::object: {
      JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
      for (const auto& [name, item] : value.items()) {
        JSCValue* converted = js_from_json(context, item);
        jsc_value_object_set_property(object, name.c_str(), converted);
        g_object_unref(converted);
      }
      return object;
    }
  }
  return jsc_value_new_null(context);
}

}  // namespace skiffly
