// Owning handles for GLib and GObject references: each reference has one owner and is released
// once, on whichever path leaves the scope.
#pragma once

#include <memory>
#include <string>

#include <glib-object.h>

namespace skiffly {

// The deleter of every handle: calls `Free` on the pointer (never on null).
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

// Owns one reference to a T, released with `Free`.
template <class T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

// A GObject or any subclass, GStreamer's elements, pads and buses included. The type may stay
// incomplete, so a header can hold one without including its library.
template <class T>
using GObjectPtr = Handle<T, g_object_unref>;

using GErrorPtr = Handle<GError, g_error_free>;
using GCharPtr = Handle<gchar, g_free>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GPtrArrayPtr = Handle<GPtrArray, g_ptr_array_unref>;
// A NULL-terminated array of strings ("transfer full" gchar**).
using GStrvPtr = Handle<gchar*, g_strfreev>;

// A list that owns the GObjects it holds, such as the files a chooser returns.
inline void free_object_list(GSList* list) {
  g_slist_free_full(list, g_object_unref);
}
using GObjectListPtr = Handle<GSList, free_object_list>;

// The error's message, or `fallback` when there is none.
inline std::string error_text(const GErrorPtr& error, const char* fallback) {
  return error && error->message ? error->message : fallback;
}

// Takes over a reference the caller already owns (a "transfer full" result).
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a reference of our own to an object someone else holds.
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref(object);
  return GObjectPtr<T>(object);
}

// Fills a handle through a C out-parameter: `call(..., out_ptr(error))`. The handle takes the
// pointer when the full expression ends.
template <class T, auto Free>
class OutParam {
 public:
  explicit OutParam(Handle<T, Free>& handle) : handle_(handle) {}
  ~OutParam() { handle_.reset(raw_); }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  operator T**() { return &raw_; }

 private:
  Handle<T, Free>& handle_;
  T* raw_ = nullptr;
};

template <class T, auto Free>
OutParam<T, Free> out_ptr(Handle<T, Free>& handle) {
  return OutParam<T, Free>(handle);
}

}  // namespace skiffly
