/*
 * Builds small trees on disk and compares what the intake makes of them: the files listed, the
 * errors, and the note on what was left out by design. A table of cases drives the folder walk,
 * and separate tests cover refusals by permission, which need a walker that is not root. The later
 * tests hand a mix of files and folders to `take_paths`, then pass its result through
 * `register_intake` to see what the page receives and what a handle leads back to. Each tree lives
 * in a scratch folder that has to outlast the checks, since some of them look at the disk again.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/file_intake.hpp"
#include "files/file_records.hpp"

namespace skiffly::files {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` writes the chosen name over the six X's, so the pattern has to be a string it can
    // change.
    std::string pattern = (fs::temp_directory_path() / "skiffly-files-XXXXXX").string();
    // `mkdtemp` creates the folder with mode 0700, which would shut out a walker that has given up
    // root. The bits set below make it 0755.
    path_ = ::mkdtemp(pattern.data());
    // Readable by the unprivileged walker of the permission cases.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    // The overloads taking an error code are used throughout, because a filesystem error thrown
    // from a destructor would end the whole test program.
    std::error_code ec;
    // Folders made unreadable by a case are opened up again so that they can be removed.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // This runs before the increment that enters the folder, so a locked folder is already open
      // when the loop steps into it. Links are passed over because `permissions` follows them and
      // would change the target.
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::all, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes missing parent folders and replaces an existing file. The stream closes on return, so a
// walk that follows sees the full size.
void write(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

// (relative path, size) of each file, in the walk's order.
std::vector<std::pair<std::string, std::uint64_t>> listed(const Intake& intake) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const SharedFile& file : intake.files) out.emplace_back(file.relative_path, file.size);
  return out;
}

struct WalkCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // characters GoogleTest accepts there.
  std::string name;
  // Builds the folder "album" under the given directory.
  std::function<void(const fs::path& album)> build;
  // Expected in the walk's order, each path beginning with "album/". The comparison is ordered, so
  // a right set in the wrong order fails.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::vector<std::string> errors;
  // The one line on what was left out by design.
  std::string left_out = "";
};

class FolderWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(FolderWalk, ListsEveryRegularFileWithItsPathUnderTheFolder) {
  const WalkCase& c = GetParam();
  TempDir dir;
  const fs::path album = dir.path() / "album";
  // Made here and not left to `build`, since the case of the empty folder builds nothing and still
  // needs a folder to walk.
  fs::create_directory(album);
  c.build(album);
  const Intake intake = walk_folder(album);
  EXPECT_THAT(listed(intake), ElementsAreArray(c.files));
  EXPECT_THAT(intake.errors, ElementsAreArray(c.errors));
  EXPECT_EQ(left_out_note(intake), c.left_out);
  // In the case of the name holding the byte 0xff, `relative_path` carries the replacement
  // character EF BF BD. `path` must keep the raw byte, or the file would not be found here.
  for (const SharedFile& file : intake.files) {
    // The host reads the file on disk, whatever its name looks like on the wire.
    EXPECT_TRUE(fs::is_regular_file(file.path)) << file.relative_path;
    // The slash at the end matters: without it a neighbour such as "album2" would pass as lying
    // inside the folder.
    EXPECT_TRUE(file.path.string().starts_with(album.string() + "/")) << file.relative_path;
    EXPECT_EQ(file.name, fs::path(file.relative_path).filename().string());
  }
}

// GoogleTest finds this by argument type and prints the case's name. Without it a failure would
// show the struct as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderWalk,
    ::testing::Values(
        WalkCase{"NestedFoldersInPathOrder",
                 [](const fs::path& a) {
                   // Written out of order on purpose. Files and folders are sorted together by
                   // name at each level, so "2024" comes before "cover.txt" and "zebra" after it,
                   // and inside "2024" the file "a.bin" precedes "summer".
                   write(a / "cover.txt", 1200);
                   write(a / "2024" / "summer" / "b.bin", 3000);
                   write(a / "2024" / "a.bin", 700);
                   write(a / "zebra" / "z.bin", 1);
                 },
                 {{"album/2024/a.bin", 700},
                  {"album/2024/summer/b.bin", 3000},
                  {"album/cover.txt", 1200},
                  {"album/zebra/z.bin", 1}},
                 {}},
        WalkCase{"EmptyFilesAreShared",
                 [](const fs::path& a) {
                   write(a / "empty.bin", 0);
                   write(a / "inner" / "also-empty", 0);
                 },
                 {{"album/empty.bin", 0}, {"album/inner/also-empty", 0}},
                 {}},
        WalkCase{"AnEmptyFolderSharesNothingAndSaysSo",
                 [](const fs::path&) {},
                 {},
                 {"The folder \"album\" is empty"}},
        WalkCase{"EmptySubfoldersAddNothing",
                 [](const fs::path& a) {
                   // Three folders are made but two are counted: "nothing" and the "here" inside
                   // it count once between them.
                   fs::create_directories(a / "nothing" / "here");
                   fs::create_directories(a / "also-nothing");
                   write(a / "one.txt", 5);
                 },
                 {{"album/one.txt", 5}},
                 {},
                 "2 empty folders left out"},
        WalkCase{"SymbolicLinksToFilesAndFoldersAreNotFollowed",
                 [](const fs::path& a) {
                   write(a / "real.txt", 10);
                   // The target lies beside the album, not in it, so "secret.txt" could reach the
                   // list only through one of the links. The scratch folder still holds it and
                   // removes it at the end.
                   write(a.parent_path() / "outside" / "secret.txt", 99);
                   fs::create_symlink(a.parent_path() / "outside" / "secret.txt", a / "link.txt");
                   fs::create_directory_symlink(a.parent_path() / "outside", a / "linked-dir");
                   // A link to nothing is counted with the other two, giving 3, and is not
                   // reported as an unreadable file.
                   fs::create_symlink(a / "missing", a / "dangling");
                   fs::create_directory(a / "void");
                 },
                 {{"album/real.txt", 10}},
                 {},
                 "3 links not followed, 1 empty folder left out"},
        WalkCase{"AFolderOfOnlyLinksSaysWhyNothingIsShared",
                 [](const fs::path& a) {
                   // With no file to share, the links appear twice: in the note, as usual, and in
                   // an error that gives the reason. That error differs from the one for an empty
                   // folder, which would be untrue here.
                   write(a.parent_path() / "outside.txt", 4);
                   fs::create_symlink(a.parent_path() / "outside.txt", a / "link.txt");
                 },
                 {},
                 {"The folder \"album\" holds only symbolic links, which are not shared"},
                 "1 link not followed"},
        WalkCase{"APipeIsReportedAndNotOpened",
                 [](const fs::path& a) {
                   write(a / "ok.txt", 3);
                   // Opening a pipe for reading would block until a writer came.
                   ASSERT_EQ(::mkfifo((a / "pipe").c_str(), 0644), 0);
                 },
                 {{"album/ok.txt", 3}},
                 {"Cannot share \"album/pipe\": not a regular file"}},
        WalkCase{"NonAsciiNamesTravelAsUtf8",
                 [](const fs::path& a) {
                   write(a / "Ünïcödé" / "日本語.txt", 9);
                   write(a / "émoji 🎉.bin", 2);
                 },
                 {{"album/Ünïcödé/日本語.txt", 9}, {"album/émoji 🎉.bin", 2}},
                 {}},
        WalkCase{"ANameThatIsNotUtf8GetsReplacementCharacters",
                 [](const fs::path& a) { write(a / std::string("bad\xff.txt"), 1); },
                 {{"album/bad\xEF\xBF\xBD.txt", 1}},
                 {}}),
    [](const auto& info) { return info.param.name; });

// The walk as an unprivileged user would run it. Permission bits do not stop root, so when the
// test runs as root the walk runs in a child that has dropped to "nobody"; its result comes
// back through a pipe, one line per file or error.
struct Outcome {
  std::vector<std::string> files;
  std::vector<std::string> errors;
};

// The folder and its parents must be open to other users, or the child would be stopped on the way
// and not at the entry under test. The result holds only paths and error texts, as that is all the
// pipe carries.
Outcome walk_unprivileged(const fs::path& folder) {
  // Without root the permission bits already bind this process, so the walk can run here directly.
  if (::geteuid() != 0) {
    Intake intake = walk_folder(folder);
    Outcome out;
    for (auto& f : intake.files) out.files.push_back(f.relative_path);
    out.errors = intake.errors;
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The order counts: once the user id is dropped, the process may no longer change its groups.
    // The list of extra groups is replaced too, since root's own groups could still open files to
    // the walk.
    const gid_t nobody_group = 65534;
    if (::setgroups(1, &nobody_group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    // One letter in front tells files from errors, for example "Falbum/a.txt". A name holding a
    // line break would split its record, so the trees walked here must not contain one.
    std::string text;
    Intake intake = walk_folder(folder);
    for (auto& f : intake.files) text += "F" + f.relative_path + "\n";
    for (auto& e : intake.errors) text += "E" + e + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    // A pipe may take fewer bytes than offered, so the rest is sent again from where the last
    // write ended. The child leaves through `_exit`, so it runs none of the parent's exit handlers
    // and does not flush the output buffers it inherited.
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends only when no write end is open any more, which is why the parent has just closed
  // its own copy. With that left open, the loop would wait forever after the child had gone.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  ::close(fds[0]);
  // The child is waited for only after the pipe is drained. The other way round, a result larger
  // than the pipe's buffer would leave the child stuck in `write` and the parent in `waitpid`.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without this check, a child that could not drop its rights (3) or send its result (4) would
  // look like a walk that found little. An ASSERT cannot stand here, as the function returns a
  // value.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged walk failed";
  Outcome out;
  std::size_t start = 0;
  // For "Falbum/a.txt\n" with `start` 0, `end` is 12, so the 11 characters from position 1 are the
  // path and the next record starts at 13.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start + 1, end - start - 1);
    (text[start] == 'F' ? out.files : out.errors).push_back(line);
  }
  return out;
}

TEST(FolderWalk, UnreadableFilesAndFoldersAreReportedAndTheRestListed) {
  TempDir dir;
  const fs::path album = dir.path() / "album";
  write(album / "readable.txt", 4);
  write(album / "secret.txt", 4);
  write(album / "locked" / "inside.txt", 4);
  write(album / "open" / "fine.txt", 4);
  // World-readable folders, so that only the entries below are refused.
  for (const fs::path& p : {album, album / "locked", album / "open"}) {
    fs::permissions(p, fs::perms::all);
  }
  // A strict umask could have left these two files closed to the walker, so their bits are set
  // outright.
  fs::permissions(album / "readable.txt", fs::perms::all);
  fs::permissions(album / "open" / "fine.txt", fs::perms::all);
  fs::permissions(album / "secret.txt", fs::perms::none);
  // Has to follow the loop above, which opens this folder. "inside.txt" must then appear in
  // neither list: the one error for the folder stands for all it holds.
  fs::permissions(album / "locked", fs::perms::none);

  const Outcome out = walk_unprivileged(album);
  EXPECT_THAT(out.files, ElementsAre("album/open/fine.txt", "album/readable.txt"));
  EXPECT_THAT(out.errors, ElementsAre("Cannot open the folder \"album/locked\": Permission denied",
                                      "Cannot read \"album/secret.txt\": Permission denied"));
}

TEST(FolderWalk, AFolderWholeUnreadableIsReportedNotCalledEmpty) {
  TempDir dir;
  const fs::path album = dir.path() / "album";
  write(album / "a.txt", 1);
  fs::permissions(album, fs::perms::none);
  const Outcome out = walk_unprivileged(album);
  EXPECT_THAT(out.files, IsEmpty());
  EXPECT_THAT(out.errors, ElementsAre("Cannot open the folder \"album\": Permission denied"));
}

TEST(TakePaths, FilesStandForThemselvesAndFoldersForTheirFilesInTheOrderGiven) {
  TempDir dir;
  write(dir.path() / "notes.txt", 12);
  write(dir.path() / "photos" / "a.png", 30);
  write(dir.path() / "target.bin", 7);
  fs::create_symlink(dir.path() / "target.bin", dir.path() / "named-link.bin");
  fs::create_directory(dir.path() / "empty");
  // "gone.txt" was never made, and its failure must not stop the paths after it. Files and errors
  // are collected apart, each in the order of the arguments.
  const Intake intake =
      take_paths({dir.path() / "notes.txt", dir.path() / "photos", dir.path() / "gone.txt",
                  dir.path() / "named-link.bin", dir.path() / "empty"});
  EXPECT_THAT(listed(intake),
              ElementsAre(std::pair<std::string, std::uint64_t>{"notes.txt", 12},
                          std::pair<std::string, std::uint64_t>{"photos/a.png", 30},
                          std::pair<std::string, std::uint64_t>{"named-link.bin", 7}));
  EXPECT_EQ(intake.files[0].type, "text/plain");
  EXPECT_EQ(intake.files[1].type, "image/png");
  // A link the user named is the file it points to.
  EXPECT_EQ(intake.files[2].path, dir.path() / "target.bin");
  // The name stays that of the link, as the user chose it, though the path is the target's. Links
  // met inside a folder are skipped instead.
  EXPECT_EQ(intake.files[2].name, "named-link.bin");
  EXPECT_THAT(intake.errors, ElementsAre("Cannot read \"gone.txt\": No such file or directory",
                                         "The folder \"empty\" is empty"));
}

TEST(MediaType, KnownNamesGetTheirTypeAndUnknownOnesNone) {
  EXPECT_EQ(media_type_of("a.txt"), "text/plain");
  // The extension is matched whatever its case. Where none is known the answer is an empty string
  // and not a general type.
  EXPECT_EQ(media_type_of("photo.JPG"), "image/jpeg");
  EXPECT_EQ(media_type_of("data.skifflyunknown"), "");
  EXPECT_EQ(media_type_of("no-extension"), "");
}

TEST(FileRecords, ThePageGetsOpaqueHandlesAndRecordsWithoutPaths) {
  TempDir dir;
  write(dir.path() / "album" / "x" / "b.txt", 3);
  // The link is made before its target exists, which is allowed. By the time of the walk it leads
  // to a real file and is still left out.
  fs::create_symlink(dir.path() / "single.bin", dir.path() / "album" / "link.bin");
  write(dir.path() / "single.bin", 5);
  FileRegistry registry;
  const Json payload = register_intake(
      registry, take_paths({dir.path() / "album", dir.path() / "single.bin", dir.path() / "no"}));

  ASSERT_EQ(payload.at("files").size(), 2u);
  const Json& first = payload["files"][0];
  // The handle is compared with itself, as its value is not fixed. Comparing the whole object also
  // proves that no other key, such as a path, is sent along.
  EXPECT_EQ(first, (Json{{"handle", first.at("handle")},
                         {"relativePath", "album/x/b.txt"},
                         {"name", "b.txt"},
                         {"size", 3},
                         {"type", "text/plain"}}));
  EXPECT_EQ(payload["errors"], Json::array({"Cannot read \"no\": No such file or directory"}));
  EXPECT_EQ(payload["leftOut"], "1 link not followed");
  // Nothing of where the files live reaches the page.
  EXPECT_EQ(payload.dump().find(dir.path().string()), std::string::npos);
  EXPECT_EQ(payload.dump().find(dir.path().filename().string()), std::string::npos);

  const std::string h1 = first["handle"], h2 = payload["files"][1]["handle"];
  EXPECT_NE(h1, h2);
  EXPECT_EQ(registry.find(h1)->path, dir.path() / "album" / "x" / "b.txt");
  EXPECT_EQ(registry.find(h2)->relative_path, "single.bin");
  EXPECT_FALSE(registry.find("f999").has_value());
  registry.clear();
  EXPECT_FALSE(registry.find(h1).has_value());
  // Handles are never reused: an old handle cannot name a newer file.
  const Json again = register_intake(registry, take_paths({dir.path() / "single.bin"}));
  // The key is present even when nothing was left out, with an empty text.
  EXPECT_EQ(again["leftOut"], "");
  EXPECT_NE(again["files"][0]["handle"], h1);
  EXPECT_NE(again["files"][0]["handle"], h2);
}

}  // namespace
}  // namespace skiffly::files
