/*
 * Starts child processes through posix_spawn, either to collect their output or to let them run on
 * their own. run_process joins the child to a socket for its input and a pipe for its output,
 * sends the input, reads until the pipe ends and then reaps the child for its exit status.
 * spawn_detached shares the spawn helper but sets up no channels and does not wait. Small owner
 * classes release descriptors and spawn structures on early returns too.
 */
#include "updater/process.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace skiffly::updater {
namespace {

std::string errno_text(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Storing -1 makes a second call do nothing, so run_process can close the child's ends early
  // although the destructor calls this again.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  posix_spawnattr_t* get() { return &attributes_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// The pointers borrow from `argv`, which must outlive the result and stay unchanged. The closing
// null marks the end for posix_spawn: two strings give three pointers.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// This process's environment, with messages in the C locale when `c_locale` is set.
std::vector<std::string> child_environment(bool c_locale) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // LC_ALL overrides LANG and the other LC_ variables, so those may stay; an inherited LC_ALL
    // must go, or the name would appear twice.
    if (c_locale && (text.starts_with("LC_ALL=") || text.starts_with("LANGUAGE="))) continue;
    env.emplace_back(text);
  }
  if (c_locale) env.emplace_back("LC_ALL=C");
  return env;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& actions,
                    SpawnAttributes& attributes, bool c_locale) {
  if (argv.empty()) return Error{"no program to start"};
  auto args = c_argv(argv);
  // Must stay a named variable: `env` points into its strings until posix_spawn returns.
  const auto env_text = child_environment(c_locale);
  auto env = c_argv(env_text);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), env.data());
  if (rc != 0) return Error{errno_text("could not start " + argv[0], rc)};
  return pid;
}

// Reaps the child. Exit status 3 gives 3; death by signal 9 gives 128 + 9 = 137.
Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{errno_text("waiting for a child process failed", errno)};
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

// Writes all of `data` to a socket; a reader that has gone away is not an error here
// (the exit status tells what happened), and MSG_NOSIGNAL keeps it from raising SIGPIPE.
void feed(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take part of the data: if 4 of 10 bytes go, the next round sends 6 from offset 4.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

Result<ProcessOutcome> run_process(const std::vector<std::string>& argv, const std::string& input) {
  // The input travels over a socket rather than a pipe so a child that exits without
  // reading it cannot raise SIGPIPE in this process.
  int in_pair[2];
  // Close-on-exec keeps these descriptors out of children that other threads start meanwhile; the
  // copies that dup2 makes at 0, 1 and 2 lack the flag and survive.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Error{errno_text("could not make a channel to a child process", errno)};
  }
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Error{errno_text("could not make a channel from a child process", errno)};
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return Error{"could not prepare a child process"};
  // The child performs these in the order added, so the duplicates must come before everything
  // from 3 up is closed.
  posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  auto pid = spawn(argv, actions, attributes, true);
  if (!pid) return std::move(pid).error();
  // The pipe reports its end once no write end is open, so keeping out_write here would leave the
  // read loop waiting forever.
  in_child.reset();
  out_write.reset();

  // The shutdown after it gives the child end of file, without which one that reads its whole
  // input would not finish.
  feed(in_parent.get(), input);
  ::shutdown(in_parent.get(), SHUT_WR);

  ProcessOutcome outcome;
  char buffer[4096];
  // Reads before waiting: a child blocked on a full pipe could not exit.
  for (;;) {
    const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  auto code = wait_for(*pid);
  if (!code) return std::move(code).error();
  outcome.exit_code = *code;
  return outcome;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return Error{"could not prepare a child process"};
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // A new session has no controlling terminal, so a hangup of this process's terminal does not
  // reach the child.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
  auto pid = spawn(argv, actions, attributes, false);
  if (!pid) return std::move(pid).error();
  return Ok{};
}

bool is_executable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace skiffly::updater
