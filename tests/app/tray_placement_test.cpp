/*
 * Checks the window position computed from a tray icon's rectangle and the display scale,
 * including rounding, saturation and wrap-around at the ends of the 32-bit range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/tray_placement.hpp"

namespace skiffly {
namespace {

TEST(TrayPlacement, WindowGoesBelowTheIconWhateverUnitsTheTrayReports) {
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* name;
    TrayRect rect;
    double scale;
    PhysicalPoint expected;
  };
  // In these cases x is the icon's x minus 180 and y is its y plus height plus 5. Logical values
  // are scaled and rounded one by one first: 10.25 at scale 2 is 20.5, so 21, and y is 21 + 21 + 5
  // = 47.
  const Case cases[] = {
      {"physical at scale 1", {1000, 0, 24, false}, 1.0, {820, 29}},
      {"logical at scale 2", {500, 0, 12, true}, 2.0, {820, 29}},
      {"physical ignores the scale", {1000, 0, 24, false}, 2.0, {820, 29}},
      {"logical rounds half away from zero", {100.25, 10.25, 10.25, true}, 2.0, {21, 47}},
      {"negative logical rounds away from zero", {-0.75, -0.75, 0, true}, 2.0, {-182, 3}},
      {"not a number becomes 0", {NAN, NAN, NAN, true}, 1.0, {-180, 5}},
      {"position saturates high", {1e12, 0, 0, true}, 1.0, {i32max - 180, 5}},
      {"position saturates low then wraps", {-1e12, 0, 0, true}, 1.0, {i32max - 179, 5}},
      {"negative height becomes 0", {0, 0, -40, true}, 1.0, {-180, 5}},
      {"offset wraps at the top",
       {0, static_cast<double>(i32max), 0, false},
       1.0,
       {-180, i32min + 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_position_below_tray(c.rect, c.scale), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace skiffly
