// SPDX-License-Identifier: Apache-2.0
// QUORVEL_CHECK=1: the report and status of a real run, and not one byte,
// mode or time changed anywhere, a read-only mount included.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Opens without touching the access time where the caller may, so that
// looking at the tree does not change it.
int open_untouched(const std::string &path, int flags) {
  // Linux refuses O_NOATIME with EPERM to a caller who neither owns the file nor is privileged, so
  // the second open tries again without it. A negative result means that both failed.
  const int fd = open(path.c_str(), flags | O_NOATIME | O_CLOEXEC);
  return fd >= 0 ? fd : open(path.c_str(), flags | O_CLOEXEC);
}

// The nanoseconds are not padded: 5 s and 7 ns give "5.7". That is enough to test two times for
// equality, but the text does not sort by time.
std::string timestamp(const timespec &t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

// Every entry under |path|: kind, mode, owner, size, times, a link's
// target and a file's content.
void describe(const std::string &path, std::map<std::string, std::string> &tree) {
  struct stat st {};
  // lstat describes a link itself, not its target. A path that is gone gets no entry, so a deleted
  // file shows as a missing key when two trees are compared.
  if (lstat(path.c_str(), &st) != 0) return;
  std::string &entry = tree[path];
  // The change time is what gives away a write whose modification time was put back, since no
  // ordinary call can set it.
  entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
          std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
          std::to_string(st.st_nlink) + " a" + timestamp(st.st_atim) + " m" +
          timestamp(st.st_mtim) + " c" + timestamp(st.st_ctim);
  if (S_ISLNK(st.st_mode)) {
    entry += " -> " + fs::read_symlink(path).string();
  } else if (S_ISREG(st.st_mode)) {
    const int fd = open_untouched(path, O_RDONLY);
    char buffer[4096];
    entry += " ";
    // The descriptor is tested first, so a file that could not be opened adds nothing after the
    // space. End of file and a read error both end the loop.
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
      entry.append(buffer, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
  } else if (S_ISDIR(st.st_mode)) {
    const int fd = open_untouched(path, O_RDONLY | O_DIRECTORY);
    // fdopendir takes over the descriptor, so closedir below closes it too.
    DIR *listing = fd >= 0 ? fdopendir(fd) : nullptr;
    std::vector<std::string> names;
    // The names are gathered and the directory closed before the recursion, which keeps one
    // listing open at a time. Following "." or ".." would never end. The order of readdir does not
    // matter, because the map sorts by path.
    for (const dirent *e; listing != nullptr && (e = readdir(listing)) != nullptr;)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    if (listing != nullptr) closedir(listing);
    for (const std::string &name : names) describe(path + "/" + name, tree);
  }
}

// The keys are full paths, so only snapshots of the same root can be equal.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> tree;
  describe(root.string(), tree);
  return tree;
}

// A file the tool inherits as its log descriptor.
struct log_file {
  fs::path path;
  int fd = -1;
  explicit log_file(const fs::path &where) : path(where) {
    const int opened = open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // F_DUPFD returns the lowest free descriptor from 40 up, without the close-on-exec flag that
    // the first one has. The copy therefore lasts through exec, and its number goes to the tool in
    // QUORVEL_LOG_FD.
    fd = fcntl(opened, F_DUPFD, 40);
    close(opened);
  }
  ~log_file() { close(fd); }
  // A copy would close the same descriptor a second time.
  log_file(const log_file &) = delete;
  log_file &operator=(const log_file &) = delete;
  std::string text() const {
    const bytes got = read_file(path);
    return {got.begin(), got.end()};
  }
};

X509 *certified(const certificate_spec &shape) {
  // The certificates stay until the program ends, so the setups may keep the raw pointers. When
  // the vector grows it moves the owners, not the certificates.
  static std::vector<Owned<X509>> kept;
  kept.push_back(make_certificate(shape));
  return kept.back().get();
}

const std::string password = "check-me";

bytes under(const std::string &with, EVP_PKEY *key, X509 *certificate,
            std::vector<X509 *> ca = {}) {
  return make_container({.key = key, .certificate = certificate, .ca = ca, .password = with});
}

// One case: it makes the tree under |root| (the container, the output
// directory, what is in it) and returns the arguments after the binary.
using setup = std::function<std::vector<std::string>(const fs::path &root)>;

setup container_in(bytes content, std::vector<std::string> after, std::string name = "client.p12.3",
                   std::function<void(const fs::path &)> more = nullptr) {
  // Everything is captured by value, because the setup outlives this call and runs once for each
  // of two roots. |more| comes last and finds the container and the output directory in place.
  return [=](const fs::path &root) {
    fs::create_directory(root / "out");
    write_file(root / name, content);
    if (more) more(root);
    std::vector<std::string> args{(root / name).string(), (root / "out").string()};
    args.insert(args.end(), after.begin(), after.end());
    return args;
  };
}

TEST(Check, ReportAndStatusOfARealRunAndNothingChanged) {
  X509 *dev3 = certified({.subject = {{"CN", "dev3"}}});
  X509 *ca = certified({.subject = {{"CN", "Test CA"}}, .key = rsa_key(1)});
  const struct {
    const char *name;
    setup make;
    std::vector<std::string> notices;  // parts of what the log descriptor gets
  } cases[] = {
      {"a password: the container rewritten, the files written",
       container_in(under(password, rsa_key(), dev3, {ca}), {password}),
       {"check: a real run would rewrite the container under the empty password",
        "check: a real run would create ", "/out/client.key.3 (", "/out/client.crt.3 (",
        "/out/ca.crt.3 ("}},
      {"the files there replaced",
       container_in(under("", rsa_key(), dev3), {}, "client.p12.3",
                    [](const fs::path &root) {
                      // This container fills client.key.3 again but has no CA certificate for
                      // ca.crt.3.4, so one file is to be replaced and the other removed.
                      write_file(root / "out" / "client.key.3", bytes(3, 'k'));
                      write_file(root / "out" / "ca.crt.3.4", bytes(3, 'c'));
                    }),
       {"check: a real run would replace ", "/out/client.key.3 (",
        "check: a real run would remove ca.crt.3.4 from the output directory"}},
      {"an earlier rewrite's temporary beside the container",
       container_in(
           under(password, rsa_key(), dev3), {password}, "client.p12.3",
           [](const fs::path &root) { write_file(root / ".client.p12.3.AbC123", bytes(5, 't')); }),
       {"check: a real run would remove .client.p12.3.AbC123 beside the container"}},
      {"another user's stale CA file in a shared directory",
       container_in(under("", rsa_key(), dev3), {}, "client.p12.3",
                    [](const fs::path &root) {
                      // The run is root's, whom the sticky bit does not bind, so the notice shows
                      // the tool itself leaving the entry to its owner.
                      chmod((root / "out").c_str(), 01777);
                      write_file(root / "out" / "ca.crt.3", bytes(1, 'c'));
                      EXPECT_EQ(chown((root / "out" / "ca.crt.3").c_str(), 65534, 65534), 0);
                    }),
       {"another user's entry is left"}},
      {"a wrong password",
       container_in(under(password, rsa_key(), dev3), {"wrong"}),
       {"loading: the MAC does not verify"}},
      {"not PKCS#12", container_in(bytes(64, 'x'), {}), {}},
      {"an EC key",
       container_in(
           under(password, ec_key(), certified({.subject = {{"CN", "ec"}}, .key = ec_key()})),
           {password}),
       {"a real run would create ", "/out/client.key.3 with an empty file"}},
      {"no certificate", container_in(under(password, rsa_key(), nullptr), {password}), {}},
      {"no index", container_in(under(password, rsa_key(), dev3), {password}, "client.p12.x"), {}},
      {"no output directory",
       [](const fs::path &root) {
         // This case does without container_in, which would create the output directory.
         write_file(root / "client.p12.3", under(password, rsa_key(), certified({})));
         return std::vector<std::string>{(root / "client.p12.3").string(), (root / "none").string(),
                                         password};
       },
       {}},
      {"another user's key file in a shared directory",
       container_in(under("", rsa_key(), dev3), {}, "client.p12.3",
                    [](const fs::path &root) {
                      chmod((root / "out").c_str(), 01777);
                      write_file(root / "out" / "client.key.3", bytes(1, 'k'));
                      EXPECT_EQ(chown((root / "out" / "client.key.3").c_str(), 65534, 65534), 0);
                    }),
       {"export: another user's entry at "}},
  };
  // No tree exists yet at this point: the table holds setups, and their chown calls run only when
  // a setup is called below.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: other users' files, a read-only mount";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch checked, real;
    // Both trees come from the same setup. The arguments of the second call are dropped, since
    // real_args is derived from |args| further down.
    const std::vector<std::string> args = c.make(checked.path);
    c.make(real.path);
    const std::map<std::string, std::string> before = snapshot(checked.path);

    // The log has a directory of its own, because writing it inside the checked tree would change
    // the snapshot.
    scratch logs;
    const log_file log(logs / "check.log");
    const result check =
        run(args, {"env", "QUORVEL_CHECK=1", "QUORVEL_LOG_FD=" + std::to_string(log.fd)});
    EXPECT_EQ(snapshot(checked.path), before);
    // Needing no write access: the same on a read-only mount of the tree.
    const result read_only =
        run(args,
            {"env", "QUORVEL_CHECK=1", "unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 99; "
             "shift; exec \"$@\"",
             "sh", checked.path.string()});
    // The mount was made in a mount namespace that ended with the process, so nothing needs
    // unmounting. In the script, $1 is the tree, and after the shift "$@" is the tool with its
    // arguments.
    EXPECT_EQ(snapshot(checked.path), before);

    // Arguments under the checked tree move to the real one: with roots /a and /b, /a/out becomes
    // /b/out. A password does not begin with the root and stays as it is.
    std::vector<std::string> real_args = args;
    for (std::string &arg : real_args)
      if (arg.starts_with(checked.path.string()))
        arg = real.path.string() + arg.substr(checked.path.string().size());
    const result done = run(real_args);
    EXPECT_EQ(check.out, done.out);
    EXPECT_EQ(check.status, done.status);
    EXPECT_EQ(check.err, "");
    // The script exits with 99 when the mount fails, which keeps that apart from a status of the
    // tool.
    ASSERT_NE(read_only.status, 99) << "the read-only mount could not be made";
    EXPECT_EQ(read_only.out, done.out);
    EXPECT_EQ(read_only.status, done.status);
    // Only the first check was given the descriptor's number, so the notices must all come from
    // that run. An empty list asks for none.
    const std::string logged = log.text();
    for (const std::string &notice : c.notices)
      EXPECT_NE(logged.find(notice), std::string::npos) << logged;
  }
}

}  // namespace
