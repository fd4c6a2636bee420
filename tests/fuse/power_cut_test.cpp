// SPDX-License-Identifier: Apache-2.0
// Power cuts on a FUSE file system, where syncfs writes nothing (the
// kernel passes it to no FUSE file system but virtiofs): cutfs keeps only
// what a file's or a directory's own flush made durable (see cutfs.c). The
// run is held by strace right after a flush, a rename or an unlink, the
// power is cut there, and then the same command runs again and the power
// is cut once more. After every cut the container is the original or a
// whole one that opens without a password, and every output file is
// absent, its earlier content or its whole new content; after a run that
// exited 0, everything is as a run leaves it without a cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "fixtures.hpp"

extern char **environ;

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

bytes as_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// cutfs over |dir|, mounted at |dir| itself: until a cut or an unmount the
// tree lives in cutfs's memory, and then what survived is written back
// into |dir|.
class cutfs {
 public:
  cutfs(const fs::path &dir, const std::string &model) : dir_(dir) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The model: "all" or "data", and "-plain" for a file system without
    // renameat2's flags.
    std::vector<std::string> words{CUTFS_BINARY, "--lose=" + model.substr(0, model.find('-'))};
    if (model.ends_with("-plain")) words.push_back("--plain-rename");
    words.insert(words.end(), {dir.string(), dir.string()});
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // It says so once mounted.
    std::string said;
    char c;
    while (pid_ > 0 && said != "mounted\n" && read(out[0], &c, 1) == 1) said += c;
    close(out[0]);
    mounted_ = said == "mounted\n";
    EXPECT_TRUE(mounted_) << "cutfs did not mount " << dir;
  }
  ~cutfs() {
    if (pid_ > 0) end(SIGTERM);
  }
  cutfs(const cutfs &) = delete;
  cutfs &operator=(const cutfs &) = delete;
  bool mounted() const { return mounted_; }
  // The power is cut: only what was made durable is written back.
  void cut() { end(SIGUSR1); }
  // A clean unmount: everything is.
  void unmount() { end(SIGTERM); }

 private:
  void end(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cutfs ended with " << status;
    // A cutfs that died without unmounting leaves a dead mount behind.
    struct statfs s {};
    if (statfs(dir_.c_str(), &s) != 0 || s.f_type == 0x65735546) umount2(dir_.c_str(), MNT_DETACH);
  }
  fs::path dir_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// A file as a cut can leave it: its content, owner and mode (with its
// kind), and its links.
struct file_state {
  bytes content;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  bool operator==(const file_state &) const = default;
};

std::string describe(const file_state &f) {
  std::ostringstream s;
  s << f.content.size() << " bytes, mode " << std::oct << f.mode << std::dec << ", " << f.uid << ":"
    << f.gid << ", " << f.links << " link(s)";
  return s.str();
}

std::map<std::string, file_state> listing(const fs::path &dir) {
  std::map<std::string, file_state> found;
  for (const auto &entry : fs::directory_iterator(dir)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    file_state f{{}, st.st_mode, st.st_uid, st.st_gid, st.st_nlink};
    if (S_ISREG(st.st_mode)) f.content = read_file(entry.path());
    found[entry.path().filename()] = f;
  }
  return found;
}

void own(const fs::path &path, mode_t mode, uid_t uid, gid_t gid) {
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0)
    ADD_FAILURE() << "cannot set the owner of " << path;
}

// A point of the run where the power goes: right after the |when|th call
// of |call| has returned, or (no call) after the run has exited 0.
struct point {
  std::string call;
  int when = 0;
  std::string line;  // as strace showed it
};

const std::vector<std::string> cut_calls{"fsync",     "fdatasync", "syncfs",
                                         "renameat2", "renameat",  "unlinkat"};

// A key, its certificate and |count| CA certificates (beyond two, small
// ones: an EC key each) under a password, over two files of an earlier
// run, mode 0640 and owned by 1000:1001, in a container of mode 0664 owned
// by 1000:1001; and what a whole run of it leaves on cutfs, unmounted
// cleanly, with every flush, rename and unlink it makes there, in order.
struct job {
  explicit job(int count);
  int count;
  Owned<X509> own_certificate = make_certificate({.subject = {{"CN", "dev3"}}});
  std::vector<Owned<X509>> ca;
  bytes container;
  std::map<std::string, std::string> earlier = {
      {"client.key.3", "an earlier key\n"},
      {"ca.crt.3.1", "an earlier CA certificate\n"},
  };
  std::map<std::string, bytes> written;
  const std::string report =
      lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});
  // From the run without a cut: the container's owner and mode (its
  // content has fresh salts each run), every output file whole.
  file_state new_container;
  std::map<std::string, file_state> outputs;
  // Where the power may go, with renameat2's flags and ([true]) without.
  std::map<bool, std::vector<point>> points;
};

// Four files, and 66: a batch that flushes as a large one does.
const job &small_job() {
  static const job j(2);
  return j;
}
const job &large_job() {
  static const job j(64);
  return j;
}

void prepare(const scratch &dir, const job &j) {
  write_file(dir / "client.p12.3", j.container);
  own(dir / "client.p12.3", 0664, 1000, 1001);
  fs::create_directory(dir / "out");
  for (const auto &[name, content] : j.earlier) {
    write_file(dir / "out" / name, as_bytes(content));
    own(dir / "out" / name, 0640, 1000, 1001);
  }
}

std::vector<std::string> args(const scratch &dir) {
  return {(dir / "client.p12.3").string(), (dir / "out").string(), "secret"};
}

bool opens_without_password(const bytes &container, const job &j) {
  Owned<PKCS12> p12 = decode(container);
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  STACK_OF(X509) *ca = nullptr;
  const bool opened = p12 && PKCS12_parse(p12.get(), "", &key, &certificate, &ca);
  Owned<EVP_PKEY> owned_key(key);
  Owned<X509> owned_certificate(certificate);
  Owned<STACK_OF(X509)> owned_ca(ca);
  return opened && key != nullptr && certificate != nullptr && sk_X509_num(ca) == j.count;
}

job::job(int count) : count(count) {
  std::vector<X509 *> list;
  for (int i = 0; i < count; ++i) {
    ca.push_back(make_certificate({.subject = {{"CN", "ca " + std::to_string(i)}},
                                   .key = count > 2 ? ec_key() : rsa_key(1 + i),
                                   .serial = 10 + i}));
    list.push_back(ca.back().get());
    written[i == 0 ? "ca.crt.3" : "ca.crt.3." + std::to_string(i)] = as_bytes(pem(list.back()));
  }
  container = make_container(
      {.key = rsa_key(), .certificate = own_certificate.get(), .ca = list, .password = "secret"});
  written["client.key.3"] = as_bytes(pem_rsa_key(rsa_key()));
  written["client.crt.3"] = as_bytes(pem(own_certificate.get()));

  // With renameat2's flags and without them: the calls differ, what is
  // left does not.
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "without renameat2's flags" : "with renameat2's flags");
    scratch dir;
    prepare(dir, *this);
    std::string traced;
    for (const std::string &name : cut_calls) traced += (traced.empty() ? "" : ",") + name;
    traced_run t;
    {
      cutfs mount(dir.path, plain ? "all-plain" : "all");
      if (!mount.mounted()) return;
      t = run_traced(args(dir), {"-y", "-e", "trace=" + traced});
      mount.unmount();
    }
    EXPECT_EQ(t.r.status, 0);
    EXPECT_EQ(t.r.out, report);
    std::map<std::string, int> seen;
    for (const std::string &line : t.calls) {
      const std::string name = line.substr(0, line.find('('));
      if (std::find(cut_calls.begin(), cut_calls.end(), name) == cut_calls.end()) continue;
      points[plain].push_back({name, ++seen[name], line});
    }
    const file_state container = listing(dir.path)["client.p12.3"];
    EXPECT_TRUE(opens_without_password(container.content, *this));
    const std::map<std::string, file_state> whole = listing(dir / "out");
    if (!plain) {
      new_container = container;
      outputs = whole;
    }
    EXPECT_EQ(describe(container), describe(new_container));
    EXPECT_EQ(whole.size(), written.size());
    for (const auto &[name, content] : written) {
      const auto found = whole.find(name);
      EXPECT_TRUE(found != whole.end() && found->second.content == content &&
                  found->second == outputs[name])
          << name << " after a run without a cut";
    }
  }
}

// A temporary of this run's for |name|: ".NAME.XXXXXX".
bool temporary_of(const std::string &entry, const std::string &name) {
  return entry.size() == name.size() + 8 && entry.starts_with("." + name + ".");
}

// What a cut left in |dir| of |j|; |exited| when the run had exited 0
// before it.
void check_cut(const scratch &dir, const job &j, bool exited) {
  std::map<std::string, file_state> top = listing(dir.path);
  const file_state container = top["client.p12.3"];
  top.erase("client.p12.3");
  if (container.content == j.container) {
    EXPECT_FALSE(exited) << "exit status 0 with the password not replaced";
    EXPECT_EQ(describe(container), describe(file_state{j.container, S_IFREG | 0664, 1000, 1001, 1}))
        << "the original container";
  } else {
    EXPECT_TRUE(opens_without_password(container.content, j))
        << "the container is neither the original nor a whole new one: " << describe(container);
    file_state expected = j.new_container;
    expected.content = container.content;
    EXPECT_EQ(describe(container), describe(expected)) << "the new container";
  }
  // A cut between the container's exchange and the flush after the
  // removal of what came out leaves the original under a temporary's name,
  // or what its space became once freed (zeros, on cutfs). A run that exits
  // 0 removes it only when it rewrites the container, and the same command
  // again, whose password no longer opens it, does not.
  const bytes freed(j.container.size(), 0);
  for (const auto &[name, f] : top) {
    if (name == "out") continue;
    EXPECT_TRUE(temporary_of(name, "client.p12.3") &&
                (!exited || f.content == j.container || f.content == freed))
        << "beside the container: " << name << ", " << describe(f);
  }

  std::map<std::string, file_state> out = listing(dir / "out");
  for (const auto &[name, whole] : j.outputs) {
    const auto found = out.find(name);
    const auto earlier = j.earlier.find(name);
    if (found == out.end()) {
      EXPECT_TRUE(!exited && earlier == j.earlier.end()) << name << " is gone";
      continue;
    }
    const file_state now = found->second;
    out.erase(found);
    if (now == whole) continue;
    EXPECT_FALSE(exited) << name
                         << " not the whole new file after exit status 0: " << describe(now);
    if (exited) continue;
    if (earlier == j.earlier.end()) {
      ADD_FAILURE() << name << " neither absent nor its whole new file: " << describe(now);
      continue;
    }
    const file_state old{as_bytes(earlier->second), S_IFREG | 0640, 1000, 1001, 1};
    EXPECT_TRUE(now == old) << name
                            << " neither its earlier nor its whole new file: " << describe(now);
  }
  for (const auto &[name, f] : out) {
    bool ours = false;
    for (const auto &[output, whole] : j.outputs) ours = ours || temporary_of(name, output);
    EXPECT_TRUE(!exited && ours) << "in the output directory: " << name << ", " << describe(f);
  }
}

// The same command again on what the cut left, to exit status 0, and the
// power cut once more.
void again_and_cut(const scratch &dir, const job &j, const std::string &lose) {
  SCOPED_TRACE("the same command again, then a second cut");
  result r;
  {
    cutfs mount(dir.path, lose);
    if (!mount.mounted()) return;
    r = run(args(dir));
    mount.cut();
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, j.report);
  check_cut(dir, j, true);
}

// The run of |j| held right after |at|, the power cut there, the run
// killed; then the same command again and a second cut.
void cut_at(const job &j, const std::string &lose, const point &at) {
  SCOPED_TRACE(at.call.empty() ? "after exit status 0" : at.line);
  scratch dir;
  prepare(dir, j);
  {
    cutfs mount(dir.path, lose);
    if (!mount.mounted()) return;
    if (at.call.empty()) {
      const result r = run(args(dir));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, j.report);
      mount.cut();
    } else {
      scratch traced;
      const process p =
          start(args(dir), under_strace(stop_after_call({"-e", "trace=" + at.call}, at.call,
                                                        at.when, traced / "trace")));
      const pid_t tool = wait_until_stopped(p, traced / "trace");
      EXPECT_GT(tool, 0) << "the run ended before the point";
      mount.cut();
      if (tool > 0) kill(tool, SIGKILL);
      finish(p);
    }
  }
  check_cut(dir, j, at.call.empty());
  again_and_cut(dir, j, lose);
}

// "all": a name is durable once its directory is flushed; "data": every
// name change at once, so that a file renamed before its own flush is
// empty after the cut. "-plain": a file system without renameat2's flags.
class PowerCut : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a FUSE file system";
    if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  }
  const std::vector<point> &points_of(const job &j) {
    return j.points.at(GetParam().ends_with("-plain"));
  }
};

TEST_P(PowerCut, AfterExitStatusZero) { cut_at(small_job(), GetParam(), {}); }

TEST_P(PowerCut, AfterEachFlushRenameAndUnlink) {
  const job &j = small_job();
  ASSERT_FALSE(points_of(j).empty()) << "no flush, rename or unlink traced";
  for (const point &at : points_of(j)) cut_at(j, GetParam(), at);
}

// 66 files: after exit status 0, and at the middle and the last call of
// each kind (the first ones are the small batch's).
TEST_P(PowerCut, LargeBatch) {
  const job &j = large_job();
  ASSERT_FALSE(points_of(j).empty()) << "no flush, rename or unlink traced";
  cut_at(j, GetParam(), {});
  std::map<std::string, std::vector<point>> of;
  for (const point &at : points_of(j)) of[at.call].push_back(at);
  for (const auto &[call, points] : of)
    for (const size_t n : std::set<size_t>{points.size() / 2, points.size() - 1})
      cut_at(j, GetParam(), points[n]);
}

INSTANTIATE_TEST_SUITE_P(Fuse, PowerCut, testing::Values("all", "data", "all-plain", "data-plain"),
                         [](const auto &info) {
                           std::string name = "lose_" + info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
