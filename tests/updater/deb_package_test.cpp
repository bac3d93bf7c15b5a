/*
 * Tests how a Debian package is told from other files by its first bytes: the ar magic, then a
 * first member called debian-binary. One package comes from the real build tool, the rest are put
 * together by hand.
 */
#include <gtest/gtest.h>

#include "updater/deb_package.hpp"
#include "updater/support.hpp"

namespace skiffly::updater {
namespace {

using namespace testing;

// Builds the 60-byte header of an ar member: name 16, date 12, owner 6, group 6, mode 8, size 10
// and a two-byte end mark. The size is fixed at 4, which fits both "data" and "2.0\n".
std::string ar_member_header(std::string name) {
  name.resize(16, ' ');
  std::string header = name + std::string(12, ' ') + std::string(6, ' ') + std::string(6, ' ') +
                       "100644  " + "4         " + "`\n";
  return header;
}

TEST(DebPackage, PackageBuiltByDpkgDebIsRecognised) {
  TempDir dir;
  EXPECT_TRUE(is_deb_package(to_bytes(make_deb(dir.path(), "1.0.5"))));
}

TEST(DebPackage, OtherFilesAreNot) {
  TempDir dir;
  const auto real = make_deb(dir.path(), "1.0.5");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"magic alone", "!<arch>\n"},
      {"text", "#!/bin/sh\necho not a package\n" + std::string(80, 'x')},
      {"ar archive of something else", "!<arch>\n" + ar_member_header("control.tar.gz") + "data"},
      {"ar member with a longer name", "!<arch>\n" + ar_member_header("debian-binary2") + "2.0\n"},
      {"package without its magic", real.substr(8)},
      {"thin archive", "!<thin>\n" + real.substr(8)},
  };
  for (const auto& c : cases) EXPECT_FALSE(is_deb_package(to_bytes(c.bytes))) << c.name;
  // A slash may end the member name, as some ar tools write it.
  EXPECT_TRUE(is_deb_package(to_bytes("!<arch>\n" + ar_member_header("debian-binary/") + "2.0\n")));
}

}  // namespace
}  // namespace skiffly::updater
