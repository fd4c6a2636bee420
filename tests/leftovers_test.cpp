// SPDX-License-Identifier: Apache-2.0
// What earlier runs left where a run writes: temporaries a power cut left
// for the same names, and CA certificate files a container no longer holds.
// Removed only where the walk lets the run replace an entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "other_users.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool present(const fs::path &path) { return fs::exists(fs::symlink_status(path)); }

const std::vector<X509 *> &ca_certificates() {
  static const Owned<X509> ca[3] = {
      make_certificate({.subject = {{"CN", "ca 0"}}, .key = rsa_key(1), .serial = 10}),
      make_certificate({.subject = {{"CN", "ca 1"}}, .key = rsa_key(2), .serial = 11}),
      make_certificate({.subject = {{"CN", "ca 2"}}, .key = rsa_key(3), .serial = 12})};
  static const std::vector<X509 *> list{ca[0].get(), ca[1].get(), ca[2].get()};
  return list;
}

// A container of the device's key and certificate with the first |count|
// CA certificates.
bytes container_with(size_t count, const std::string &password = "") {
  const std::vector<X509 *> &all = ca_certificates();
  return make_container({.key = rsa_key(),
                         .certificate = own_certificate(),
                         .ca = std::vector<X509 *>(all.begin(), all.begin() + count),
                         .password = password});
}

// A power cut's leftovers, and entries that only look like them, in the
// output directory and beside the container; a run with a password (which
// rewrites the container) removes the first kind only.
TEST(Leftovers, TemporariesOfEarlierRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const struct {
    const char *name;
    bool shared;          // the container and the output directory in a sticky one
    const char *planted;  // run by the shell in the container's directory, out/ below it
    std::vector<std::string> gone, kept;
    bool fails;  // "A failure" after the report
  } cases[] = {
      {"the caller's own, unnamed and linked or named",
       false,
       ": > out/.client.key.3.Ab12Cd; : > out/.ca.crt.3.xY9zW0; : > .client.p12.3.Zz99Yy",
       {"out/.client.key.3.Ab12Cd", "out/.ca.crt.3.xY9zW0", ".client.p12.3.Zz99Yy"},
       {},
       false},
      {"with the owner the run gives the file",
       false,
       "echo old > out/client.crt.3; chown 1000:1000 out/client.crt.3;"
       ": > out/.client.crt.3.aaaaaa; chown 1000 out/.client.crt.3.aaaaaa",
       {"out/.client.crt.3.aaaaaa"},
       {},
       false},
      {"another user's, a link, a second link, a directory",
       false,
       ": > out/.client.crt.3.bbbbbb; chown 65534 out/.client.crt.3.bbbbbb;"
       "ln -s ../victim out/.client.key.3.cccccc;"
       ": > out/.ca.crt.3.dddddd; ln out/.ca.crt.3.dddddd out/second;"
       "mkdir out/.client.key.3.hhhhhh",
       {},
       {"out/.client.crt.3.bbbbbb", "out/.client.key.3.cccccc", "out/.ca.crt.3.dddddd",
        "out/.client.key.3.hhhhhh"},
       false},
      {"another index or name",
       false,
       ": > out/.client.key.4.eeeeee; : > out/.client.key.3.bak; : > out/.client.key.3.ffffff7;"
       ": > out/.ca.crt.3.9.gggggg; : > out/client.key.3.iiiiii; : > .client.p12.4.jjjjjj",
       {},
       {"out/.client.key.4.eeeeee", "out/.client.key.3.bak", "out/.client.key.3.ffffff7",
        "out/.ca.crt.3.9.gggggg", "out/client.key.3.iiiiii", ".client.p12.4.jjjjjj"},
       false},
      {"the caller's own in a shared directory",
       true,
       ": > out/.client.key.3.kkkkkk",
       {"out/.client.key.3.kkkkkk"},
       {},
       false},
      {"another user's in a shared directory",
       true,
       "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c"
       " ': > out/.client.key.3.llllll; chmod 644 out/.client.key.3.llllll'",
       {},
       {"out/.client.key.3.llllll"},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shared_setup s;
    const fs::path home = c.shared ? s.shared : s.dir.path;
    write_file(home / "client.p12.3", container_with(1, "secret"));
    fs::create_directory(home / "out");
    if (c.shared) chmod((home / "out").c_str(), 01777);
    ASSERT_EQ(shell("cd " + home.string() + " && " + c.planted), 0);
    const result r = run({(home / "client.p12.3").string(), (home / "out").string(), "secret"});
    EXPECT_EQ(r.out, dev3_report + (c.fails ? "A failure\n0\n" : ""));
    EXPECT_EQ(r.status, c.fails ? 1 : 0);
    EXPECT_EQ(text(home / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
    for (const std::string &name : c.gone) EXPECT_FALSE(present(home / name)) << name;
    for (const std::string &name : c.kept) EXPECT_TRUE(present(home / name)) << name;
    EXPECT_EQ(read_file(s.victim), bytes(64, 'v'));
  }
}

// Another user's entry at the container's temporary name in a shared
// directory: the container is not rewritten, and nothing of theirs is
// touched.
TEST(Leftovers, AnotherUsersEntryBesideTheContainer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  shared_setup s;
  const bytes original = container_with(1, "secret");
  write_file(s.shared / "client.p12.3", original);
  as_other_user("cd " + s.shared.string() + " && : > .client.p12.3.mmmmmm");
  const result r = run({(s.shared / "client.p12.3").string(), "", "secret"});
  EXPECT_EQ(r.out, "Can't open new file\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(s.shared / "client.p12.3"), original);
  EXPECT_TRUE(present(s.shared / ".client.p12.3.mmmmmm"));
}

// Re-provisioned with fewer CA certificates, the directory holds exactly the
// container's files of that index: the others of other indexes and names
// stay, a link goes but not what it leads to.
TEST(Leftovers, CaFilesTheContainerNoLongerHolds) {
  scratch dir;
  write_file(dir / "victim", bytes(64, 'v'));
  const fs::path out = dir / "out";
  fs::create_directory(out);
  write_file(dir / "client.p12.3", container_with(3));
  ASSERT_EQ(run({(dir / "client.p12.3").string(), out.string()}).status, 0);
  for (const char *name :
       {"ca.crt.3.7", "ca.crt.3.01", "ca.crt.3.1.bak", "ca.crt.4.1", "ca.crt.3x", "ca.crt.30.1"})
    write_file(out / name, bytes(8, 'o'));
  fs::create_symlink(dir / "victim", out / "ca.crt.3.5");

  write_file(dir / "client.p12.3", container_with(1));
  const result r = run({(dir / "client.p12.3").string(), out.string()});
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(names_in(out),
            (std::vector<std::string>{"ca.crt.3", "ca.crt.3.01", "ca.crt.3.1.bak", "ca.crt.30.1",
                                      "ca.crt.3x", "ca.crt.4.1", "client.crt.3", "client.key.3"}));
  EXPECT_EQ(text(out / "ca.crt.3"), pem(ca_certificates()[0]));
  EXPECT_EQ(read_file(dir / "victim"), bytes(64, 'v'));

  write_file(dir / "client.p12.3", container_with(0));
  EXPECT_EQ(run({(dir / "client.p12.3").string(), out.string()}).status, 0);
  EXPECT_FALSE(present(out / "ca.crt.3"));
  EXPECT_TRUE(present(out / "ca.crt.4.1"));
}

// In a shared directory another user's CA file of the index stays, and the
// run says so.
TEST(Leftovers, AnotherUsersCaFileInASharedDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  shared_setup s;
  write_file(s.dir / "client.p12.3", container_with(1));
  as_other_user("cd " + s.shared.string() + " && echo theirs > ca.crt.3.1 && chmod 644 ca.crt.3.1");
  write_file(s.shared / "ca.crt.3.2", bytes(8, 'o'));  // the caller's own: removed
  const result r = run({(s.dir / "client.p12.3").string(), s.shared.string()});
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(text(s.shared / "ca.crt.3.1"), "theirs\n");
  EXPECT_EQ(status_of(s.shared / "ca.crt.3.1").st_uid, 65534u);
  EXPECT_FALSE(present(s.shared / "ca.crt.3.2"));
  EXPECT_EQ(text(s.shared / "ca.crt.3"), pem(ca_certificates()[0]));
}

}  // namespace
