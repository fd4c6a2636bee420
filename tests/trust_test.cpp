// SPDX-License-Identifier: Apache-2.0
// Where other users' directories, links and entries may lead root's run:
// another user's directory in a shared one, an application's directory
// that its user keeps, hard links and entries of every kind.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "other_users.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// What the other user made, seen before and after the run: the same entry,
// kind, owner and size.
struct planted {
  fs::path path;
  struct stat before = status_of(path);
  void expect_kept() const {
    SCOPED_TRACE(path);
    const struct stat after = status_of(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
  }
};

// In a shared directory, whatever another user made at or above an output
// name is theirs: nothing is written there or through it, and the run says
// so after the report.
TEST(OtherUsers, EntriesPlantedInASharedDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const struct {
    const char *name;
    const char *planted;  // run by the other user in the shared directory
    const char *out;      // the output directory, under the shared one
    const char *left;     // what the other user made, which must stay
  } cases[] = {
      {"their output directory, made before the caller's",
       "mkdir out && : > out/client.key.3 && chmod 644 out/client.key.3 && "
       "ln -s ../../victim out/client.crt.3",
       "out", "out/client.key.3"},
      {"the same, mode 1777",
       "mkdir out && chmod 1777 out && : > out/client.key.3 && chmod 644 out/client.key.3 && "
       "ln -s ../../victim out/client.crt.3",
       "out", "out/client.key.3"},
      {"their directory holding the output one", "mkdir -p app/out", "app/out", "app/out"},
      {"a hard link to root's file", "ln ../log client.key.3", ".", "client.key.3"},
      {"a FIFO for the key", "mkfifo -m 666 client.key.3", ".", "client.key.3"},
      {"a directory for the certificate", "mkdir client.crt.3", ".", "client.crt.3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shared_setup s;
    write_file(s.dir / "client.p12.3", dev3_container(""));
    // Root's file that every user may write, which protected_hardlinks=1
    // lets them link to.
    write_file(s.dir / "log", bytes(3, 'l'));
    chmod((s.dir / "log").c_str(), 0666);
    as_other_user("cd " + s.shared.string() + " && " + c.planted);
    const planted left{s.shared / c.left};
    const result r = run({(s.dir / "client.p12.3").string(), (s.shared / c.out).string()});
    EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
    EXPECT_EQ(r.status, 1);
    left.expect_kept();
    EXPECT_EQ(read_file(s.victim), bytes(64, 'v'));
    EXPECT_EQ(read_file(s.dir / "log"), bytes(3, 'l'));
    EXPECT_EQ(status_of(s.dir / "log").st_mode & 07777, 0666u);
    EXPECT_TRUE(temporaries_in(s.shared).empty());
  }
}

// A container in another user's directory in a shared one may be read, but
// root does not rewrite it there.
TEST(OtherUsers, ContainerInTheirDirectoryInASharedOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  shared_setup s;
  as_other_user("mkdir " + (s.shared / "theirs").string());
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password);
    const fs::path container = s.shared / "theirs" / "client.p12.3";
    const bytes content = dev3_container(password);
    write_file(container, content);
    ASSERT_EQ(chown(container.c_str(), 65534, 65534), 0);
    const result r = run({container.string(), (s.dir / "out").string(), password});
    EXPECT_EQ(r.out, password.empty() ? dev3_report : "Can't open new file\n0\n");
    EXPECT_EQ(read_file(container), content);
  }
}

// An application's directory, owned by its user outside any shared one:
// their own files there are theirs to keep and are rewritten, but their
// links lead root only to what is theirs.
TEST(OtherUsers, TheirOwnDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const struct {
    const char *name;
    const char *planted;  // run by the other user in their directory
    std::string out;      // what the run prints
  } cases[] = {
      {"their link to root's file", "ln -s ../victim client.crt.3", dev3_report + "A failure\n0\n"},
      {"the same, absolute", "ln -s \"$(pwd)/../victim\" client.crt.3",
       dev3_report + "A failure\n0\n"},
      {"their link to a directory of root's as the output one", "ln -s .. out",
       dev3_report + "A failure\n0\n"},
      {"their link as the container, to root's", "ln -s ../client.p12.3 client.p12.3",
       "Unable to file\n0\n"},
      {"their link to the root directory itself as the output one", "ln -s / out",
       dev3_report + "A failure\n0\n"},
      {"their link to the root directory itself as an output name", "ln -s / client.key.3",
       dev3_report + "A failure\n0\n"},
      {"their own key file and their link to their own certificate file",
       "echo old > client.key.3 && chmod 600 client.key.3 && mkdir certs && echo old > certs/crt && "
       "ln -s certs/crt client.crt.3",
       dev3_report},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shared_setup s;
    const fs::path app = s.dir / "app";
    fs::create_directory(app);
    ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0);
    write_file(s.dir / "client.p12.3", dev3_container(""));
    as_other_user("cd " + app.string() + " && " + c.planted);
    // Nothing is written into the root directory: what is there stays.
    const std::vector<planted> top{{"/client.key.3"}, {"/client.crt.3"}, {"/ca.crt.3"}};
    const std::string name = c.name;
    const fs::path container =
        name.find("as the container") != std::string::npos ? app / "client.p12.3" : s.dir / "client.p12.3";
    const fs::path out = name.find("as the output") != std::string::npos ? app / "out" : app;
    const result r = run({container.string(), out.string()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out == dev3_report ? 0 : 1);
    EXPECT_EQ(read_file(s.victim), bytes(64, 'v'));
    EXPECT_FALSE(fs::exists(s.dir / "client.key.3"));
    for (const planted &kept : top) kept.expect_kept();
    if (c.out == dev3_report) {
      EXPECT_EQ(text(app / "client.key.3"), pem_rsa_key(rsa_key()));
      EXPECT_EQ(text(app / "certs" / "crt"), pem(own_certificate()));
      EXPECT_TRUE(fs::is_symlink(app / "client.crt.3"));
      for (const fs::path &kept : {app / "client.key.3", app / "certs" / "crt"}) {
        EXPECT_EQ(status_of(kept).st_uid, 65534u) << kept;
        EXPECT_EQ(status_of(kept).st_mode & 07777, kept == app / "client.key.3" ? 0600u : 0644u)
            << kept;
      }
    }
  }
}

// The same another user's directory in a shared one, named relative to
// the working directory: ".", "..", a relative container. Each is judged
// as its absolute form is.
TEST(OtherUsers, TheirDirectoryNamedRelatively) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const struct {
    const char *cwd;  // under the shared directory
    const char *container;
    const char *out;
    const char *password;
    std::string printed;
  } cases[] = {
      {"prov", nullptr, ".", "", dev3_report + "A failure\n0\n"},
      {"prov/sub", nullptr, "..", "", dev3_report + "A failure\n0\n"},
      {"prov/sub", nullptr, "../sub/..", "", dev3_report + "A failure\n0\n"},
      {".", nullptr, "prov", "", dev3_report + "A failure\n0\n"},
      {"prov", "client.p12.3", nullptr, "secret", "Can't open new file\n0\n"},
      {"prov/sub", "../client.p12.3", nullptr, "secret", "Can't open new file\n0\n"},
      {"prov/sub", "./../client.p12.3", nullptr, "secret", "Can't open new file\n0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + ": " + (c.container ? c.container : c.out));
    shared_setup s;
    const fs::path prov = s.shared / "prov";
    as_other_user("cd " + s.shared.string() +
                  " && mkdir -m 755 prov prov/sub && : > prov/client.key.3 && "
                  "chmod 644 prov/client.key.3");
    const bytes theirs = dev3_container("secret");
    write_file(prov / "client.p12.3", theirs);
    ASSERT_EQ(chown((prov / "client.p12.3").c_str(), 65534, 65534), 0);
    write_file(s.dir / "client.p12.3", dev3_container(""));
    const planted key{prov / "client.key.3"};
    const std::string container = c.container ? c.container : (s.dir / "client.p12.3").string();
    const std::string out = c.out ? c.out : (s.dir / "out").string();
    const result r = run({container, out, c.password}, from_directory(s.shared / c.cwd));
    EXPECT_EQ(r.out, c.printed);
    EXPECT_EQ(r.status, 1);
    key.expect_kept();
    EXPECT_EQ(read_file(prov / "client.p12.3"), theirs);
    EXPECT_TRUE(temporaries_in(prov).empty());
  }
}

// Every directory others may write is shared, sticky or not: one its group
// may write with the other user in the group, the same setgid, one an ACL
// opens to them, an application's directory whose group has them as a
// third member, one everyone may write; each also with the sticky bit.
// Their link or file at an output name fails the run after the report,
// untouched. The directory owner's own file is replaced: in a sticky one
// it stays theirs, with its mode; without the sticky bit anyone there may
// have put it at its name, and the new file is the caller's, 0600.
TEST(OtherUsers, DirectoriesOthersMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs other users";
  const bool acl = shell("setfacl --version >/dev/null 2>&1") == 0;
  constexpr gid_t group = 65530;  // theirs to share, in no group file
  const struct {
    const char *name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char *acl;     // setfacl's entry, or null
    const char *groups;  // the other user's groups
  } layouts[] = {
      {"group-writable, they in the group", 0, group, 0775, nullptr, "65530"},
      {"group-writable and setgid", 0, group, 02775, nullptr, "65530"},
      {"root's, an ACL lets them write", 0, 0, 0755, "u:65534:rwx", ""},
      {"an application's, they a third member of its group", 65533, group, 02775, nullptr, "65530"},
      {"writable by everyone", 0, 0, 0777, nullptr, ""},
  };
  const struct {
    const char *name;
    bool theirs;          // planted by the other user, else by the owner
    const char *planted;  // run in the directory
    const char *entry;
  } plants[] = {
      {"their link to root's file", true, "ln -s ../victim client.crt.3", "client.crt.3"},
      {"their file for the key", true, ": > client.key.3 && chmod 644 client.key.3",
       "client.key.3"},
      {"the owner's own key file", false, "echo old > client.key.3 && chmod 640 client.key.3",
       "client.key.3"},
  };
  for (const auto &l : layouts) {
    if (l.acl != nullptr && !acl) {
      ADD_FAILURE() << "setfacl is not installed (Debian's acl)";
      continue;
    }
    for (const mode_t sticky : {mode_t{0}, mode_t{S_ISVTX}}) {
      for (const auto &p : plants) {
        SCOPED_TRACE(std::string(l.name) + (sticky ? ", sticky: " : ": ") + p.name);
        shared_setup s;
        const fs::path d = s.dir / "d";
        fs::create_directory(d);
        ASSERT_EQ(chown(d.c_str(), l.owner, l.group), 0);
        ASSERT_EQ(chmod(d.c_str(), l.mode | sticky), 0);
        if (l.acl != nullptr) {
          ASSERT_EQ(shell("setfacl -m " + std::string(l.acl) + " " + d.string()), 0);
        }
        write_file(s.dir / "client.p12.3", dev3_container(""));
        const std::string command = "cd " + d.string() + " && " + p.planted;
        if (p.theirs) {
          as_other_user(command, 65534, l.groups);
        } else if (l.owner == 0) {
          ASSERT_EQ(shell(command), 0);
        } else {
          as_other_user(command, l.owner, "65530");
        }
        const planted entry{d / p.entry};
        const result r = run({(s.dir / "client.p12.3").string(), d.string()});
        EXPECT_EQ(read_file(s.victim), bytes(64, 'v'));
        EXPECT_TRUE(temporaries_in(d).empty());
        if (p.theirs) {
          EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
          EXPECT_EQ(r.status, 1);
          entry.expect_kept();
          continue;
        }
        EXPECT_EQ(r.out, dev3_report);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text(d / "client.key.3"), pem_rsa_key(rsa_key()));
        EXPECT_EQ(status_of(d / "client.key.3").st_uid, sticky ? l.owner : geteuid());
        EXPECT_EQ(status_of(d / "client.key.3").st_mode & 07777, sticky ? 0640u : 0600u);
      }
    }
  }
}

// Whether the other user may run |command|, as as_other_user does.
bool other_user_can(const std::string &command, const std::string &groups) {
  const std::string in = groups.empty() ? " --clear-groups" : " --groups=" + groups;
  return shell("setpriv --reuid=65534 --regid=65534" + in + " sh -c '" + command + "' 2>/dev/null") ==
         0;
}

// A group the database knows with nobody in it, as Debian's staff is by
// default (/var/local is root:staff 2775): no member, nobody's primary
// group.
std::optional<gid_t> empty_group() {
  const struct group *g = getgrnam("staff");
  if (g == nullptr || g->gr_mem[0] != nullptr) return std::nullopt;
  const gid_t gid = g->gr_gid;
  bool primary = false;
  setpwent();
  while (const struct passwd *user = getpwent()) primary = primary || user->pw_gid == gid;
  endpwent();
  return primary ? std::nullopt : std::optional<gid_t>(gid);
}

// Where others may write without the sticky bit, any of them may rename
// root's own entries: the member moves root's certificate from the last run
// (0644) to the key's name, root's link to its own 0644 file elsewhere, or
// root's own directory. None leaves the key readable to them, or a run
// without it that says success: the key is made as a new file, 0600; the
// link is not followed and the directory not skipped (the run fails after
// the report, the file behind the link unchanged). Where nobody else may rename (sticky; the
// group may read, not write; a group nobody is in by the group database,
// the directory's or one an ACL names) root's own entries are root's: the
// same moves, by root, keep the mode and lead through the link.
TEST(OtherUsers, RootsOwnEntriesMovedWhereOthersMayRename) {
  if (geteuid() != 0) GTEST_SKIP() << "needs other users";
  const bool acl = shell("setfacl --version >/dev/null 2>&1") == 0;
  const std::optional<gid_t> nobody_in = empty_group();
  const std::string empty = nobody_in ? std::to_string(*nobody_in) : "";
  // nogroup, the primary group of nobody (65534), the member here.
  constexpr gid_t nogroup = 65534;
  const struct {
    const char *name;
    gid_t group;
    mode_t mode;
    std::string acl;     // setfacl's entry, or empty
    const char *groups;  // the member's groups
    bool trusted;        // nobody but root may rename there
    bool needs_empty_group = false;
  } layouts[] = {
      {"2775, a group with another member", nogroup, 02775, "", "65534", false},
      {"an ACL lets the member write", 0, 0755, "u:65534:rwx", "", false},
      {"writable by everyone", 0, 0777, "", "", false},
      {"2775 with the sticky bit", nogroup, 03775, "", "65534", true},
      {"2755: the group reads, does not write", nogroup, 02755, "", "65534", true},
      {"2775 of a group with nobody in it", nobody_in.value_or(0), 02775, "", "", true, true},
      {"an ACL lets a group with nobody in it write", 0, 0755, "g:" + empty + ":rwx", "", true,
       true},
  };
  enum class moved { certificate, link, directory };
  const struct {
    const char *name;
    moved what;
  } moves[] = {
      {"root's certificate moved to the key's name", moved::certificate},
      {"root's link moved to the key's name", moved::link},
      {"root's directory moved to the key's name", moved::directory},
  };
  for (const auto &l : layouts) {
    if (!l.acl.empty() && !acl) {
      ADD_FAILURE() << "setfacl is not installed (Debian's acl)";
      continue;
    }
    if (l.needs_empty_group && !nobody_in) {
      std::printf("no group here has nobody in it: %s left out\n", l.name);
      continue;
    }
    for (const auto &m : moves) {
      SCOPED_TRACE(std::string(l.name) + ": " + m.name);
      shared_setup s;
      const fs::path d = s.dir / "d", key = d / "client.key.3", elsewhere = s.dir / "elsewhere";
      fs::create_directory(d);
      ASSERT_EQ(chown(d.c_str(), 0, l.group), 0);
      ASSERT_EQ(chmod(d.c_str(), l.mode), 0);
      if (!l.acl.empty()) {
        ASSERT_EQ(shell("setfacl -m " + l.acl + " " + d.string()), 0);
      }
      write_file(elsewhere, bytes(64, 'e'));
      chmod(elsewhere.c_str(), 0644);
      fs::create_symlink(elsewhere, d / "link");
      fs::create_directory(d / "sub");
      write_file(s.dir / "client.p12.3", dev3_container(""));
      const std::vector<std::string> args{(s.dir / "client.p12.3").string(), d.string()};
      ASSERT_EQ(run(args).out, dev3_report);
      ASSERT_EQ(status_of(d / "client.crt.3").st_mode & 07777, 0644u);
      const char *from = m.what == moved::certificate ? "client.crt.3"
                         : m.what == moved::link      ? "link"
                                                      : "sub";
      const std::string move =
          "cd " + d.string() + " && rm client.key.3 && mv " + from + " client.key.3";
      if (l.trusted) {
        ASSERT_EQ(shell(move), 0);
      } else {
        as_other_user(move, 65534, l.groups);
      }
      const result r = run(args);
      EXPECT_EQ(r.err, "");
      const bool member_reads = other_user_can("cat " + key.string() + " >/dev/null", l.groups);
      if (l.trusted) {
        // Root's own directory there is skipped, as anywhere.
        EXPECT_EQ(r.out, dev3_report);
        EXPECT_EQ(r.status, 0);
        if (m.what == moved::directory) {
          EXPECT_TRUE(fs::is_directory(key));
          continue;
        }
        const fs::path written = m.what == moved::link ? elsewhere : key;
        EXPECT_EQ(text(written), pem_rsa_key(rsa_key()));
        EXPECT_EQ(status_of(written).st_mode & 07777, 0644u);
        EXPECT_TRUE(member_reads);
        continue;
      }
      EXPECT_EQ(read_file(elsewhere), bytes(64, 'e'));
      EXPECT_EQ(status_of(elsewhere).st_mode & 07777, 0644u);
      if (m.what != moved::certificate) {
        EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(fs::is_symlink(key), m.what == moved::link);
        EXPECT_EQ(fs::is_directory(fs::symlink_status(key)), m.what == moved::directory);
      } else {
        EXPECT_EQ(r.out, dev3_report);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text(key), pem_rsa_key(rsa_key()));
        EXPECT_EQ(status_of(key).st_mode & 07777, 0600u);
        EXPECT_EQ(status_of(key).st_uid, 0u);
        EXPECT_FALSE(member_reads);
      }
      EXPECT_TRUE(temporaries_in(d).empty());
    }
  }
}

// Root's two output directories in one its group may write, swapped by a
// member between runs: neither run writes into the other's directory or
// removes its CA file; each fails after the report, as for another
// user's directory.
TEST(OtherUsers, RootsOwnDirectoriesSwappedWhereOthersMayRename) {
  if (geteuid() != 0) GTEST_SKIP() << "needs other users";
  shared_setup s;
  const fs::path d = s.dir / "d";
  fs::create_directory(d);
  ASSERT_EQ(chown(d.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(d.c_str(), 02775), 0);
  fs::create_directory(s.dir / "a");
  fs::create_directory(s.dir / "b");
  // siteA's container has no CA certificate: a run in siteB would remove
  // siteB's as one left from an earlier run.
  write_file(s.dir / "a" / "client.p12.3",
             make_container({.key = rsa_key(), .certificate = own_certificate(), .ca = {},
                             .password = ""}));
  write_file(s.dir / "b" / "client.p12.3", dev3_container(""));
  for (const char *site : {"siteA", "siteB"}) {
    fs::create_directory(d / site);
    write_file(d / site / "client.key.3", bytes(8, site[4]));
    write_file(d / site / "ca.crt.3", bytes(8, site[4]));
  }
  as_other_user("cd " + d.string() + " && mv siteA x && mv siteB siteA && mv x siteB", 65534,
                "65534");
  for (const char *site : {"siteA", "siteB"}) {
    SCOPED_TRACE(site);
    const fs::path container = s.dir / (site[4] == 'A' ? "a" : "b") / "client.p12.3";
    const result r = run({container.string(), (d / site).string()});
    EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
    EXPECT_EQ(r.status, 1);
  }
  // Each directory, now at the other's name, holds its own files.
  for (const auto &[name, was] : {std::pair{"siteA", 'B'}, std::pair{"siteB", 'A'}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(d / name / "client.key.3"), bytes(8, was));
    EXPECT_EQ(read_file(d / name / "ca.crt.3"), bytes(8, was));
    EXPECT_FALSE(fs::exists(d / name / "client.crt.3"));
  }
}

// Root's container, 0640 of a group, where others may write without the
// sticky bit: a member may have moved root's other container to its name,
// so the rewrite is a new file, root's, 0600. Below root's own directory
// there it is read and not rewritten. With the sticky bit the group keeps
// its permission, as before.
TEST(OtherUsers, ContainerWhereOthersMayRename) {
  if (geteuid() != 0) GTEST_SKIP() << "needs other users";
  const struct {
    const char *name;
    mode_t mode;       // of the directory, root:nogroup
    const char *path;  // of the container in it
    std::string out;
    mode_t left;  // the container's mode after the run
  } cases[] = {
      {"writable by everyone", 0777, "client.p12.3", dev3_report, 0600},
      {"2775, below root's own directory", 02775, "sub/client.p12.3", "Can't open new file\n0\n",
       0640},
      {"writable by everyone, sticky", 01777, "client.p12.3", dev3_report, 0640},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shared_setup s;
    const fs::path d = s.dir / "d", container = d / c.path;
    fs::create_directories(d / "sub");
    ASSERT_EQ(chown(d.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
    const bytes before = dev3_container("secret");
    write_file(container, before);
    ASSERT_EQ(chown(container.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(container.c_str(), 0640), 0);
    const result r = run({container.string(), (s.dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(status_of(container).st_uid, 0u);
    EXPECT_EQ(status_of(container).st_mode & 07777, c.left);
    EXPECT_EQ(read_file(container) == before, c.out != dev3_report);
    EXPECT_EQ(other_user_can("cat " + container.string() + " >/dev/null", "65534"),
              c.left == 0640);
  }
}

}  // namespace
