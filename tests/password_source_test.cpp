// SPDX-License-Identifier: Apache-2.0
// The password off the command line: from a descriptor the caller opened,
// or from the environment; the third argument wins over both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

const std::string report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

X509 *dev3() {
  static Owned<X509> certificate = make_certificate({.subject = {{"CN", "dev3"}}});
  return certificate.get();
}

bytes container_under(const std::string &password) {
  return make_container({.key = rsa_key(), .certificate = dev3(), .ca = {}, .password = password});
}

// A descriptor the tool inherits, numbered high so that it is no standard
// one; closed in the test when the case ends.
struct inherited {
  int fd = -1;
  explicit inherited(int descriptor) : fd(fcntl(descriptor, F_DUPFD, 40)) { close(descriptor); }
  ~inherited() {
    if (fd >= 0) close(fd);
  }
  inherited(const inherited &) = delete;
  inherited &operator=(const inherited &) = delete;
  std::string variable() const { return "QUORVEL_PASSWORD_FD=" + std::to_string(fd); }
};

// A pipe's reading end for the tool, |content| already in it; what the
// tool leaves unread stays there for the test.
struct password_pipe {
  int writer = -1;
  std::unique_ptr<inherited> reader;
  explicit password_pipe(const std::string &content) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    writer = ends[1];
    fcntl(ends[0], F_SETFD, 0);
    reader = std::make_unique<inherited>(ends[0]);
    fcntl(reader->fd, F_SETFD, 0);
    EXPECT_EQ(write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(writer);
  }
};

std::vector<std::string> with_environment(std::vector<std::string> variables) {
  variables.insert(variables.begin(), "env");
  return variables;
}

// Where the password comes from, and what the run must then give.
TEST(PasswordSource, FromDescriptorAndEnvironment) {
  const std::string password = "pw from outside";
  const std::string longest(1024, 'k');
  const struct {
    const char *name;
    std::string container_password;
    std::string through_pipe;  // empty: none
    std::string through_file;  // empty: none
    std::vector<std::string> variables;
    std::vector<std::string> extra;  // after DIRECTORY
    bool opens;
    std::string left_in_pipe;
  } cases[] = {
      {"pipe, up to the newline",
       password,
       password + "\nnext line",
       "",
       {},
       {},
       true,
       "next line"},
      {"pipe, to the end", password, password, "", {}, {}, true, ""},
      {"file", password, "", password + "\n", {}, {}, true, ""},
      {"environment", password, "", "", {"QUORVEL_PASSWORD=" + password}, {}, true, ""},
      {"the longest, from a pipe", longest, longest + "\n", "", {}, {}, true, ""},
      {"the longest, from the environment",
       longest,
       "",
       "",
       {"QUORVEL_PASSWORD=" + longest},
       {},
       true,
       ""},
      {"an empty pipe is the empty password", "", "\n", "", {}, {}, true, ""},
      // A file made on Windows ends its line with CR LF; a CR anywhere else
      // is the password's.
      {"CR LF, from a file", password, "", password + "\r\n", {}, {}, true, ""},
      {"CR LF, from a pipe", password, password + "\r\nnext", "", {}, {}, true, "next"},
      {"a lone CR inside", "pw\rin", "pw\rin\n", "", {}, {}, true, ""},
      {"a CR at the end, no newline", "pw\r", "pw\r", "", {}, {}, true, ""},
      {"CR CR LF keeps one CR", "pw\r", "pw\r\r\n", "", {}, {}, true, ""},
      {"the longest, then CR LF", longest, longest + "\r\n", "", {}, {}, true, ""},
      {"the environment takes a CR LF as given",
       "pw\r\n",
       "",
       "",
       {"QUORVEL_PASSWORD=pw\r\n"},
       {},
       true,
       ""},
      {"the argument takes a CR as given", "pw\r", "", "", {}, {"pw\r"}, true, ""},
      {"the descriptor wins over the environment",
       password,
       password + "\n",
       "",
       {"QUORVEL_PASSWORD=wrong"},
       {},
       true,
       ""},
      {"the argument wins over both",
       password,
       "wrong\n",
       "",
       {"QUORVEL_PASSWORD=wrong"},
       {password},
       true,
       "wrong\n"},
      // Refused before the container is read.
      {"one byte over the bound, from a pipe",
       longest + "k",
       longest + "k\n",
       "",
       {},
       {},
       false,
       "\n"},
      {"one byte over the bound, from the environment",
       longest + "k",
       "",
       "",
       {"QUORVEL_PASSWORD=" + longest + "k"},
       {},
       false,
       ""},
      {"a NUL byte", password, std::string("pw\0x\n", 5), "", {}, {}, false, "x\n"},
      {"no open descriptor", password, "", "", {"QUORVEL_PASSWORD_FD=250"}, {}, false, ""},
      {"not a number", password, "", "", {"QUORVEL_PASSWORD_FD=3x"}, {}, false, ""},
      {"a blank before the number", password, "", "", {"QUORVEL_PASSWORD_FD= 3"}, {}, false, ""},
      // Not descriptor 0: the caller's standard input is no password.
      {"empty", password, "", "", {"QUORVEL_PASSWORD_FD="}, {}, false, ""},
      {"one byte over the bound, then CR LF",
       longest + "k",
       longest + "k\r\n",
       "",
       {},
       {},
       false,
       "\r\n"},
      {"standard output", password, "", "", {"QUORVEL_PASSWORD_FD=1"}, {}, false, ""},
      {"a directory", password, "", "", {"QUORVEL_PASSWORD_FD=dir"}, {}, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path container = dir / "client.p12.3";
    const bytes before = container_under(c.container_password);
    write_file(container, before);
    std::vector<std::string> variables = c.variables;
    std::unique_ptr<password_pipe> piped;
    std::unique_ptr<inherited> held;
    if (!c.through_pipe.empty()) {
      piped = std::make_unique<password_pipe>(c.through_pipe);
      variables.push_back(piped->reader->variable());
    }
    if (!c.through_file.empty()) {
      write_file(dir / "password", bytes(c.through_file.begin(), c.through_file.end()));
      held = std::make_unique<inherited>(open((dir / "password").c_str(), O_RDONLY));
      variables.push_back(held->variable());
    }
    for (std::string &v : variables) {
      if (v != "QUORVEL_PASSWORD_FD=dir") continue;
      held = std::make_unique<inherited>(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
      v = held->variable();
    }
    std::vector<std::string> args{container.string(), (dir / "out").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    fs::create_directory(dir / "out");
    const open_watch watch(container);
    const process p = start(args, with_environment(variables));
    // A refused password ends the run before the container is opened.
    const bool opened = watch.wait(p);
    const result r = finish(p);
    EXPECT_EQ(r.err, "");
    if (c.opens) {
      EXPECT_EQ(r.out, report);
      EXPECT_EQ(r.status, 0);
      // A password change leaves the container under the empty password.
      if (!c.container_password.empty()) {
        EXPECT_NE(read_file(container), before);
      }
      EXPECT_EQ(run({container.string(), (dir / "again").string()}).status, 0);
    } else {
      EXPECT_FALSE(opened);
      EXPECT_EQ(r.out, "Cannot parse PKCS 12\n0\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(read_file(container), before);
      EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
    if (piped) {
      // Read a byte at a time: what follows the newline is the caller's.
      char rest[64] = {};
      const ssize_t n = read(piped->reader->fd, rest, sizeof rest);
      EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), c.left_in_pipe);
    }
  }
}

// The password leaves the process's environment, and the descriptor is
// closed, before the container is read: here the container is a FIFO the
// test holds, so that the tool waits in its read. /proc/PID/environ shows
// the strings execve placed, whatever the environ array says later; the
// string must be wiped where it lies, not only unset.
TEST(PasswordSource, GoneFromTheEnvironmentAndTheDescriptors) {
  // The tool makes itself undumpable, which gives its /proc entries to root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read the tool's /proc entries";
  const std::string password = "hunter2-in-the-environment";
  for (const bool from_descriptor : {false, true}) {
    SCOPED_TRACE(from_descriptor ? "descriptor" : "environment");
    scratch dir;
    const fs::path fifo = dir / "client.p12.1";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    password_pipe piped(password + "\n");
    std::vector<std::string> variables{"QUORVEL_PASSWORD=" + password, "OTHER=kept"};
    if (from_descriptor) variables.push_back(piped.reader->variable());
    const inherited log(open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    variables.push_back("QUORVEL_LOG_FD=" + std::to_string(log.fd));
    const open_watch opened(fifo);
    const process p = start({fifo.string(), (dir / "out").string()}, with_environment(variables));
    EXPECT_TRUE(opened.wait(p));
    const std::string proc = "/proc/" + std::to_string(p.pid);
    const bytes seen = read_file(proc + "/environ");
    const std::string environment(seen.begin(), seen.end());
    const bool descriptor_open = fs::exists(proc + "/fd/" + std::to_string(piped.reader->fd));
    const bytes container = container_under(password);
    EXPECT_EQ(write(writer, container.data(), container.size()),
              static_cast<ssize_t>(container.size()));
    close(writer);
    const result r = finish(p);
    // A FIFO is no file to replace: the password opened it, and the log
    // says what stands at the container's name.
    EXPECT_EQ(r.out, "Can't open new file\n0\n");
    const bytes logged = read_file(dir / "log");
    EXPECT_NE(std::string(logged.begin(), logged.end())
                  .find("may not be rewritten: it is a FIFO, not a regular file; it is unchanged"),
              std::string::npos);
    if (from_descriptor) {
      EXPECT_FALSE(descriptor_open);
    }
    // Under qemu-user or valgrind the file shows the outer program's
    // environment, which the tool inside cannot reach.
    if (!wrapped()) {
      EXPECT_EQ(environment.find(password), std::string::npos);
      EXPECT_EQ(environment.find("QUORVEL_PASSWORD="), std::string::npos);
      EXPECT_NE(environment.find("OTHER=kept"), std::string::npos);
    }
  }
}

// A pipe opened without blocking whose writer has not written yet is
// waited for, not taken as a failure: the run is held right after its
// first read of the descriptor, which finds nothing, and only then does
// the password come.
TEST(PasswordSource, NonBlockingDescriptorWaitedFor) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  const std::string password = "pw from outside";
  scratch dir;
  const fs::path container = dir / "client.p12.3";
  write_file(container, container_under(password));
  const std::vector<std::string> args{container.string(), (dir / "out").string()};
  const auto nonblocking = [](int &writer) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    writer = ends[1];
    return std::make_unique<inherited>(ends[0]);  // F_DUPFD: inherited by the tool
  };
  // Which read of the run is its first of the descriptor, in a run whose
  // password is there from the start.
  int writer = -1;
  std::unique_ptr<inherited> reader = nonblocking(writer);
  const std::string line = password + "\n";
  EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(writer);
  std::string call = "read(" + std::to_string(reader->fd) + ",";
  const traced_run reference = run_traced(args, {"-e", "trace=read", "-E", reader->variable()});
  ASSERT_EQ(reference.r.out, report);
  int first = 0, reads = 0;
  for (const std::string &traced : reference.calls) {
    if (traced.find("read(") == std::string::npos) continue;
    ++reads;
    if (traced.find(call) != std::string::npos) {
      first = reads;
      break;
    }
  }
  ASSERT_GT(first, 0);

  write_file(container, container_under(password));
  reader.reset();
  reader = nonblocking(writer);
  call = "read(" + std::to_string(reader->fd) + ",";
  scratch traced;
  const process p =
      start(args, under_strace(stop_after_call({"-e", "trace=read", "-E", reader->variable()},
                                               "read", first, traced / "trace")));
  const pid_t tool = wait_until_stopped(p, traced / "trace");
  EXPECT_GT(tool, 0);
  bool found_nothing = false;
  std::ifstream in(traced / "trace");
  for (std::string seen; std::getline(in, seen);)
    found_nothing = found_nothing || (seen.find(call) != std::string::npos &&
                                      seen.find("EAGAIN") != std::string::npos);
  EXPECT_TRUE(found_nothing) << "the first read found the password already";
  EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(writer);
  if (tool > 0) kill(tool, SIGCONT);
  const result r = finish(p);
  EXPECT_EQ(r.out, report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Once the password argument is taken, /proc/PID/cmdline shows nothing of
// it, not even its length, while the run is held in its read of the
// container (a FIFO the test holds): as root the argument area ends after
// DIRECTORY; without root the arguments are zero bytes where they lay.
TEST(PasswordSource, GoneFromTheCommandLine) {
  if (wrapped()) GTEST_SKIP() << "the file shows the emulator's or valgrind's command line";
  for (const std::vector<std::string> &after : {std::vector<std::string>{"hunter2-as-an-argument"},
                                               {"hunter2-as-an-argument", "and-one-more"}}) {
    SCOPED_TRACE(after.size());
    scratch dir;
    const fs::path fifo = dir / "client.p12.1";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::vector<std::string> args{fifo.string(), (dir / "out").string()};
    args.insert(args.end(), after.begin(), after.end());
    const open_watch opened(fifo);
    const process p = start(args);
    EXPECT_TRUE(opened.wait(p));
    const bytes seen = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    close(writer);
    finish(p);
    std::vector<std::string> shown;
    for (auto at = seen.begin(); at != seen.end();) {
      const auto end = std::find(at, seen.end(), '\0');
      shown.emplace_back(at, end);
      at = end == seen.end() ? end : end + 1;
    }
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[1], args[0]);
    EXPECT_EQ(shown[2], args[1]);
    if (geteuid() == 0) {
      EXPECT_EQ(shown.size(), 3u);
    }
    // Without the capability the wiped bytes stay, zero.
    for (size_t i = 3; i < shown.size(); ++i) EXPECT_EQ(shown[i], "") << i;
  }
}

}  // namespace
