// A GStreamer signal handler's tie to its owner. Handlers run on GStreamer threads, where the
// owner may already be gone; they only post work, which finds the owner (or not) on its thread.
#pragma once

#include <memory>
#include <utility>

#include <glib-object.h>

#include "rtc/post.hpp"

namespace skiffly::rtc::detail {

template <class Owner>
struct Link {
  Post post;
  std::weak_ptr<Owner> owner;
};

template <class Owner>
gulong connect_linked(gpointer instance, const char* signal, GCallback callback, const Post& post,
                      std::weak_ptr<Owner> owner) {
  auto* link = new Link<Owner>{post, std::move(owner)};
  return g_signal_connect_data(
      instance, signal, callback, link,
      +[](gpointer data, GClosure*) { delete static_cast<Link<Owner>*>(data); }, GConnectFlags(0));
}

// Runs `task(owner)` on the owner's thread if the owner still lives by then.
template <class Owner, class F>
void post_to(gpointer data, F task) {
  auto* link = static_cast<Link<Owner>*>(data);
  link->post([owner = link->owner, task = std::move(task)]() mutable {
    if (auto self = owner.lock()) task(*self);
  });
}

}  // namespace skiffly::rtc::detail
