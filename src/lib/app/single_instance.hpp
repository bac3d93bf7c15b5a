// One instance per user session: the first launch owns the application's name on the session
// bus; a later launch asks that instance to show its window and ends. Without a session bus
// every launch runs on its own.
#pragma once

#include <functional>

#include <gtk/gtk.h>

#include "framework/result.hpp"

namespace skiffly {

enum class InstanceRole { primary, secondary };

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Opens the display and registers under `app_id`. Primary: this process runs the application
  // (holding the name when the bus allows) and `activated` runs on the main thread at each later
  // launch. Secondary: another process holds it and has been asked to show its window; this one
  // should end.
  Result<InstanceRole> claim(const char* app_id, std::function<void()> activated);

  // Gives the name up at once, so that a successor started after this can hold it.
  void release();

 private:
  GtkApplication* app_ = nullptr;
  std::function<void()> activated_;
};

}  // namespace skiffly
