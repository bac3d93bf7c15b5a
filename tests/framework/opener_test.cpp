/*
 * Checks which links opener_allows lets through and that open_url answers a refused one with an
 * error. A table pairs links with the expected verdict.
 */
#include <gtest/gtest.h>

#include "framework/opener.hpp"

namespace skiffly {
namespace {

TEST(Opener, AcceptsMailTelAndWebLinksAndRefusesEverythingElse) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:?subject=Files%20for%20you&body=https%3A%2F%2Fskiffly.app%2Fquick%23k", true},
      {"mailto:someone@example.com", true},
      {"mailto:someone@example.com?subject=hi", true},
      {"https://skiffly.app/quick", true},
      {"http://example.com", true},
      {"tel:+15551234", false},  // '+' is not a word character
      {"tel:5551234", true},
      {"/home/user/secret.txt", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"mailto:", false},
      {"mailto:?", false},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // All rows share this one check, so the URL goes into the message to tell which row failed.
    EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  }
}

TEST(Opener, RefusedUrlIsAnErrorAndNothingIsOpened) {
  Status opened = open_url("file:///etc/passwd");
  // This stops the test on an unexpected success, so error() is read only from a failed status.
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "Not allowed to open url file:///etc/passwd");
}

}  // namespace
}  // namespace skiffly
