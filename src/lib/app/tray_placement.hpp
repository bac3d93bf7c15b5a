// Where the window goes when a left click on the tray shows it: 180 physical pixels left of
// the icon and 5 below its bottom edge.
#pragma once

#include <cstdint>

namespace skiffly {

struct TrayRect {
  double x = 0;
  double y = 0;
  double height = 0;
  bool logical = false;  // in logical units (scaled by the window's factor) or physical pixels
};

struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const PhysicalPoint&) const = default;
};

// Logical values are rounded half away from zero and saturated (position to int32, height to
// uint32, a value that is not a number to 0); the final offsets wrap in 32 bits.
PhysicalPoint window_position_below_tray(const TrayRect& rect, double scale);

}  // namespace skiffly
