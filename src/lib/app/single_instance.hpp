// One instance per user session: the first launch owns the application's name on the session
// bus; a later launch asks that instance to show its window (or to open the files it was given)
// and ends. Without a session bus every launch runs on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  // Runs on the main thread when a later launch hands over files (absolute local paths).
  using Opened =
      std::function<void(std::vector<std::filesystem::path> paths, const std::string& startup_id)>;

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Registers under `app_id`. Primary: this process runs the application (holding the name
  // when the bus allows); `activated` runs at each later launch without files and `opened` at
  // each with files. Secondary: another process holds the name and has shown its window, or
  // taken `to_open`; this one should end.
  Result<InstanceRole> claim(const char* app_id, Activated activated, Opened opened,
                             const std::vector<std::filesystem::path>& to_open);

  // Primary only: an application action ("app.NAME", as notifications' buttons name them) whose
  // activation, with its text parameter (empty without one), runs `run` on the main thread.
  // Nothing happens where the instance could not register.
  void add_action(const char* name, bool with_text, std::function<void(const std::string&)> run);

  // Gives the name up at once, so that a successor started after this can hold it.
  void release();

 private:
  GObjectPtr<GApplication> app_;
  Activated activated_;
  Opened opened_;
};

}  // namespace skiffly
