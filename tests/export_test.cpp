// SPDX-License-Identifier: Apache-2.0
// The export, run as a process: the index from the file name, and the key
// and certificate files, byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

std::string text(const fs::path &path) {
  const bytes content = read_file(path);
  return std::string(content.begin(), content.end());
}

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct chain {
  Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
  Owned<X509> ca[3] = {
      make_certificate({.subject = {{"CN", "ca 0"}}, .key = rsa_key(1), .serial = 10}),
      make_certificate({.subject = {{"CN", "ca 1"}}, .key = rsa_key(2), .serial = 11}),
      make_certificate({.subject = {{"CN", "ca 2"}}, .key = rsa_key(3), .serial = 12})};
};
const chain &certificates() {
  static const chain c;
  return c;
}

const std::string dev3_report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

bytes full_container(const std::string &password = "") {
  const chain &c = certificates();
  return make_container({.key = rsa_key(),
                         .certificate = c.own.get(),
                         .ca = {c.ca[0].get(), c.ca[1].get(), c.ca[2].get()},
                         .password = password});
}

TEST(Export, KeyCertificateAndCaFilesByteForByte) {
  scratch dir;
  write_file(dir / "client.p12.3", full_container());
  const result r = run({(dir / "client.p12.3").string(), (dir / "out").string()});
  EXPECT_EQ(r.status, 0);  // no such directory yet: nothing written, nothing said
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_FALSE(fs::exists(dir / "out"));

  fs::create_directory(dir / "out");
  // Files already there are replaced; the key file keeps the mode it has.
  write_file(dir / "out" / "client.crt.3", bytes(5000, 'x'));
  write_file(dir / "out" / "ca.crt.3.2", bytes(5000, 'x'));
  const result again = run({(dir / "client.p12.3").string(), (dir / "out").string()});
  EXPECT_EQ(again.out, dev3_report);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  const chain &c = certificates();
  EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"ca.crt.3", "ca.crt.3.1", "ca.crt.3.2",
                                                             "client.crt.3", "client.key.3"}));
  EXPECT_EQ(text(dir / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
  EXPECT_EQ(text(dir / "out" / "client.crt.3"), pem(c.own.get()));
  EXPECT_EQ(text(dir / "out" / "ca.crt.3"), pem(c.ca[0].get()));
  EXPECT_EQ(text(dir / "out" / "ca.crt.3.1"), pem(c.ca[1].get()));
  EXPECT_EQ(text(dir / "out" / "ca.crt.3.2"), pem(c.ca[2].get()));
  EXPECT_EQ(mode_of(dir / "out" / "client.key.3"), 0600u);

  fs::permissions(dir / "out" / "client.key.3", fs::perms(0640));
  write_file(dir / "out" / "client.key.3", bytes(9000, 'x'));
  EXPECT_EQ(run({(dir / "client.p12.3").string(), (dir / "out").string()}).status, 0);
  EXPECT_EQ(text(dir / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
  EXPECT_EQ(mode_of(dir / "out" / "client.key.3"), 0640u);
}

TEST(Export, FirstCaCertificateStandsInForTheClientCertificate) {
  scratch dir;
  fs::create_directory(dir / "out");
  const chain &c = certificates();
  write_file(dir / "client.p12.5",
             make_container({.ca = {c.ca[0].get(), c.ca[1].get()}, .password = ""}));
  const result r = run({(dir / "client.p12.5").string(), (dir / "out").string() + "/"});
  EXPECT_EQ(r.out, lines({"1", "1", "CN=Test CA", "CN=ca 0", "ca 0", "1577836800", "1893456000"}));
  EXPECT_EQ(names_in(dir / "out"),
            (std::vector<std::string>{"ca.crt.5", "ca.crt.5.1", "client.crt.5"}));
  EXPECT_EQ(text(dir / "out" / "client.crt.5"), pem(c.ca[0].get()));
  EXPECT_EQ(text(dir / "out" / "ca.crt.5"), pem(c.ca[0].get()));
  EXPECT_EQ(text(dir / "out" / "ca.crt.5.1"), pem(c.ca[1].get()));
}

TEST(Export, IndexFromTheBaseName) {
  static const struct {
    const char *name;
    const char *index;  // null: no index
  } cases[] = {
      {"client.p12.7.bak", "7"},
      {"client.p12.-2", "-2"},
      {"client.p12.+4", "4"},
      {"client.p12. 12", "12"},
      {"client.p12.007", "7"},
      {"client.p12.2147483647", "2147483647"},
      {"client.p12", nullptr},
      {"client.p12.", nullptr},
      {"mycert.p12", nullptr},
      {"client.p12.x1", nullptr},
      {"client.p12.-", nullptr},
      {"xclient.p12.1", nullptr},
      {"client.p12.99999999999", nullptr},
      {"client.p12.2147483648", nullptr},
      {"client.p12.-2147483649", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    fs::create_directory(dir / "out");
    write_file(dir / c.name, make_container({.key = rsa_key(),
                                             .certificate = certificates().own.get(),
                                             .ca = {certificates().ca[0].get()},
                                             .password = ""}));
    const result r = run({(dir / c.name).string(), (dir / "out").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.index == nullptr) {
      EXPECT_EQ(r.out, dev3_report + "quorvel: Scan for certificate index failed\n");
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{});
    } else {
      const std::string n = c.index;
      EXPECT_EQ(r.out, dev3_report);
      EXPECT_EQ(names_in(dir / "out"),
                (std::vector<std::string>{"ca.crt." + n, "client.crt." + n, "client.key." + n}));
    }
  }
}

TEST(Export, KeyThatIsNotRsa) {
  scratch dir;
  fs::create_directory(dir / "out");
  Owned<X509> ec = make_certificate({.subject = {{"CN", "ec"}}, .key = ec_key()});
  const bytes before = make_container({.key = ec_key(),
                                       .certificate = ec.get(),
                                       .ca = {certificates().ca[0].get()},
                                       .password = "secret"});
  write_file(dir / "client.p12.9", before);
  const std::string ec_report =
      lines({"1", "0", "CN=Test CA", "CN=ec", "ec", "1577836800", "1893456000"});

  // The password is replaced before the export fails, and stays replaced.
  const result r = run({(dir / "client.p12.9").string(), (dir / "out").string(), "secret"});
  EXPECT_EQ(r.out, ec_report + "Unable to decode RSA key\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"client.key.9"});
  EXPECT_EQ(fs::file_size(dir / "out" / "client.key.9"), 0u);
  EXPECT_NE(read_file(dir / "client.p12.9"), before);
  EXPECT_EQ(run({(dir / "client.p12.9").string(), (dir / "out").string()}).out,
            ec_report + "Unable to decode RSA key\n0\n");
}

// RSA-PSS keys as `openssl genpkey` makes them (PKCS#8 with id-RSASSA-PSS),
// without and with the PSS restrictions, in containers that `openssl
// pkcs12` exported: the key file holds the same numbers as any RSA key's,
// PKCS#1, which has no room for the restrictions.
TEST(Export, RsaPssKeysAsRsa) {
  static const struct {
    const char *name;
    const char *options;
  } keys[] = {
      {"RSA-PSS", ""},
      {"RSA-PSS, SHA-256, salt 32",
       " -pkeyopt rsa_pss_keygen_md:sha256 -pkeyopt rsa_pss_keygen_saltlen:32"},
      // PKCS#1's other shape: version 1, the further primes after the CRT
      {"RSA-PSS, three primes", " -pkeyopt rsa_keygen_primes:3"},
  };
  static const struct {
    const char *name;
    const char *options;
  } exports[] = {
      {"modern", " -keypbe AES-256-CBC -certpbe AES-256-CBC -macalg sha256 -iter 2048"},
      {"legacy", " -legacy"},
  };
  for (const auto &k : keys) {
    scratch made;
    ASSERT_EQ(shell("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024" +
                    std::string(k.options) + " -out " + (made / "key.pem").string() +
                    " 2>/dev/null"),
              0);
    const Owned<EVP_PKEY> key = read_key(made / "key.pem");
    ASSERT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA_PSS);
    const Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}, .key = key.get()});
    write_pem(made / "cert.pem", own.get());
    write_pem(made / "ca.pem", certificates().ca[0].get());
    const std::string expected = pem_rsa_key(key.get());
    ASSERT_TRUE(expected.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    for (const auto &e : exports) {
      SCOPED_TRACE(std::string(k.name) + ", " + e.name);
      scratch dir;
      const fs::path file = dir / "client.p12.6";
      ASSERT_EQ(shell("cd " + made.path.string() +
                      " && openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile ca.pem"
                      " -passout pass:secret -out " + file.string() + e.options),
                0);
      fs::create_directory(dir / "out");
      const result r = run({file.string(), (dir / "out").string(), "secret"});
      EXPECT_EQ(r.out, dev3_report);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(text(dir / "out" / "client.key.6"), expected);
      EXPECT_EQ(mode_of(dir / "out" / "client.key.6"), 0600u);
      EXPECT_EQ(text(dir / "out" / "client.crt.6"), pem(own.get()));
      // The rewritten container still holds the RSA-PSS key.
      fs::remove(dir / "out" / "client.key.6");
      EXPECT_EQ(run({file.string(), (dir / "out").string()}).out, dev3_report);
      EXPECT_EQ(text(dir / "out" / "client.key.6"), expected);
    }
  }
}

// New files' modes: the key readable by its owner only, certificates by
// everyone the umask allows. A dangling link at an output path stays one.
TEST(Export, ModesOfNewFilesAndADanglingLink) {
  scratch dir;
  write_file(dir / "client.p12.3", full_container());
  fs::create_directory(dir / "out");
  fs::create_symlink(dir / "nowhere", dir / "out" / "ca.crt.3");
  const result r = run({(dir / "client.p12.3").string(), (dir / "out").string()},
                       {"sh", "-c", "umask 022 && exec \"$0\" \"$@\""});
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mode_of(dir / "out" / "client.key.3"), 0600u);
  EXPECT_EQ(mode_of(dir / "out" / "client.crt.3"), 0644u);
  EXPECT_EQ(mode_of(dir / "out" / "ca.crt.3.1"), 0644u);
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "ca.crt.3"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// A key that is not RSA, where no key file can be made: the report alone.
TEST(Export, KeyThatIsNotRsaWithoutADirectory) {
  scratch dir;
  Owned<X509> ec = make_certificate({.subject = {{"CN", "ec"}}, .key = ec_key()});
  write_file(dir / "client.p12.9",
             make_container({.key = ec_key(), .certificate = ec.get(), .ca = {}, .password = ""}));
  const result r = run({(dir / "client.p12.9").string(), (dir / "missing").string()});
  EXPECT_EQ(r.out, lines({"1", "0", "CN=Test CA", "CN=ec", "ec", "1577836800", "1893456000"}));
  EXPECT_EQ(r.status, 0);
}

// No inode left for a temporary: the export fails after the report.
TEST(Export, NoInodeLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  scratch dir;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  ASSERT_EQ(shell("mount -t tmpfs -o nr_inodes=1,size=64k tmpfs " + out.string()), 0);
  write_file(dir / "client.p12.3", full_container());
  const result r = run({(dir / "client.p12.3").string(), out.string()});
  const std::vector<std::string> left = names_in(out);
  shell("umount " + out.string());
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A container every user may read in |dir|, and an output directory that
// uid 65534 owns, for runs as that user.
fs::path directory_of_the_other_user(const scratch &dir) {
  fs::permissions(dir.path, fs::perms(0755));
  write_file(dir / "client.p12.4", full_container());
  fs::permissions(dir / "client.p12.4", fs::perms(0644));
  const fs::path out = dir / "out";
  fs::create_directory(out);
  EXPECT_EQ(chown(out.c_str(), 65534, 65534), 0);
  return out;
}

// As uid 65534, root's 0666 file in that user's directory: its owner cannot
// be kept, so it is not replaced, and the run says so.
TEST(Export, OwnerThatCannotBeKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  scratch dir;
  const fs::path out = directory_of_the_other_user(dir);
  write_file(out / "ca.crt.4", bytes(100, 'r'));
  fs::permissions(out / "ca.crt.4", fs::perms(0666));
  const result r = run({(dir / "client.p12.4").string(), out.string()}, unprivileged());
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(out / "ca.crt.4"), bytes(100, 'r'));
  struct stat st {};
  ASSERT_EQ(stat((out / "ca.crt.4").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  for (const std::string &name : names_in(out)) EXPECT_NE(name[0], '.') << name;
}

// A caller who is not root: a file it may not write is skipped, as before;
// one it may write is replaced whole and keeps its mode and owner.
TEST(Export, FilesOfOtherOwners) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs a second user";
  }
  scratch dir;
  const fs::path out = directory_of_the_other_user(dir);
  // Root's, read-only to others: the caller may not write it.
  write_file(out / "client.crt.4", bytes(100, 'r'));
  fs::permissions(out / "client.crt.4", fs::perms(0644));
  // The caller's own key file, readable by its group.
  write_file(out / "client.key.4", bytes(100, 'k'));
  ASSERT_EQ(chown((out / "client.key.4").c_str(), 65534, 65534), 0);
  fs::permissions(out / "client.key.4", fs::perms(0640));

  const result r = run({(dir / "client.p12.4").string(), out.string()}, unprivileged());
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(out / "client.crt.4"), bytes(100, 'r'));
  EXPECT_EQ(text(out / "client.key.4"), pem_rsa_key(rsa_key()));
  struct stat key {};
  ASSERT_EQ(stat((out / "client.key.4").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 07777, 0640u);
  EXPECT_EQ(key.st_uid, 65534u);
  EXPECT_EQ(key.st_gid, 65534u);
  EXPECT_EQ(text(out / "ca.crt.4.2"), pem(certificates().ca[2].get()));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"ca.crt.4", "ca.crt.4.1", "ca.crt.4.2",
                                                     "client.crt.4", "client.key.4"}));
}

// Paths are not cut at 255 characters: the file lands where it was asked
// for, or, past what the file system takes, is skipped. A container's name
// near 255 characters is rewritten in place.
TEST(Export, LongPaths) {
  scratch dir;
  fs::path out = dir.path;
  for (int i = 0; i < 3; ++i) out /= std::string(120, 'a' + i);
  fs::create_directories(out);
  write_file(dir / "client.p12.1", full_container());
  ASSERT_GT(out.string().size(), 360u);
  EXPECT_EQ(run({(dir / "client.p12.1").string(), out.string()}).out, dev3_report);
  EXPECT_EQ(names_in(out).size(), 5u);
  EXPECT_EQ(text(out / "client.crt.1"), pem(certificates().own.get()));
  EXPECT_EQ(names_in(dir.path).size(), 2u);

  // A container's own name near the file system's 255: its temporary's
  // name is cut to fit beside it, and the password change goes through.
  const fs::path named = out / ("client.p12.1." + std::string(240, 'n'));
  ASSERT_EQ(named.filename().string().size(), 253u);
  const bytes before = full_container("secret");
  write_file(named, before);
  EXPECT_EQ(run({named.string(), (dir / "named-out").string(), "secret"}).out, dev3_report);
  EXPECT_TRUE(read_file(named) != before);
  EXPECT_EQ(run({named.string(), (dir / "named-out").string()}).out, dev3_report);
  EXPECT_EQ(names_in(out).size(), 6u);

  const std::string too_long = (out / std::string(300, 'z')).string();
  const result r = run({(dir / "client.p12.1").string(), too_long});
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(names_in(out).size(), 6u);
}

}  // namespace
