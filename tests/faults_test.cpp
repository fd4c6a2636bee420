// SPDX-License-Identifier: Apache-2.0
// Faults a device meets: a full or failing disk, power lost in the middle of
// a run, standard output that cannot be written. Whatever happens, every
// file is whole (its old content or its complete new one), and exit status
// 0 means the whole report arrived and every file was written.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

bytes as_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

struct credentials {
  Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
  Owned<X509> ca[2] = {
      make_certificate({.subject = {{"CN", "ca 0"}}, .key = rsa_key(1), .serial = 10}),
      make_certificate({.subject = {{"CN", "ca 1"}}, .key = rsa_key(2), .serial = 11})};
  bytes container = make_container({.key = rsa_key(),
                                    .certificate = own.get(),
                                    .ca = {ca[0].get(), ca[1].get()},
                                    .password = "secret"});
  // What a whole run leaves in the output directory.
  std::map<std::string, bytes> files = {
      {"client.key.3", as_bytes(pem_rsa_key(rsa_key()))},
      {"client.crt.3", as_bytes(pem(own.get()))},
      {"ca.crt.3", as_bytes(pem(ca[0].get()))},
      {"ca.crt.3.1", as_bytes(pem(ca[1].get()))},
  };
  // What was there before: two files from an earlier run, two not yet.
  std::map<std::string, bytes> earlier = {
      {"client.key.3", as_bytes("an earlier key\n")},
      {"ca.crt.3.1", as_bytes("an earlier CA certificate\n")},
  };
};
const credentials &sample() {
  static const credentials c;
  return c;
}

const std::string report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

// A container in |dir| and an output directory holding the earlier files.
void prepare(const scratch &dir) {
  write_file(dir / "client.p12.3", sample().container);
  fs::create_directory(dir / "out");
  for (const auto &[name, content] : sample().earlier) write_file(dir / "out" / name, content);
}

std::vector<std::string> args(const scratch &dir) {
  return {(dir / "client.p12.3").string(), (dir / "out").string(), "secret"};
}

bool opens_without_password(const bytes &container) {
  Owned<PKCS12> p12 = decode(container);
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  STACK_OF(X509) *ca = nullptr;
  const bool opened = p12 && PKCS12_parse(p12.get(), "", &key, &certificate, &ca);
  Owned<EVP_PKEY> owned_key(key);
  Owned<X509> owned_certificate(certificate);
  Owned<STACK_OF(X509)> owned_ca(ca);
  return opened && key != nullptr && certificate != nullptr && sk_X509_num(ca) == 2;
}

// The invariants after a run that was failed or killed somewhere.
void check_whole(const scratch &dir, const result &r, bool killed, bool named = false) {
  const bytes container = read_file(dir / "client.p12.3");
  EXPECT_TRUE(container == sample().container || opens_without_password(container));

  bool all_new = true;
  for (const auto &[name, content] : sample().files) {
    SCOPED_TRACE(name);
    const fs::path path = dir / "out" / name;
    const auto earlier = sample().earlier.find(name);
    if (!fs::exists(path)) {
      EXPECT_EQ(earlier, sample().earlier.end()) << "an earlier file is gone";
      all_new = false;
      continue;
    }
    const bytes now = read_file(path);
    if (now == content) continue;
    all_new = false;
    EXPECT_TRUE(earlier != sample().earlier.end() && now == earlier->second)
        << "neither the earlier nor the new content";
  }
  // The dynamic loader gives up on a failed close of a library before the
  // tool starts, with its own message and status 127.
  const bool started = !(r.status == 127 && r.err.find("loading shared libraries") != r.err.npos);
  // Temporaries have no name until right before their rename: only a run
  // killed between the two leaves one.
  if (killed && !named) {
    for (const fs::path &d : {dir.path, dir / "out"})
      for (const auto &entry : fs::directory_iterator(d))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  if (!killed && started) {
    for (const fs::path &d : {dir.path, dir / "out"})
      for (const auto &entry : fs::directory_iterator(d))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
  }
  if (r.status == 0) {
    EXPECT_EQ(r.out, report);
    EXPECT_TRUE(all_new) << "status 0 without every file written";
    EXPECT_NE(container, sample().container) << "status 0 without the password replaced";
  }
}

// How often the run makes each call, counted by strace.
// Each call the run makes of |names|, in order, with the path of the
// descriptor it works on, relative to the run's directory ("." for that
// directory itself), as strace -y shows it.
std::map<std::string, std::vector<std::string>> calls_of_a_run(
    const std::vector<std::string> &names) {
  scratch dir;
  prepare(dir);
  const fs::path trace = dir / "trace";
  std::string list;
  for (const std::string &name : names) list += (list.empty() ? "" : ",") + name;
  const result r =
      run(args(dir), under_strace({"-y", "-o", trace.string(), "-e", "trace=" + list}));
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

// The status a run must end with when the |path| call of |name| fails: a
// failing close cannot be told apart from the loader's, and a failing flush
// of the container's directory cannot undo its rename, so it is not
// reported; every other failure fails the run.
int status_when_failing(const std::string &name, const std::string &path) {
  if (name == "close") return -1;
  if (name == "fsync" && path == ".") return 0;
  return 1;
}

// Each write, fsync, close and rename of a run in turn fails (a full disk,
// a failing one) or is where the power goes (the run is killed there).
TEST(Faults, EveryCallFailingOrKilledInTurn) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> names{"write", "fsync", "close", "linkat", "renameat2"};
  const auto calls = calls_of_a_run(names);
  for (const std::string &name : names) ASSERT_GT(calls.count(name), 0u) << name;
  for (const auto &[name, paths] : calls) {
    for (size_t n = 1; n <= paths.size(); ++n) {
      for (const std::string action : {"error=ENOSPC", "error=EIO", "signal=KILL"}) {
        SCOPED_TRACE(name + " " + std::to_string(n) + " (" + paths[n - 1] + ") " + action);
        scratch dir;
        prepare(dir);
        const result r =
            run(args(dir),
                under_strace({"-o", "/dev/null", "-e", "trace=" + name, "-e",
                              "inject=" + name + ":" + action + ":when=" + std::to_string(n)}));
        const bool killed = action == "signal=KILL";
        check_whole(dir, r, killed, name == "renameat2");
        const int expected = killed ? 128 + 9 : status_when_failing(name, paths[n - 1]);
        if (expected >= 0) {
          EXPECT_EQ(r.status, expected);
        }
        if (expected == 1 && r.out.starts_with("1\n")) {
          // After the report, the failure is said.
          EXPECT_TRUE(r.out == report + "A failure\n0\n" || r.out == report) << r.out;
        }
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

// The container and every output file reach the disk before their names:
// written and flushed, then given their names; their directory flushed
// after.
TEST(Faults, EveryFileFlushedBeforeItsRename) {
  if (const char *why = strace_unusable()) {
    GTEST_SKIP() << why;
  }
  scratch dir;
  write_file(dir / "client.p12.3", sample().container);
  fs::create_directory(dir / "out");
  const fs::path trace = dir / "trace";
  const result r =
      run(args(dir), under_strace({"-y", "-o", trace.string(), "-e",
                                   "trace=openat,write,fsync,linkat,renameat2,fchmod"}));
  EXPECT_EQ(r.out, report);
  const std::vector<call> calls = traced(trace);
  const fs::path home = fs::canonical(dir.path);

  std::vector<fs::path> finals{home / "client.p12.3"};
  for (const auto &[name, content] : sample().files) finals.push_back(home / "out" / name);
  for (const fs::path &final : finals) {
    SCOPED_TRACE(final);
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const call &c) {
      return c.name == "renameat2" && c.path == final.parent_path().string() &&
             c.strings.size() == 2 && c.strings[1] == final.filename().string();
    });
    ASSERT_NE(renamed, calls.end());
    const std::string temporary = renamed->strings[0];
    // The descriptor written: linked to the temporary name, or opened by it.
    std::string fd;
    for (auto c = calls.begin(); c != renamed; ++c) {
      if (c->name == "linkat" && !c->strings.empty() && c->strings.back() == temporary)
        fd = c->strings.size() == 2 && c->strings[0].starts_with("/proc/self/fd/")
                 ? c->strings[0].substr(14)
                 : c->fd;
      if (c->name == "openat" && !c->strings.empty() && c->strings[0] == temporary)
        fd = c->result_fd;
    }
    ASSERT_FALSE(fd.empty()) << temporary;
    auto written = calls.end(), flushed = calls.end(), moded = calls.end();
    for (auto c = calls.begin(); c != renamed; ++c) {
      if (c->name == "write" && c->fd == fd) written = c;
      if (c->name == "fsync" && c->fd == fd) flushed = c;
      if (c->name == "fchmod" && c->fd == fd) moded = c;
    }
    ASSERT_NE(written, calls.end());
    ASSERT_NE(flushed, calls.end());
    EXPECT_LT(written, flushed);
    // The mode (and owner) too: some flash file systems put the rename on
    // disk before an inode change that was not flushed.
    ASSERT_NE(moded, calls.end());
    EXPECT_LT(moded, flushed);
    // The directory is flushed after the rename, and for the output
    // directory once, after its last file.
    const std::string directory = final.parent_path().string();
    EXPECT_NE(std::find_if(renamed, calls.end(),
                           [&](const call &c) { return c.name == "fsync" && c.path == directory; }),
              calls.end());
  }
  const std::string out = (home / "out").string();
  const auto flushes = std::count_if(calls.begin(), calls.end(), [&](const call &c) {
    return c.name == "fsync" && c.path == out;
  });
  EXPECT_EQ(flushes, 1);
  const auto last_rename = std::find_if(calls.rbegin(), calls.rend(),
                                        [](const call &c) { return c.name == "renameat2"; });
  EXPECT_TRUE(std::any_of(calls.rbegin(), last_rename,
                          [&](const call &c) { return c.name == "fsync" && c.path == out; }));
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
