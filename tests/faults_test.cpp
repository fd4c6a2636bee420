// SPDX-License-Identifier: Apache-2.0
// Faults a device meets: a full or failing disk, power lost in the middle of
// a run, standard output that cannot be written. Whatever happens, every
// file is whole (its old content or its complete new one), and exit status
// 0 means the whole report arrived and every file was written.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

bytes as_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

struct credentials {
  Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
  std::vector<Owned<X509>> ca;
  bytes container;
  // What a whole run leaves in the output directory.
  std::map<std::string, bytes> files;
  // What was there before: two files from an earlier run, the others not yet.
  std::map<std::string, bytes> earlier = {
      {"client.key.3", as_bytes("an earlier key\n")},
      {"ca.crt.3.1", as_bytes("an earlier CA certificate\n")},
  };
  // |count| CA certificates; beyond two, small ones (an EC key each).
  explicit credentials(int count) {
    std::vector<X509 *> list;
    for (int i = 0; i < count; ++i) {
      ca.push_back(make_certificate({.subject = {{"CN", "ca " + std::to_string(i)}},
                                     .key = count > 2 ? ec_key() : rsa_key(1 + i),
                                     .serial = 10 + i}));
      list.push_back(ca.back().get());
      files[i == 0 ? "ca.crt.3" : "ca.crt.3." + std::to_string(i)] = as_bytes(pem(list.back()));
    }
    container = make_container(
        {.key = rsa_key(), .certificate = own.get(), .ca = list, .password = "secret"});
    files["client.key.3"] = as_bytes(pem_rsa_key(rsa_key()));
    files["client.crt.3"] = as_bytes(pem(own.get()));
  }
};
// A key, its certificate and two CA certificates: four files.
const credentials &sample() {
  static const credentials c(2);
  return c;
}
// 1,100 files: past a default limit of 1,024 descriptors, had a run kept
// one open for each.
const credentials &large() {
  static const credentials c(1098);
  return c;
}

const std::string report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

// A container in |dir| and an output directory holding the earlier files.
void prepare(const scratch &dir, const credentials &c = sample()) {
  write_file(dir / "client.p12.3", c.container);
  fs::create_directory(dir / "out");
  for (const auto &[name, content] : c.earlier) write_file(dir / "out" / name, content);
}

std::vector<std::string> args(const scratch &dir) {
  return {(dir / "client.p12.3").string(), (dir / "out").string(), "secret"};
}

// The default limit of open descriptors, whatever the test runs under.
std::vector<std::string> default_limits(std::vector<std::string> prefix) {
  prefix.insert(prefix.begin(), {"prlimit", "--nofile=1024:1024"});
  return prefix;
}

bool opens_without_password(const bytes &container, const credentials &c) {
  Owned<PKCS12> p12 = decode(container);
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  STACK_OF(X509) *ca = nullptr;
  const bool opened = p12 && PKCS12_parse(p12.get(), "", &key, &certificate, &ca);
  Owned<EVP_PKEY> owned_key(key);
  Owned<X509> owned_certificate(certificate);
  Owned<STACK_OF(X509)> owned_ca(ca);
  return opened && key != nullptr && certificate != nullptr &&
         sk_X509_num(ca) == static_cast<int>(c.ca.size());
}

std::vector<std::string> hidden_in(const scratch &dir) {
  std::vector<std::string> found;
  for (const fs::path &d : {dir.path, dir / "out"})
    for (const auto &entry : fs::directory_iterator(d))
      if (entry.path().filename().string()[0] == '.') found.push_back(entry.path());
  return found;
}

// The invariants after a run that was failed or killed somewhere.
void check_whole(const scratch &dir, const result &r, bool killed,
                 const credentials &c = sample()) {
  const bytes container = read_file(dir / "client.p12.3");
  const bool old_container = container == c.container;
  EXPECT_TRUE(old_container || opens_without_password(container, c));

  bool all_new = true;
  for (const auto &[name, content] : c.files) {
    const fs::path path = dir / "out" / name;
    const auto earlier = c.earlier.find(name);
    if (!fs::exists(path)) {
      EXPECT_EQ(earlier, c.earlier.end()) << name << ": an earlier file is gone";
      all_new = false;
      continue;
    }
    const bytes now = read_file(path);
    if (now == content) continue;
    all_new = false;
    EXPECT_TRUE(earlier != c.earlier.end() && now == earlier->second)
        << name << ": neither the earlier nor the new content";
  }
  // The dynamic loader gives up on a failed close of a library before the
  // tool starts, with its own message and status 127.
  const bool started = !(r.status == 127 && r.err.find("loading shared libraries") != r.err.npos);
  if (killed) {
    // A kill between a temporary's name and its rename leaves it (in a
    // batch, from the first link to the last rename); the next run, with
    // the password the container now has, removes it.
    if (!hidden_in(dir).empty()) {
      // The same command: its password opens the old container, and the
      // new one opens without it.
      const result next = run(args(dir), default_limits({}));
      EXPECT_EQ(next.status, 0) << next.out;
      EXPECT_EQ(hidden_in(dir), std::vector<std::string>{}) << "left after the next run";
    }
  } else if (started) {
    EXPECT_EQ(hidden_in(dir), std::vector<std::string>{});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
  }
  if (r.status == 0) {
    EXPECT_EQ(r.out, report);
    EXPECT_TRUE(all_new) << "status 0 without every file written";
    EXPECT_NE(container, c.container) << "status 0 without the password replaced";
  }
}

// Each call the run makes of |names|, in order, with the path of the
// descriptor it works on, relative to the run's directory ("." for that
// directory itself), as strace -y shows it.
std::map<std::string, std::vector<std::string>> calls_of_a_run(
    const std::vector<std::string> &names, const credentials &c = sample()) {
  scratch dir;
  prepare(dir, c);
  const fs::path trace = dir / "trace";
  std::string list;
  for (const std::string &name : names) list += (list.empty() ? "" : ",") + name;
  const result r = run(
      args(dir), default_limits(under_strace({"-y", "-o", trace.string(), "-e", "trace=" + list})));
  EXPECT_EQ(r.out, report);
  const std::string home = fs::canonical(dir.path).string();
  std::map<std::string, std::vector<std::string>> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::string name = line.substr(0, line.find('('));
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    const size_t lt = line.find('<'), gt = line.find('>', lt);
    std::string path = lt == std::string::npos ? "" : line.substr(lt + 1, gt - lt - 1);
    if (path == home)
      path = ".";
    else if (path.starts_with(home + "/"))
      path = path.substr(home.size() + 1);
    calls[name].push_back(path);
  }
  return calls;
}

// The status a run must end with when the |n|th call of |name|, on
// |path|, fails: a failing close cannot be told apart from the loader's,
// and a failing flush of the container after its rename (the run's second
// fsync, on the container's file once more, and those of its directory)
// cannot undo the rename, so it is not reported; every other failure fails
// the run, the output files' flushes after their renames included.
int status_when_failing(const std::string &name, size_t n, const std::string &path) {
  if (name == "close") return -1;
  if (name == "fsync" && (n == 2 || path == ".")) return 0;
  return 1;
}

// A few files are flushed one by one; a large batch flushes its file
// system.
const std::vector<std::string> failing_calls{"write",  "fsync",  "close",
                                             "linkat", "fchmod", "renameat2"};
std::vector<std::string> with_syncfs(std::vector<std::string> calls) {
  calls.push_back("syncfs");
  return calls;
}

// Runs the job with the |n|th call of |name| failing or killed as |action|
// says, and checks what it left.
void fail_or_kill(const credentials &c, const std::string &name, size_t n, const std::string &path,
                  const std::string &action) {
  SCOPED_TRACE(name + " " + std::to_string(n) + " (" + path + ") " + action);
  scratch dir;
  prepare(dir, c);
  const result r =
      run(args(dir), default_limits(under_strace(
                         {"-o", "/dev/null", "-e", "trace=" + name, "-e",
                          "inject=" + name + ":" + action + ":when=" + std::to_string(n)})));
  const bool killed = action == "signal=KILL";
  check_whole(dir, r, killed, c);
  const int expected = killed ? 128 + 9 : status_when_failing(name, n, path);
  if (expected >= 0) {
    EXPECT_EQ(r.status, expected);
  }
  if (expected == 1 && r.out.starts_with("1\n")) {
    // After the report, the failure is said.
    EXPECT_TRUE(r.out == report + "A failure\n0\n" || r.out == report) << r.out;
  }
}

// Each write, flush, close, link, mode and rename of a run in turn fails (a
// full disk, a failing one) or is where the power goes (the run is killed
// there).
TEST(Faults, EveryCallFailingOrKilledInTurn) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  const auto calls = calls_of_a_run(failing_calls);
  for (const std::string &name : failing_calls) ASSERT_GT(calls.count(name), 0u) << name;
  for (const auto &[name, paths] : calls)
    for (size_t n = 1; n <= paths.size(); ++n)
      for (const std::string action : {"error=ENOSPC", "error=EIO", "signal=KILL"})
        fail_or_kill(sample(), name, n, paths[n - 1], action);
}

// The same for 1,100 files, under the default limit of 1,024 descriptors:
// each kind of call failing at a middle and at its last occurrence, and
// killed at a middle one (its first is the small case's).
TEST(Faults, ThousandsOfFilesFailingOrKilled) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  {
    scratch dir;
    prepare(dir, large());
    const result r = run(args(dir), default_limits({}));
    EXPECT_EQ(r.status, 0);
    check_whole(dir, r, false, large());
  }
  const auto calls = calls_of_a_run(with_syncfs(failing_calls), large());
  ASSERT_GT(calls.count("syncfs"), 0u);
  for (const auto &[name, paths] : calls) {
    if (name == "close") continue;  // the loader's, mostly; the small case has them
    const size_t middle = (paths.size() + 1) / 2;
    for (const size_t n : std::set<size_t>{middle, paths.size()})
      fail_or_kill(large(), name, n, paths[n - 1], "error=EIO");
    fail_or_kill(large(), name, middle, paths[middle - 1], "signal=KILL");
  }
}

// Once an output's temporary exists, nothing skips the output: its link,
// mode or rename failing, whatever the errno (even one that means "no
// usable place" before anything is written), fails the run after the
// report and leaves no temporary; with unnamed temporaries and with the
// named fallback (the key's unnamed open refused, as on vfat or JFFS2).
TEST(Faults, NoOutputSkippedOnceItsTemporaryExists) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  // From a reference trace: the how-manieth call of each is the first one
  // on an output (the container's come first).
  scratch probe;
  prepare(probe);
  const traced_run reference =
      run_traced(args(probe), {"-y", "-e", "trace=openat,linkat,fchmod,renameat2"});
  ASSERT_EQ(reference.r.out, report);
  const std::string out = fs::canonical(probe / "out").string();
  const auto first_on_output = [&](const std::string &name, const std::string &needle) {
    int n = 0;
    for (const std::string &line : reference.calls) {
      if (!line.starts_with(name + "(")) continue;
      ++n;
      if (line.find(out) != std::string::npos && line.find(needle) != std::string::npos) return n;
    }
    return 0;
  };
  const int unnamed_open = first_on_output("openat", "O_TMPFILE");
  const int link = first_on_output("linkat", "");
  const int mode = first_on_output("fchmod", "");
  const int rename = first_on_output("renameat2", "");
  ASSERT_GT(unnamed_open * link * mode * rename, 0);

  const std::vector<std::pair<std::string, int>> calls{
      {"renameat2", rename}, {"linkat", link}, {"fchmod", mode}};
  const std::map<std::string, std::vector<std::string>> errors{
      {"renameat2", {"EPERM", "EACCES", "ENOENT", "EINVAL", "ENOTDIR", "EISDIR"}},
      {"linkat", {"EPERM", "EACCES"}},
      {"fchmod", {"EPERM"}},
  };
  for (const bool named : {false, true}) {
    for (const auto &[name, when] : calls) {
      for (const std::string &error : errors.at(name)) {
        SCOPED_TRACE(std::string(named ? "named" : "unnamed") + " " + name + " " + error);
        scratch dir;
        prepare(dir);
        std::vector<std::string> options{
            "-o", "/dev/null", "-e",
            "inject=" + name + ":error=" + error + ":when=" + std::to_string(when)};
        if (named)
          options.insert(options.end(), {"-e", "inject=openat:error=EOPNOTSUPP:when=" +
                                                   std::to_string(unnamed_open)});
        // EINVAL from renameat2 also means a file system without its flags,
        // whose fallback is a plain rename: that one fails the same way.
        if (name == "renameat2" && error == "EINVAL")
          options.insert(options.end(), {"-e", "inject=renameat:error=EINVAL"});
        const result r = run(args(dir), under_strace(options));
        EXPECT_EQ(r.out, report + "A failure\n0\n");
        EXPECT_EQ(r.status, 1);
        check_whole(dir, r, false);
      }
    }
  }
}

// One call of an strace -y trace: its name, the descriptor it works on
// with that descriptor's path, and the names it gives.
struct call {
  std::string name, fd, path;
  std::vector<std::string> strings;  // the quoted arguments, in order
  std::string result_fd;             // for openat, the descriptor it returns
};

std::vector<call> traced(const fs::path &trace) {
  std::vector<call> calls;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('(');
    if (open == std::string::npos) continue;
    call c{line.substr(0, open), "", "", {}, ""};
    size_t digits = open + 1;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    c.fd = line.substr(open + 1, digits - open - 1);
    if (digits < line.size() && line[digits] == '<')
      c.path = line.substr(digits + 1, line.find('>', digits) - digits - 1);
    const size_t end = line.rfind(") = ");
    for (size_t a = line.find('"', open); a != std::string::npos && a < end;
         a = line.find('"', line.find('"', a + 1) + 1)) {
      const size_t b = line.find('"', a + 1);
      c.strings.push_back(line.substr(a + 1, b - a - 1));
    }
    if (end != std::string::npos) c.result_fd = line.substr(end + 4, line.find('<', end) - end - 4);
    calls.push_back(c);
  }
  return calls;
}

// The order that keeps every path old or whole, for a few files: each
// written, given its owner and mode, and flushed itself (no syncfs, which
// would wait for other writers), unnamed until it lands; a new file linked
// at its name, an existing one named just before its exchange; the
// landings in the order key, certificate, CA files; then each file and the
// directory flushed, which puts the new names on the storage (on vfat the
// new entries), and only then the old file removed, and the directory
// flushed once more. The container, a single file, is flushed before its
// rename, then once more with its directory.
TEST(Faults, EveryFileFlushedBeforeItsRename) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  scratch dir;
  write_file(dir / "client.p12.3", sample().container);
  fs::create_directory(dir / "out");
  write_file(dir / "out" / "client.key.3", as_bytes("an earlier key\n"));
  const fs::path trace = dir / "trace";
  const result r =
      run(args(dir),
          under_strace({"-y", "-o", trace.string(), "-e",
                        "trace=openat,write,fsync,syncfs,linkat,renameat2,fchmod,unlinkat"}));
  EXPECT_EQ(r.out, report);
  const std::vector<call> calls = traced(trace);
  const fs::path home = fs::canonical(dir.path);
  const std::string out = (home / "out").string();
  const auto is = [&](const char *name, const std::string &path) {
    return [=](const call &c) { return c.name == name && c.path == path; };
  };
  // The descriptor a link works from.
  const auto linked_fd = [](const call &c) {
    return c.strings.size() == 2 && c.strings[0].starts_with("/proc/self/fd/")
               ? c.strings[0].substr(14)
               : c.fd;
  };

  // Where a file lands at |final|: a rename of its temporary, or a link of
  // its descriptor at the name itself; and the descriptor written.
  struct landed {
    std::vector<call>::const_iterator at;
    std::vector<call>::const_iterator named;  // its hidden name's link, if any
    std::string fd;
  };
  const auto find_landing = [&](const fs::path &final) {
    SCOPED_TRACE(final);
    const std::string name = final.filename().string();
    const auto at = std::find_if(calls.begin(), calls.end(), [&](const call &c) {
      if (c.path != final.parent_path().string() && c.name == "renameat2") return false;
      return (c.name == "renameat2" && c.strings.size() == 2 && c.strings[1] == name) ||
             (c.name == "linkat" && !c.strings.empty() && c.strings.back() == name);
    });
    EXPECT_NE(at, calls.end());
    if (at == calls.end()) return landed{at, at, ""};
    if (at->name == "linkat") return landed{at, calls.end(), linked_fd(*at)};
    auto named = calls.end();
    std::string fd;
    for (auto c = calls.begin(); c < at; ++c) {
      if (c->name == "linkat" && !c->strings.empty() && c->strings.back() == at->strings[0]) {
        named = c;
        fd = linked_fd(*c);
      }
      if (c->name == "openat" && !c->strings.empty() && c->strings[0] == at->strings[0])
        fd = c->result_fd;
    }
    EXPECT_FALSE(fd.empty()) << at->strings[0];
    return landed{at, named, fd};
  };
  // The last call before |end| of |name| on |fd|.
  const auto last_on = [&](const char *name, const std::string &fd, auto end) {
    auto found = calls.end();
    for (auto c = calls.begin(); c < end; ++c)
      if (c->name == name && c->fd == fd) found = c;
    return found;
  };

  const landed container = find_landing(home / "client.p12.3");
  ASSERT_NE(container.at, calls.end());
  {
    const auto written = last_on("write", container.fd, container.at);
    const auto moded = last_on("fchmod", container.fd, container.at);
    const auto flushed = last_on("fsync", container.fd, container.at);
    ASSERT_NE(flushed, calls.end());
    EXPECT_LT(written, flushed);
    // The mode (and owner) too: some flash file systems put the rename on
    // disk before an inode change that was not flushed.
    EXPECT_LT(moded, flushed);
    const auto again = std::find_if(container.at, calls.end(), [&](const call &c) {
      return c.name == "fsync" && c.fd == container.fd;
    });
    const auto directory = std::find_if(container.at, calls.end(), is("fsync", home.string()));
    ASSERT_NE(again, calls.end());
    ASSERT_NE(directory, calls.end());
    // The old container, exchanged out, is removed only after both.
    const auto removed = std::find_if(container.at, calls.end(), [&](const call &c) {
      return c.name == "unlinkat" && c.path == home.string() && !c.strings.empty() &&
             c.strings[0] == container.at->strings[0];
    });
    ASSERT_NE(removed, calls.end());
    EXPECT_LT(again, removed);
    EXPECT_LT(directory, removed);
    EXPECT_NE(std::find_if(removed, calls.end(), is("fsync", home.string())), calls.end());
  }

  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const call &c) { return c.name == "syncfs"; }),
      0);
  std::vector<landed> files;
  for (const std::string name : {"client.key.3", "client.crt.3", "ca.crt.3", "ca.crt.3.1"}) {
    SCOPED_TRACE(name);
    const landed file = find_landing(home / "out" / name);
    ASSERT_NE(file.at, calls.end());
    if (!files.empty()) {
      EXPECT_LT(files.back().at, file.at) << "out of order";
    }
    // The key replaces an earlier one: named just before its exchange. The
    // others are new: never named but at their own names.
    EXPECT_EQ(file.at->name, name == "client.key.3" ? "renameat2" : "linkat");
    if (file.named != calls.end()) {
      EXPECT_EQ(file.named + 1, file.at);
    }
    auto opened = calls.end();
    for (auto c = calls.begin(); c < file.at; ++c)
      if (c->name == "openat" && c->result_fd == file.fd) opened = c;
    ASSERT_NE(opened, calls.end());
    const auto before = [&](const char *what) { return last_on(what, file.fd, file.at); };
    ASSERT_NE(before("write"), calls.end());
    ASSERT_NE(before("fchmod"), calls.end());
    ASSERT_NE(before("fsync"), calls.end());
    EXPECT_LT(opened, before("write"));
    EXPECT_LT(before("write"), before("fsync"));
    EXPECT_LT(before("fchmod"), before("fsync"));
    files.push_back(file);
  }
  // After the last landing: each file flushed at its name, then the
  // directory; then the old key removed; then the directory again.
  const auto last_landing = files.back().at;
  const auto directory = std::find_if(last_landing, calls.end(), is("fsync", out));
  ASSERT_NE(directory, calls.end());
  for (const landed &file : files)
    EXPECT_NE(std::find_if(last_landing, directory,
                           [&](const call &c) { return c.name == "fsync" && c.fd == file.fd; }),
              directory);
  const auto removed = std::find_if(last_landing, calls.end(), [&](const call &c) {
    return c.name == "unlinkat" && c.path == out && !c.strings.empty() &&
           c.strings[0] == files.front().at->strings[0];
  });
  ASSERT_NE(removed, calls.end());
  EXPECT_LT(directory, removed);
  EXPECT_NE(std::find_if(removed, calls.end(), is("fsync", out)), calls.end());
}

// The flushes of a run, counted from a trace, by where they go: syncfs of
// the output directory's file system; fsync of an output file; fsync of
// the output directory. A few files are flushed one by one on every file
// system (before they land, and at their names after), never by syncfs,
// which would wait for other writers' data; a large batch on a kernel file
// system flushes the file system, before the renames, after them, and
// after the old files' removal; on FUSE, where syncfs persists nothing, it
// flushes each file before its rename, and the directory.
TEST(Faults, FlushesByFileSystemAndBatch) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  struct counted {
    size_t syncfs = 0, files = 0, directory = 0;
  };
  const auto flushes = [](const scratch &dir, const credentials &c) {
    const fs::path trace = dir / "trace";
    const result r = run(args(dir), default_limits(under_strace({"-y", "-o", trace.string(), "-e",
                                                                 "trace=fsync,fdatasync,syncfs"})));
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.status, 0);
    check_whole(dir, r, false, c);
    const std::string out = fs::canonical(dir / "out").string();
    counted n;
    for (const call &f : traced(trace)) {
      if (f.name == "syncfs" && f.path == out) ++n.syncfs;
      if (f.name != "syncfs" && f.path == out) ++n.directory;
      if (f.name != "syncfs" && f.path.starts_with(out + "/")) ++n.files;
    }
    return n;
  };
  const auto on_fuse = [](const scratch &dir, const credentials &c) {
    // bindfs: a pass-through FUSE file system, mounted over the output
    // directory once the command returns.
    fs::create_directory(dir / "backing");
    for (const auto &[name, content] : c.earlier) write_file(dir / "backing" / name, content);
    write_file(dir / "client.p12.3", c.container);
    fs::create_directory(dir / "out");
    return shell("bindfs " + (dir / "backing").string() + " " + (dir / "out").string() +
                 " 2>/dev/null") == 0;
  };
  const size_t few = sample().files.size(), many = large().files.size();
  {
    SCOPED_TRACE("a kernel file system, a few files");
    scratch dir;
    prepare(dir);
    const counted n = flushes(dir, sample());
    EXPECT_EQ(n.syncfs, 0u);
    EXPECT_EQ(n.files, 2 * few);
    EXPECT_GE(n.directory, 1u);
  }
  // The scratch directory's file system, where the suite runs: a disk's
  // (ext4, XFS, Btrfs) or tmpfs; on another (an overlay, say) the row says
  // nothing.
  struct statfs scratch_fs {};
  {
    scratch dir;
    ASSERT_EQ(statfs(dir.path.c_str(), &scratch_fs), 0);
  }
  const uint32_t type = static_cast<uint32_t>(scratch_fs.f_type);
  if (type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0x01021994) {
    SCOPED_TRACE("a kernel file system, a large batch");
    scratch dir;
    prepare(dir, large());
    const counted n = flushes(dir, large());
    EXPECT_EQ(n.syncfs, 3u);
    EXPECT_EQ(n.files, 0u);
  }
  if (geteuid() != 0 || shell("command -v bindfs >/dev/null") != 0) {
    GTEST_SKIP() << "FUSE needs root and bindfs";
  }
  for (const credentials *c : {&sample(), &large()}) {
    const bool small = c == &sample();
    SCOPED_TRACE(small ? "FUSE, a few files" : "FUSE, a large batch");
    scratch dir;
    ASSERT_TRUE(on_fuse(dir, *c));
    const counted n = flushes(dir, *c);
    EXPECT_EQ(shell("umount " + (dir / "out").string()), 0);
    EXPECT_EQ(n.syncfs, 0u);
    EXPECT_EQ(n.files, small ? 2 * few : many);
    EXPECT_GE(n.directory, small ? 1u : 2u);
  }
}

// A kill (the OOM killer, a supervisor's timeout) at each call of a few
// files' batch leaves no copy of the key under a hidden name: each file is
// unnamed until it lands, a new one linked at its own name. Over an
// earlier key, a kill right at the key's exchange (its temporary named a
// call before) leaves the new key under its hidden name, and one from the
// exchange until the old file's removal the earlier key; the same command
// removes either.
TEST(Faults, KillDuringAFewFilesLeavesNoKey) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> names{"openat", "write",     "fchmod",  "fsync",
                                       "linkat", "renameat2", "unlinkat"};
  std::string list;
  for (const std::string &name : names) list += (list.empty() ? "" : ",") + name;
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier key" : "a first run");
    const auto prepared = [&](const scratch &dir) {
      if (earlier) {
        prepare(dir);
      } else {
        write_file(dir / "client.p12.3", sample().container);
        fs::create_directory(dir / "out");
      }
    };
    // The calls on the output directory and its files, by name and
    // ordinal, from a reference run.
    scratch probe;
    prepared(probe);
    const traced_run reference = run_traced(args(probe), {"-y", "-e", "trace=" + list});
    ASSERT_EQ(reference.r.out, report);
    const std::string out = fs::canonical(probe / "out").string();
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> batch;
    bool exchanged = false, removed = false;
    std::vector<std::pair<std::string, int>> key_exchange, old_key_held;
    for (const std::string &line : reference.calls) {
      const std::string name = line.substr(0, line.find('('));
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      const int n = ++seen[name];
      if (line.find(out + "/") == std::string::npos && line.find(out + ">") == std::string::npos)
        continue;
      batch.emplace_back(name, n);
      // A kill stops a call before it runs: the exchange's own leaves the
      // new key named, the removal's own the old key.
      const bool on_key_name = line.find("\".client.key.3.") != std::string::npos;
      if (exchanged && !removed) old_key_held.emplace_back(name, n);
      if (name == "renameat2" && on_key_name) {
        key_exchange.emplace_back(name, n);
        exchanged = true;
      } else if (name == "unlinkat" && on_key_name) {
        removed = true;
      }
    }
    ASSERT_GT(batch.size(), 8u);
    EXPECT_EQ(exchanged, earlier);
    for (const auto &[name, n] : batch) {
      SCOPED_TRACE(name + " " + std::to_string(n));
      scratch dir;
      prepared(dir);
      const result r = run(
          args(dir), under_strace({"-o", "/dev/null", "-e", "trace=" + name, "-e",
                                   "inject=" + name + ":signal=KILL:when=" + std::to_string(n)}));
      EXPECT_EQ(r.status, 128 + SIGKILL);
      std::vector<std::string> keys;
      for (const auto &entry : fs::directory_iterator(dir / "out"))
        if (entry.path().filename().string().starts_with(".client.key.3."))
          keys.push_back(entry.path());
      const std::pair<std::string, int> at{name, n};
      const bool at_exchange =
          std::find(key_exchange.begin(), key_exchange.end(), at) != key_exchange.end();
      const bool old_held =
          std::find(old_key_held.begin(), old_key_held.end(), at) != old_key_held.end();
      if (!at_exchange && !old_held) {
        EXPECT_EQ(keys, std::vector<std::string>{});
        continue;
      }
      ASSERT_LE(keys.size(), 1u);
      if (keys.empty()) continue;
      EXPECT_EQ(read_file(keys[0]), at_exchange ? sample().files.at("client.key.3")
                                                : sample().earlier.at("client.key.3"));
      EXPECT_EQ(run(args(dir)).status, 0);
      EXPECT_EQ(hidden_in(dir), std::vector<std::string>{});
    }
  }
}

// The report is the protocol: lost, it fails the run, with nothing on
// standard error.
TEST(Faults, StandardOutputThatCannotBeWritten) {
  for (const stdout_to to : {stdout_to::full_device, stdout_to::closed_pipe}) {
    SCOPED_TRACE(to == stdout_to::full_device ? "/dev/full" : "closed pipe");
    scratch dir;
    prepare(dir);
    const result r = run(args(dir), {}, to);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The job itself was done; only the report did not arrive.
    EXPECT_EQ(read_file(dir / "out" / "client.crt.3"), sample().files.at("client.crt.3"));
  }
}

// A report larger than stdio's buffer goes out in blocks: the first one
// failing fails the run, though the later ones arrive.
TEST(Faults, FirstBlockOfALargeReportLost) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "dev3"}};
  for (int i = 0; i < 10; ++i) subject.emplace_back("OU", std::string(1000, 'a' + i));
  Owned<X509> wide = make_certificate({.subject = subject});
  scratch dir;
  write_file(
      dir / "client.p12.3",
      make_container({.key = rsa_key(), .certificate = wide.get(), .ca = {}, .password = ""}));
  const result r = run({(dir / "client.p12.3").string(), (dir / "out").string()},
                       under_strace({"-o", "/dev/null", "-e", "trace=write", "-e",
                                     "inject=write:error=EIO:when=1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("\ndev3\n1577836800\n1893456000\n")) << r.out;
}

}  // namespace
