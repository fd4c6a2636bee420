// SPDX-License-Identifier: Apache-2.0
// Where the paths the tool walks itself lead: loops of links, and a shared
// directory that belongs to a service rather than to root.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "fixtures.hpp"
#include "other_users.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// A loop of links leads nowhere: as the container it does not open; as the
// output directory or an output file's name it is no place, skipped
// silently like a dangling link. A walk that followed links without end
// would never finish: each run is stopped after 20 s of processor time.
TEST(LinkLoops, LeadNowhere) {
  const struct {
    const char *name;
    std::vector<std::pair<const char *, const char *>>
        links;  // (path, target) in the run's directory
    const char *container;
    const char *out;
    std::string report;
    int status;
  } cases[] = {
      {"the container, a -> a",
       {{"client.p12.3", "client.p12.3"}},
       "client.p12.3",
       "out",
       "Unable to file\n0\n",
       1},
      {"the container, a -> b -> a",
       {{"client.p12.3", "b"}, {"b", "client.p12.3"}},
       "client.p12.3",
       "out",
       "Unable to file\n0\n",
       1},
      {"the container's directory, d -> d",
       {{"d", "d"}},
       "d/client.p12.3",
       "out",
       "Unable to file\n0\n",
       1},
      {"the output directory, out -> out",
       {{"out", "out"}},
       "c/client.p12.3",
       "out",
       dev3_report,
       0},
      {"an output file, out/client.crt.3 -> client.crt.3",
       {{"out/client.crt.3", "client.crt.3"}},
       "c/client.p12.3",
       "out",
       dev3_report,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    fs::create_directory(dir / "c");
    write_file(dir / "c" / "client.p12.3", dev3_container(""));
    if (std::string(c.out) == "out" && c.links.front().first != std::string("out"))
      fs::create_directory(dir / "out");
    for (const auto &[path, target] : c.links) fs::create_symlink(target, dir / path);
    // The index comes from the name given, which may be a loop's.
    const std::string container = (dir / c.container).string();
    const result r =
        run({container, (dir / c.out).string()}, cpu_limited(std::chrono::seconds(20)));
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    for (const auto &[path, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / path)) << path;
      EXPECT_EQ(fs::read_symlink(dir / path), target) << path;
    }
    if (std::string(c.name).starts_with("an output file")) {
      // The other files are written as ever.
      EXPECT_TRUE(text(dir / "out" / "client.key.3") == pem_rsa_key(rsa_key()));
      EXPECT_TRUE(fs::exists(dir / "out" / "ca.crt.3"));
    }
  }
}

// A sticky directory everyone may write that belongs to a service's user
// (65534), such as a spool, and the user's own directory in it; or, with
// |mode| 01770, one only its group (65534) may write.
struct spool_setup {
  scratch dir;
  fs::path spool = dir / "spool";
  fs::path victim = dir / "victim";
  explicit spool_setup(mode_t mode = 01777) {
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directory(spool);
    EXPECT_EQ(chown(spool.c_str(), 65534, 65534), 0);
    chmod(spool.c_str(), mode);
    write_file(victim, bytes(64, 'v'));
    chmod(victim.c_str(), 0600);
    fs::create_directory(dir / "mine");
    write_file(dir / "mine" / "cert.pem", bytes(10, 'r'));
  }
};

// In a service's spool, the rules of a shared directory let the
// directory's owner and the caller through: the owner's file is replaced
// and stays theirs, the owner's link to what is theirs is followed, and so
// are root's own file and link. A third user's file or link there fails the
// run after the report, untouched; the same in a spool only its group may
// write (1770), the third user a member of that group.
TEST(SpoolDirectory, OwnerAndCallerThroughOthersNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs other users";
  const struct {
    const char *name;
    unsigned uid;         // who plants, 0 for root
    const char *planted;  // run in the spool
    const char *entry;    // what was planted at the output name
    const char *written;  // the file that gets the new content, or null for none
    const char *content;  // which: "key" or "certificate"
    mode_t mode = 01777;  // the spool's
  } cases[] = {
      {"the owner's file", 65534, "echo old > client.key.3; chmod 640 client.key.3", "client.key.3",
       "client.key.3", "key"},
      {"the owner's link to their own file", 65534,
       "mkdir own && echo old > own/cert.pem && ln -s own/cert.pem client.crt.3", "client.crt.3",
       "own/cert.pem", "certificate"},
      {"root's own file", 0, "echo old > client.key.3; chmod 640 client.key.3", "client.key.3",
       "client.key.3", "key"},
      {"root's own link", 0, "ln -s ../mine/cert.pem client.crt.3", "client.crt.3",
       "../mine/cert.pem", "certificate"},
      {"a third user's file", 65533, "echo old > client.key.3; chmod 666 client.key.3",
       "client.key.3", nullptr, ""},
      {"a third user's link", 65533, "ln -s ../victim client.crt.3", "client.crt.3", nullptr, ""},
      {"the owner's file, group-only spool", 65534,
       "echo old > client.key.3; chmod 640 client.key.3", "client.key.3", "client.key.3", "key",
       01770},
      {"a group member's file, group-only spool", 65533,
       "echo old > client.key.3; chmod 666 client.key.3", "client.key.3", nullptr, "", 01770},
      {"a group member's link, group-only spool", 65533, "ln -s ../victim client.crt.3",
       "client.crt.3", nullptr, "", 01770},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    spool_setup s(c.mode);
    write_file(s.dir / "client.p12.3", dev3_container(""));
    if (c.uid == 0) {
      ASSERT_EQ(shell("cd " + s.spool.string() + " && " + c.planted), 0);
    } else {
      // In the spool's group: a group-only spool lets only its members in.
      as_other_user("cd " + s.spool.string() + " && " + c.planted, c.uid, "65534");
    }
    const fs::path planted = s.spool / c.entry;
    const struct stat before = status_of(planted);
    const struct stat target_before =
        c.written != nullptr ? status_of(s.spool / c.written) : before;
    const result r = run({(s.dir / "client.p12.3").string(), s.spool.string()});
    EXPECT_EQ(r.err, "");
    const struct stat after = status_of(planted);
    EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode));
    EXPECT_TRUE(temporaries_in(s.spool).empty());
    EXPECT_EQ(read_file(s.victim), bytes(64, 'v'));
    if (c.written == nullptr) {
      EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, c.uid);
      EXPECT_EQ(after.st_size, before.st_size);
      continue;
    }
    EXPECT_EQ(r.out, dev3_report);
    EXPECT_EQ(r.status, 0);
    const fs::path written = s.spool / c.written;
    EXPECT_EQ(text(written),
              std::string(c.content) == "key" ? pem_rsa_key(rsa_key()) : pem(own_certificate()));
    // Replaced, it keeps its owner and its mode.
    const struct stat now = status_of(written);
    EXPECT_EQ(now.st_uid, target_before.st_uid);
    EXPECT_EQ(now.st_mode & 07777, target_before.st_mode & 07777);
  }
}

// The service's own link to its own container in the spool: read through
// the link, and the file it names rewritten under no password, still the
// service's.
TEST(SpoolDirectory, OwnersContainerLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs other users";
  spool_setup s;
  write_file(s.dir / "staged.p12", dev3_container("secret"));
  chmod((s.dir / "staged.p12").c_str(), 0644);
  as_other_user("cd " + s.spool.string() +
                " && mkdir own && cp ../staged.p12 own/client.p12.3 && ln -s own/client.p12.3 .");
  const fs::path real = s.spool / "own" / "client.p12.3";
  const bytes before = read_file(real);
  const result r = run({(s.spool / "client.p12.3").string(), (s.dir / "out").string(), "secret"});
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_symlink(s.spool / "client.p12.3"));
  EXPECT_NE(read_file(real), before);
  const struct stat now = status_of(real);
  EXPECT_EQ(now.st_uid, 65534u);
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(run({(s.spool / "client.p12.3").string(), (s.dir / "out").string()}).out, dev3_report);
}

// A caller who is not root, whose path passes root's links in root's
// directories (as /var/run -> /run does) to its own directory: followed,
// absolute or relative, as for root; its container is rewritten there and
// stays its own, and its files are written.
TEST(RootLinks, LeadACallerWhoIsNotRootToTheirOwnFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  for (const bool absolute : {true, false}) {
    SCOPED_TRACE(absolute ? "an absolute link" : "a relative link");
    scratch dir;
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directories(dir / "run" / "app" / "out");
    fs::create_directory(dir / "var");
    fs::create_symlink(absolute ? dir / "run" : fs::path("../run"), dir / "var" / "run");
    const fs::path app = dir / "var" / "run" / "app";
    write_file(app / "client.p12.3", dev3_container("secret"));
    chmod((app / "client.p12.3").c_str(), 0600);
    ASSERT_EQ(shell("chown -R 65534:65534 " + (dir / "run" / "app").string()), 0);
    const result r =
        run({(app / "client.p12.3").string(), (app / "out").string(), "secret"}, unprivileged());
    EXPECT_EQ(r.out, dev3_report);
    EXPECT_EQ(r.status, 0);
    const fs::path key = dir / "run" / "app" / "out" / "client.key.3";
    EXPECT_EQ(text(key), pem_rsa_key(rsa_key()));
    EXPECT_EQ(status_of(key).st_uid, 65534u);
    EXPECT_EQ(status_of(dir / "run" / "app" / "client.p12.3").st_uid, 65534u);
    EXPECT_EQ(run({(app / "client.p12.3").string(), (app / "out").string()}, unprivileged()).out,
              dev3_report);
  }
}

}  // namespace
