/*
 * Turns the tray icon's rectangle into a window position in physical pixels, scaling only logical
 * input, then rounding and saturating before the offsets are added.
 */
#include "app/tray_placement.hpp"

#include <cmath>
#include <limits>

namespace skiffly {
namespace {

// The limits are tested before the cast, because casting a double outside the integer's range is
// undefined.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (v >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  v = std::round(v);
  if (v >= std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Keeps the low 32 bits: 2147483647 + 5 becomes -2147483644.
std::int32_t wrap(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

}  // namespace

// With logical x 100.25, y 10, height 24 and scale 2, x is 200.5, rounded to 201, less 180 = 21,
// and y is 20 + 48 + 5 = 73.
PhysicalPoint window_position_below_tray(const TrayRect& rect, double scale) {
  std::int32_t x, y;
  std::uint32_t h;
  if (rect.logical) {
    x = saturate_i32(rect.x * scale);
    y = saturate_i32(rect.y * scale);
    h = saturate_u32(rect.height * scale);
  } else {
    x = saturate_i32(rect.x);
    y = saturate_i32(rect.y);
    h = saturate_u32(rect.height);
  }
  // y + h + 5 in 32-bit signed arithmetic that wraps: h is added as its 32-bit pattern.
  return PhysicalPoint{wrap(std::int64_t{x} - 180),
                       wrap(std::int64_t{y} + static_cast<std::int32_t>(h) + 5)};
}

}  // namespace skiffly
