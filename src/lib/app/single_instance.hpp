// One instance per user session: the first launch owns the application's name on the session
// bus; a later launch asks that instance to show its window and ends. Without a session bus
// every launch runs on its own.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

#include "core/result.hpp"
#include "handles/gobject_ptr.hpp"

namespace skiffly {

enum class InstanceRole { primary, secondary };

class SingleInstance {
 public:
  // Runs on the main thread when a later launch asks for the window, with the launcher's
  // startup id (empty when it gave none), which lets the window manager give the window focus.
  using Activated = std::function<void(const std::string& startup_id)>;

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Registers under `app_id`. Primary: this process runs the application (holding the name
  // when the bus allows) and `activated` runs at each later launch. Secondary: another process
  // holds the name and has shown its window; this one should end.
  Result<InstanceRole> claim(const char* app_id, Activated activated);

  // Gives the name up at once, so that a successor started after this can hold it.
  void release();

 private:
  GObjectPtr<GApplication> app_;
  Activated activated_;
};

}  // namespace skiffly
