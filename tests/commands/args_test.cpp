/*
 * Pins how command arguments are decoded from JSON: which values are refused, with the exact text
 * the caller gets, and the two forms in which a byte argument may arrive.
 */
#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace skiffly {
namespace {

TEST(Args, DecodingFailuresNameArgumentCommandAndReason) {
  struct Case {
    Json object;
    std::string expected;
  };
  // A null value counts as missing, while a value of the wrong type is named by the type found.
  // With an array in place of the object, the error still names `id`, the argument asked for.
  const Case cases[] = {
      {Json::object(), "invalid args `id` for command `ws_send`: missing field `id`"},
      {Json{{"id", nullptr}}, "invalid args `id` for command `ws_send`: missing field `id`"},
      {Json{{"id", 7}},
       "invalid args `id` for command `ws_send`: invalid type: number, expected a string"},
      {Json::array(),
       "invalid args `id` for command `ws_send`: expected an object of arguments, found array"},
  };
  for (const auto& c : cases) {
    Args args("ws_send", c.object);
    auto id = args.text("id");
    ASSERT_FALSE(id.ok()) << c.object.dump();
    EXPECT_EQ(id.error().text, c.expected);
  }
}

TEST(Args, BytesAcceptNumberArraysAndBinaryButNotOutOfRange) {
  Args numbers("ws_send_binary", Json{{"data", {0, 1, 255}}});
  ASSERT_TRUE(numbers.bytes("data").ok());
  EXPECT_EQ(*numbers.bytes("data"), (Bytes{0, 1, 255}));

  Args binary("ws_send_binary", Json{{"data", binary_json({9, 8})}});
  EXPECT_EQ(*binary.bytes("data"), (Bytes{9, 8}));

  Args empty("ws_send_binary", Json{{"data", Json::array()}});
  EXPECT_TRUE(empty.bytes("data")->empty());

  // 256 is the first integer past a byte, so it must be refused and not wrapped to 0.
  Args too_big("ws_send_binary", Json{{"data", {256}}});
  ASSERT_FALSE(too_big.bytes("data").ok());
  EXPECT_EQ(too_big.bytes("data").error().text,
            "invalid args `data` for command `ws_send_binary`: invalid value: integer `256`, "
            "expected an integer 0 to 255");
}

}  // namespace
}  // namespace skiffly
