// SPDX-License-Identifier: Apache-2.0
// The driver and the container stage, run as a process: argument handling,
// every failure message, and the password replacement with its faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Two lowercase digits a byte, the high half first, so the byte 10 gives "0a". An empty string
// gives an empty text.
std::string hex(const ASN1_STRING *s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < ASN1_STRING_length(s); ++i) {
    out += digits[ASN1_STRING_get0_data(s)[i] >> 4];
    out += digits[ASN1_STRING_get0_data(s)[i] & 15];
  }
  return out;
}

// An object identifier that OpenSSL does not know maps to the undefined NID, so two different
// unknown algorithms get the same name here.
std::string name_of(const ASN1_OBJECT *oid) { return OBJ_nid2sn(OBJ_obj2nid(oid)); }

// What a password change must keep, and the salts and IVs it must renew.
struct shape {
  // Readable text of the safes, bags, attributes and algorithm parameters in the order they are
  // stored. Salts go in by their length alone, so two containers that differ only in random values
  // have equal texts.
  std::string kept;
  // The random values in hex, in the order the walk meets them. With equal |kept| texts, the same
  // index in two shapes means the same place in the container.
  std::vector<std::string> fresh;
};

// Adds one algorithm to the shape, in one of three forms: a PKCS#12 PBE, PBES2 with scrypt or
// PBES2 with PBKDF2. A failed ASSERT leaves only this function, so the caller's walk goes on with
// the next item.
void describe(const X509_ALGOR *alg, shape &s) {
  s.kept += name_of(alg->algorithm);
  // Whatever is not PBES2 is read as a salt and an iteration count. A PKCS#12 PBE derives its IV
  // from the password and salt, so there is one fresh value here and not two.
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
    ASSERT_TRUE(pbe);
    s.kept += " iter=" + std::to_string(ASN1_INTEGER_get(pbe->iter)) +
              " salt=" + std::to_string(ASN1_STRING_length(pbe->salt));
    s.fresh.push_back(hex(pbe->salt));
    return;
  }
  auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
  ASSERT_TRUE(pbe2);
  if (OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_scrypt) {
    auto kdf = unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter);
    ASSERT_TRUE(kdf);
    s.kept += " scrypt N=" + std::to_string(ASN1_INTEGER_get(kdf->costParameter)) +
              " r=" + std::to_string(ASN1_INTEGER_get(kdf->blockSize)) +
              " p=" + std::to_string(ASN1_INTEGER_get(kdf->parallelizationParameter)) +
              " salt=" + std::to_string(ASN1_STRING_length(kdf->salt)) + " " +
              name_of(pbe2->encryption->algorithm);
    s.fresh.push_back(hex(kdf->salt));
    // The cipher's parameter is its IV, an octet string for the CBC ciphers. It follows the salt,
    // so each PBES2 algorithm adds two values to |fresh|.
    s.fresh.push_back(hex(pbe2->encryption->parameter->value.octet_string));
    return;
  }
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
  ASSERT_TRUE(kdf);
  const ASN1_STRING *salt = kdf->salt->value.octet_string;
  // An optional field that is absent is written as "default" or "none". A rewrite that spelled out
  // a default PRF or added a key length would therefore show as a difference, even if it derived
  // the same key.
  s.kept += " " + name_of(pbe2->keyfunc->algorithm) +
            " iter=" + std::to_string(ASN1_INTEGER_get(kdf->iter)) +
            " salt=" + std::to_string(ASN1_STRING_length(salt)) +
            " prf=" + (kdf->prf ? name_of(kdf->prf->algorithm) : "default") + " keylength=" +
            (kdf->keylength ? std::to_string(ASN1_INTEGER_get(kdf->keylength)) : "none") + " " +
            name_of(pbe2->encryption->algorithm);
  s.fresh.push_back(hex(salt));
  s.fresh.push_back(hex(pbe2->encryption->parameter->value.octet_string));
}

// Walks the bags in their order. No key or certificate bytes enter the text: the tests learn from
// the reports of later runs whether the contents came through.
void describe(const STACK_OF(PKCS12_SAFEBAG) * bags, shape &s) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    s.kept += std::string("\n  bag ") + OBJ_nid2sn(PKCS12_SAFEBAG_get_nid(bag));
    // The returned name is a new string that has to be freed, while the attribute read below
    // belongs to the bag and must not be. The cast is there because OpenSSL's function takes a
    // pointer to non-const.
    if (char *name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG *>(bag))) {
      s.kept += std::string(" name=") + name;
      OPENSSL_free(name);
    }
    if (const ASN1_TYPE *id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID))
      s.kept += " id=" + hex(id->value.octet_string);
    // The braces record the nesting, so a rewrite that moved the inner bags up a level would give
    // another text.
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
      s.kept += " {";
      describe(PKCS12_SAFEBAG_get0_safes(bag), s);
      s.kept += " }";
    }
    // The shrouded key is not decrypted, only its algorithm is read. A key under another password
    // is described like any other.
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
      const X509_ALGOR *alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      s.kept += " ";
      describe(alg, s);
    }
  }
}

// Describes a whole container. The password serves the encrypted safes alone; the MAC is described
// but not verified here. Where decoding or decrypting fails, the text is a single word and |fresh|
// is empty.
shape describe(const bytes &container, const char *password) {
  shape s;
  Owned<PKCS12> p12 = decode(container);
  if (!p12) return {"undecodable", {}};
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
    Owned<STACK_OF(PKCS12_SAFEBAG)> bags;
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      s.kept += "\nencrypted ";
      describe(safe->d.encrypted->enc_data->algorithm, s);
      // A length of -1 lets OpenSSL take the password up to its terminating zero. A null result,
      // from a wrong password for instance, is caught after the branch.
      bags.reset(PKCS12_unpack_p7encdata(safe, password, -1));
    } else {
      s.kept += "\ndata";
      bags.reset(PKCS12_unpack_p7data(safe));
    }
    if (!bags) return {"undecryptable", {}};
    describe(bags.get(), s);
  }
  if (PKCS12_mac_present(p12.get())) {
    const X509_ALGOR *alg = nullptr;
    const ASN1_OCTET_STRING *salt = nullptr;
    const ASN1_INTEGER *iterations = nullptr;
    PKCS12_get0_mac(nullptr, &alg, &salt, &iterations, p12.get());
    // The format's default for a missing iteration count is 1, so a container that leaves it out
    // and one that writes 1 get the same text. This differs from the optional PBKDF2 fields, whose
    // absence is kept visible.
    s.kept += "\nmac " + name_of(alg->algorithm) +
              " iter=" + std::to_string(iterations ? ASN1_INTEGER_get(iterations) : 1) +
              " salt=" + std::to_string(ASN1_STRING_length(salt));
    s.fresh.push_back(hex(salt));
  } else {
    s.kept += "\nno mac";
  }
  return s;
}

struct credential {
  Owned<X509> certificate;
  Owned<X509> ca;
  certificate_spec wanted;
};

// A key, its certificate, and one CA certificate.
const credential &device() {
  // Made on first use and kept until the program ends, so the raw pointers that go into container
  // specifications stay valid. The CA certificate holds another key, rsa_key(3), and so cannot
  // pass for the certificate of the device's key.
  static credential c = [] {
    credential made;
    made.wanted.subject = {{"C", "DE"}, {"O", "Example"}, {"CN", "dev3"}};
    made.certificate = make_certificate(made.wanted);
    made.ca = make_certificate({.subject = {{"CN", "Test CA"}}, .key = rsa_key(3), .serial = 2});
    return made;
  }();
  return c;
}

// The whole output of a successful run, compared as one string: a line too many fails as surely as
// a wrong value. The common name appears twice, inside the subject and then alone.
const std::string device_report =
    lines({"1", "0", "CN=Test CA", "C=DE, O=Example, CN=dev3", "dev3", "1577836800", "1893456000"});

bytes device_container(const std::string &password, const protection &algorithms = modern) {
  return make_container({.key = rsa_key(),
                         .certificate = device().certificate.get(),
                         .ca = {device().ca.get()},
                         .password = password,
                         .algorithms = algorithms});
}

// A failure prints its message and a line "0" on standard output, leaves standard error empty and
// exits with 1. The checks do not stop the test, so the caller's tests of the files still run.
void expect_failure(const result &r, const std::string &message) {
  EXPECT_EQ(r.out, message + "\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(Arguments, FewerThanTwoFail) {
  scratch dir;
  fs::create_directory(dir / "out");
  write_file(dir / "client.p12.1", device_container("secret"));
  // The tool knows --version and --help only in exactly that spelling. --Version and -h count as a
  // single ordinary argument, one too few.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {}, {(dir / "client.p12.1").string()}, {"--Version"}, {"-h"}}) {
    SCOPED_TRACE(args.empty() ? "none" : args[0]);
    expect_failure(run(args), "Argument count failed");
  }
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// Alone, --version and --help ask about the tool.
TEST(Arguments, VersionAndHelp) {
  const struct {
    const char *argument;
    const char *out;
  } cases[] = {
      {"--help",
       "usage: quorvel CONTAINER DIRECTORY [PASSWORD]\n"
       "Without PASSWORD: read from descriptor $QUORVEL_PASSWORD_FD (up to LF or CR LF), or "
       "$QUORVEL_PASSWORD\n"
       "QUORVEL_LOG_FD=N: each failure's cause also on descriptor N (not 0, 1 or 2)\n"
       "QUORVEL_CHECK=1: open, verify and report as a real run, and write nothing\n"
       "Manual page: man 1 quorvel (installed), man -l man/quorvel.1 (source tree)\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    const result r = run({c.argument});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  // The version, the OpenSSL release the tool runs with, and where RC2
  // comes from: OpenSSL's legacy module, or without it the tool's own.
  scratch none;
  providers_ready();
  for (const bool with_modules : {true, false}) {
    SCOPED_TRACE(with_modules ? "with the modules" : "without");
    // Where the test's own process cannot get the legacy provider, the tool is not expected to
    // either, and only the second round runs. That round points OPENSSL_MODULES at an empty
    // directory, so that no module can be found.
    if (with_modules && !OSSL_PROVIDER_available(nullptr, "legacy")) continue;
    const result r = run(
        {"--version"},
        with_modules ? std::vector<std::string>{}
                     : std::vector<std::string>{"env", "OPENSSL_MODULES=" + none.path.string()});
    // The release line comes from the library the test is linked with, so the tool has to run with
    // that same library for the two to agree.
    EXPECT_EQ(r.out, std::string("quorvel 1.0.0\n") + OpenSSL_version(OPENSSL_VERSION) + "\n" +
                         (with_modules ? "RC2 from OpenSSL's legacy module\n"
                                       : "RC2 from quorvel's own provider (OpenSSL's legacy "
                                         "module did not load)\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

// Which arguments are taken as the password, and what each leaves on disk.
TEST(Arguments, PasswordOnlyAsExactlyTheThirdArgument) {
  static const struct {
    const char *name;
    const char *container_password;
    // What follows CONTAINER and DIRECTORY on the command line. With two entries the tool takes
    // neither as the password, so the container under "secret" stays shut and the one under the
    // empty password opens.
    std::vector<std::string> extra;
    std::string out;
    bool rewritten;
  } cases[] = {
      {"two arguments", "", {}, device_report, false},
      {"empty third argument", "", {""}, device_report, false},
      {"three arguments", "secret", {"secret"}, device_report, true},
      {"four arguments ignore the third",
       "secret",
       {"secret", "more"},
       "Cannot parse PKCS 12\n0\n",
       false},
      {"four arguments, open container", "", {"secret", "more"}, device_report, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    const bytes before = device_container(c.container_password);
    write_file(file, before);
    const auto mtime = fs::last_write_time(file);
    std::vector<std::string> args{file.string(), (dir / "out").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const result r = run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out == device_report ? 0 : 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(file) != before, c.rewritten);
    // A rewrite with the very same bytes would pass the comparison of contents, so the
    // modification time is compared as well.
    if (!c.rewritten) {
      EXPECT_EQ(fs::last_write_time(file), mtime);
    }
  }
}

TEST(Loading, EachFailureHasItsMessage) {
  scratch dir;
  write_file(dir / "empty", {});
  write_pem(dir / "cert.pem", device().certificate.get());
  write_file(dir / "wrong", device_container("secret"));
  // With half of the DER gone, the outer length reaches past the end of the file. Decoding fails
  // before the password plays any part, hence the message for no container and not the one for a
  // container that cannot be parsed.
  bytes truncated = device_container("secret");
  truncated.resize(truncated.size() / 2);
  write_file(dir / "truncated", truncated);
  static const struct {
    const char *file;
    const char *password;
    const char *message;
  } cases[] = {
      {"missing", "", "Unable to file"},
      {"empty", "", "No PKCS 12"},
      {"cert.pem", "", "No PKCS 12"},
      {"truncated", "secret", "No PKCS 12"},
      {"wrong", "wrong", "Cannot parse PKCS 12"},
      {"wrong", "", "Cannot parse PKCS 12"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.password);
    const bytes before = read_file(dir / c.file);
    expect_failure(run({(dir / c.file).string(), (dir / "out").string(), c.password}), c.message);
    EXPECT_EQ(read_file(dir / c.file), before);
  }
  // The directory was never made, and a run that fails while loading must not make it.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// A container made by another producer, as users make them: |command|
// runs in |dir|, with the device's key.pem, cert.pem and ca.pem and an
// OpenSSL export of them, source.p12 (password "secret"), and writes
// made.p12.
bytes produced(const scratch &dir, const std::string &command) {
  write_pem(dir / "key.pem", rsa_key());
  write_pem(dir / "cert.pem", device().certificate.get());
  write_pem(dir / "ca.pem", device().ca.get());
  // The commands are joined with &&, so the status is 0 only if both the export and |command|
  // succeed. A producer that is not installed therefore fails the test and does not skip it.
  EXPECT_EQ(shell("cd " + dir.path.string() +
                  " && openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile ca.pem"
                  " -name 'device key' -out source.p12 -passout pass:secret && " +
                  command),
            0)
      << command;
  const bytes made = read_file(dir / "made.p12");
  // The caller goes on using the directory, so the inputs must not stay in it. fs::remove returns
  // false for a name that is not there, which is no error.
  for (const char *name : {"key.pem", "cert.pem", "ca.pem", "source.p12", "made.p12"})
    fs::remove(dir / name);
  fs::remove_all(dir / "nssdb");
  return made;
}

// The trailing space lets each caller append its own options. This command and certtool's start
// from the PEM files, while keytool and NSS import source.p12.
const char *const openssl_export =
    "openssl pkcs12 -export -inkey key.pem -in cert.pem -certfile ca.pem -out made.p12 ";
const char *const keytool_import =
    "keytool -importkeystore -noprompt -srckeystore source.p12 -srcstoretype PKCS12"
    " -srcstorepass secret -destkeystore made.p12 -deststoretype PKCS12 -deststorepass secret"
    " >/dev/null 2>&1";
const char *const certtool_export =
    "certtool --to-p12 --load-privkey key.pem --load-certificate cert.pem"
    " --load-ca-certificate ca.pem --p12-name 'device key' --password secret --outder"
    " --outfile made.p12 >/dev/null 2>&1";
// The key goes into a new, empty database and is exported from there by its nickname, which is the
// friendly name that produced() gave source.p12. The two names have to stay the same.
const char *const nss_export =
    "mkdir nssdb && certutil -N -d sql:nssdb --empty-password"
    " && pk12util -i source.p12 -d sql:nssdb -W secret >/dev/null"
    " && pk12util -o made.p12 -n 'device key' -d sql:nssdb -W secret >/dev/null";
// Python's cryptography with the system's OpenSSL modules, whatever the
// suite's environment names for the tool's library: it refuses to start
// where it cannot load the legacy module.
const char *const python_export =
    "env -u OPENSSL_MODULES /usr/bin/python3 -c 'from cryptography import x509\n"
    "from cryptography.hazmat.primitives import serialization as s\n"
    // Newer releases (Debian 13's) no longer import the submodule with it.
    "import cryptography.hazmat.primitives.serialization.pkcs12\n"
    "key = s.load_pem_private_key(open(\"key.pem\", \"rb\").read(), None)\n"
    "cert, ca = (x509.load_pem_x509_certificate(open(n, \"rb\").read()) for n in (\"cert.pem\", "
    "\"ca.pem\"))\n"
    "open(\"made.p12\", \"wb\").write(s.pkcs12.serialize_key_and_certificates("
    "b\"device key\", key, cert, [ca], s.BestAvailableEncryption(b\"secret\")))'";

// |p| is a copy, so the shared modern and legacy settings are never changed by a case that varies
// them.
protection with(protection p, auto change) {
  change(p);
  return p;
}

// Characters of two and three bytes, and a space. The classic PKCS#12 derivation takes the
// password as 16-bit characters and PBES2 takes its UTF-8 bytes, so a container with a classic MAC
// over PBES2 needs both forms right.
const std::string utf8 = "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac";

// Who made the container, and with which password.
struct producer {
  std::string name;
  std::string password;
  // The directory is for producers that run a command in it. Those that build the container in
  // this process ignore it.
  std::function<bytes(const scratch &)> make;
};

const producer kProducers[] = {
    {"modern", "secret", [](const scratch &) { return device_container("secret", modern); }},
    {"legacy", "secret", [](const scratch &) { return device_container("secret", legacy); }},
    {"modern without MAC", "secret",
     [](const scratch &) {
       // Without a MAC the password can only be judged by whether the contents decrypt, and the
       // rewritten container must not gain a MAC: its description has to end in "no mac" again.
       return device_container("secret", with(modern, [](protection &p) { p.mac = nullptr; }));
     }},
    {"legacy without MAC", "secret",
     [](const scratch &) {
       return device_container("secret", with(legacy, [](protection &p) { p.mac = nullptr; }));
     }},
    {"PBES2 with SHA-1 PRF, AES-128, 3DES certificates", "secret",
     [](const scratch &) {
       // The key and the certificates use different schemes here, and the MAC has a digest and a
       // count of its own. A rewrite that applied one algorithm throughout, or fell back on its
       // defaults, would change the description.
       return device_container("secret", with(modern, [](protection &p) {
                                 p.key_pbe = NID_aes_128_cbc;
                                 p.cert_pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
                                 p.prf = NID_hmacWithSHA1;
                                 p.iterations = 1000;
                                 p.mac = EVP_sha512;
                                 p.mac_iterations = 1;
                               }));
     }},
    {"scrypt key, PBKDF2 certificates", "secret",
     [](const scratch &) {
       // scrypt takes only a power of two as N. The certificates keep PBKDF2, so one container
       // goes through both PBES2 branches of describe().
       return device_container("secret", with(modern, [](protection &p) { p.scrypt_n = 1024; }));
     }},
    {"certificates in the clear", "secret",
     [](const scratch &) {
       // A value of -1 leaves the certificates in a plain data safe, which the rewrite must not
       // encrypt.
       return device_container("secret", with(modern, [](protection &p) { p.cert_pbe = -1; }));
     }},
    {"UTF-8 password", utf8, [](const scratch &) { return device_container(utf8, modern); }},
    {"OpenSSL 3 default", "secret",
     [](const scratch &d) {
       return produced(d, openssl_export + std::string("-passout pass:secret"));
     }},
    {"OpenSSL -legacy", "secret",
     [](const scratch &d) {
       return produced(d, openssl_export + std::string("-legacy -passout pass:secret"));
     }},
    {"OpenSSL -legacy -nomac", "secret",
     [](const scratch &d) {
       return produced(d, openssl_export + std::string("-legacy -nomac -passout pass:secret"));
     }},
    {"OpenSSL UTF-8 password", utf8,
     [](const scratch &d) {
       // The single quotes keep the space in the password from splitting the shell's argument.
       return produced(d, openssl_export + ("-passout 'pass:" + utf8 + "'"));
     }},
    {"Java keytool", "secret", [](const scratch &d) { return produced(d, keytool_import); }},
    {"Java keytool, legacy algorithms", "secret",
     [](const scratch &d) {
       // The base command ends in redirections. The shell still passes on an argument that comes
       // after them, so the option can simply be appended, as it is for certtool below.
       return produced(d, std::string(keytool_import) + " -J-Dkeystore.pkcs12.legacy");
     }},
    {"GnuTLS certtool", "secret", [](const scratch &d) { return produced(d, certtool_export); }},
    {"GnuTLS certtool, 3DES", "secret",
     [](const scratch &d) {
       return produced(d, std::string(certtool_export) + " --pkcs-cipher 3des-pkcs12");
     }},
    {"NSS pk12util", "secret", [](const scratch &d) { return produced(d, nss_export); }},
    {"Python cryptography", "secret", [](const scratch &d) { return produced(d, python_export); }},
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failed case, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const producer &p, std::ostream *out) { *out << p.name; }

class Producer : public ::testing::TestWithParam<producer> {};

// The container keeps its algorithms, parameters, bags and attributes, gets
// fresh salts, and opens without a password, here and with OpenSSL's tool.
TEST_P(Producer, PasswordReplacementKeepsTheContainer) {
  const producer &c = GetParam();
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  // The container is made first, because a producer may use this directory as its workplace and
  // clears its own files out of it afterwards.
  const bytes before = c.make(dir);
  write_file(file, before);
  const std::vector<std::string> now{file.string(), (dir / "out").string()};

  result r = run({file.string(), (dir / "out").string(), c.password});
  EXPECT_EQ(r.out, device_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const bytes after = read_file(file);
  // Each container is described with the password that should open it, the new one with the empty
  // one. If the rewrite had kept the old password on an encrypted safe, the text would be
  // "undecryptable".
  const shape old_shape = describe(before, c.password.c_str());
  const shape new_shape = describe(after, "");
  EXPECT_EQ(new_shape.kept, old_shape.kept);
  // The loop indexes both lists by the same number, so unequal sizes have to end the test here.
  ASSERT_EQ(new_shape.fresh.size(), old_shape.fresh.size());
  for (size_t i = 0; i < old_shape.fresh.size(); ++i) {
    EXPECT_NE(new_shape.fresh[i], old_shape.fresh[i]) << i;
  }

  r = run(now);
  EXPECT_EQ(r.out, device_report);
  // The old password no longer opens it: the run goes on without one.
  r = run({file.string(), (dir / "out").string(), c.password});
  EXPECT_EQ(r.out, device_report);
  EXPECT_EQ(r.status, 0);
  // The -legacy option lets OpenSSL's tool read the old ciphers that some producers use. -nodes
  // writes the key unencrypted, so the tool does not ask for a password for its output.
  EXPECT_EQ(shell("openssl pkcs12 -legacy -in " + file.string() +
                  " -passin pass: -nodes -out /dev/null 2>/dev/null"),
            0);
  // |after| was read following the first run, so this shows that the two later runs left the
  // container alone, the one with the old password included.
  EXPECT_EQ(read_file(file), after);
}

// GoogleTest allows only letters, digits and underscores in these names, so "OpenSSL -legacy"
// becomes OpenSSL__legacy. Producer names must still differ after that change. The cast is needed
// because isalnum is undefined for negative values, which a plain char can have.
INSTANTIATE_TEST_SUITE_P(All, Producer, ::testing::ValuesIn(kProducers),
                         [](const ::testing::TestParamInfo<producer> &info) {
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Real producers write empty salts (GnuTLS test data has a 3DES container
// whose encryption salts are empty); the new ones are 8 bytes long.
TEST(PasswordReplacement, EmptySaltsGetFreshOnes) {
  for (const protection *algorithms : {&legacy, &modern}) {
    SCOPED_TRACE(algorithms == &legacy ? "PKCS#12 PBE" : "PBES2");
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    protection empty = *algorithms;
    empty.empty_salts = true;
    const bytes before = device_container("secret", empty);
    write_file(file, before);
    // Makes sure that the fixture really has empty salts, since without them the rest of the test
    // would prove nothing.
    ASSERT_NE(describe(before, "secret").kept.find("salt=0"), std::string::npos);

    EXPECT_EQ(run({file.string(), (dir / "out").string(), "secret"}).out, device_report);
    const shape after = describe(read_file(file), "");
    EXPECT_EQ(after.kept.find("salt=0"), std::string::npos) << after.kept;
    std::string expected = describe(before, "secret").kept;
    // The expected text is the old one with each "salt=0" turned into "salt=8". Both are six
    // characters long, and the replacement no longer matches, so the search moves on and ends.
    for (size_t at; (at = expected.find("salt=0")) != std::string::npos;)
      expected.replace(at, 6, "salt=8");
    EXPECT_EQ(after.kept, expected);
    EXPECT_EQ(run({file.string(), (dir / "out").string()}).out, device_report);
  }
}

// One byte changed where only the integrity check can notice it.
bytes flip_mac(const bytes &container) {
  Owned<PKCS12> p12 = decode(container);
  const ASN1_OCTET_STRING *digest = nullptr;
  PKCS12_get0_mac(&digest, nullptr, nullptr, nullptr, p12.get());
  // OpenSSL hands out a pointer into the decoded container, so the change made in place is what
  // encode() writes. An XOR with 1 always gives a different byte.
  const_cast<unsigned char *>(ASN1_STRING_get0_data(digest))[3] ^= 1;
  return encode(p12.get());
}

// A letter of the key bag's friendlyName, in the clear in the authSafe.
bytes flip_name(const bytes &container) {
  // Friendly names are stored as big-endian 16-bit characters, so each letter follows a zero byte
  // and at[1] is the "k". Changing its case keeps all lengths, and the container still decodes.
  const bytes name{0, 'k', 0, 'e', 0, 'y'};
  bytes changed = container;
  const auto at = std::search(changed.begin(), changed.end(), name.begin(), name.end());
  EXPECT_NE(at, changed.end());
  if (at != changed.end()) at[1] = 'K';
  return changed;
}

// A byte of the encrypted key near its end: CBC turns it into a garbled
// CRT coefficient, which decodes as a key like any other.
bytes flip_key(const bytes &container) {
  Owned<PKCS12> p12 = decode(container);
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  // Index 1 is the data safe with the key, behind the safe with the certificates. A fixture that
  // changed this order would break the function.
  Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(sk_PKCS7_value(safes.get(), 1)));
  const ASN1_OCTET_STRING *data = nullptr;
  X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags.get(), 0)), nullptr, &data);
  // With 16-byte blocks, the byte 40 from the end lies in the third block from last. CBC garbles
  // that block and flips one bit in the next, while the last block with the padding comes out
  // whole, so decryption reports no error. With 8-byte blocks it is the fifth from last, and the
  // padding is spared too.
  const_cast<unsigned char *>(ASN1_STRING_get0_data(data))[ASN1_STRING_length(data) - 40] ^= 1;
  PKCS7 *repacked = PKCS12_pack_p7data(bags.get());
  // sk_PKCS7_set does not free what it replaces, so the old safe is freed first. The MAC is not
  // computed again and still belongs to the old contents.
  PKCS7_free(sk_PKCS7_value(safes.get(), 1));
  sk_PKCS7_set(safes.get(), 1, repacked);
  PKCS12_pack_authsafes(p12.get(), safes.get());
  return encode(p12.get());
}

// A container whose MAC does not match is refused and left as it is, never
// opened nor rewritten under a new, valid MAC.
TEST(Integrity, TamperedContainersAreRefused) {
  // Both passwords matter: with "secret" a run would go on to rewrite the container, with the
  // empty one it would only read it. In neither case may the damage pass unnoticed.
  for (const std::string password : {"secret", ""}) {
    for (const protection *algorithms : {&modern, &legacy}) {
      const bytes whole = device_container(password, *algorithms);
      const struct {
        const char *name;
        bytes container;
      } cases[] = {
          {"a MAC byte", flip_mac(whole)},
          {"a byte of the authSafe content", flip_name(whole)},
          {"a byte of an encrypted bag", flip_key(whole)},
      };
      for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", password '" + password + "', " +
                     (algorithms == &modern ? "modern" : "legacy"));
        scratch dir;
        write_file(dir / "client.p12.1", c.container);
        expect_failure(run({(dir / "client.p12.1").string(), (dir / "out").string(), password}),
                       "Cannot parse PKCS 12");
        EXPECT_EQ(read_file(dir / "client.p12.1"), c.container);
        EXPECT_FALSE(fs::exists(dir / "out"));
      }
    }
  }
}

// PKCS#12 tells no password from the empty one: both open without a
// password, the MAC and the encryption telling which it was.
TEST(Loading, NullPasswordAndUnencryptedKeys) {
  scratch dir;
  // Swaps the encryption argument in the Python command. The search finds where the call begins,
  // and the size of its full text says how much to cut, so the closing brackets after it remain.
  const std::string python_unencrypted =
      std::string(python_export)
          .replace(std::string(python_export).find("s.BestAvailable"),
                   std::string("s.BestAvailableEncryption(b\"secret\")").size(),
                   "s.NoEncryption()");
  // PKCS#12's own derivation sees an empty password as its two terminating zero bytes and a
  // missing one as no bytes at all. The two give different keys, and a container made with one
  // does not open with the other.
  const struct {
    const char *name;
    bytes container;
  } cases[] = {
      {"Python cryptography, NoEncryption()", produced(dir, python_unencrypted)},
      {"no MAC, encrypted under no password",
       make_container({.key = rsa_key(),
                       .certificate = device().certificate.get(),
                       .ca = {device().ca.get()},
                       .algorithms = with(legacy, [](protection &p) { p.mac = nullptr; }),
                       .null_password = true})},
      {"unencrypted key bag, MAC under the empty password",
       make_container({.key = rsa_key(),
                       .certificate = device().certificate.get(),
                       .ca = {device().ca.get()},
                       .password = "",
                       .plain_keys = true})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "client.p12.1", c.container);
    // The directory is emptied for each case, so the key file read below cannot be left over from
    // the case before.
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const result r = run({(dir / "client.p12.1").string(), (dir / "out").string()});
    EXPECT_EQ(r.out, device_report);
    EXPECT_EQ(r.status, 0);
    const bytes key = read_file(dir / "out" / "client.key.1");
    EXPECT_EQ(std::string(key.begin(), key.end()), pem_rsa_key(rsa_key()));
    EXPECT_EQ(read_file(dir / "client.p12.1"), c.container);
  }
}

// Shapes real producers write, and which key and certificate win in each.
TEST(Shapes, NestedBagsTwoKeysTwoCertificates) {
  // The first certificate has the device's key under another subject and serial number. The second
  // has a different key, and so can only ever be a CA file.
  Owned<X509> second_own = make_certificate({.subject = {{"CN", "dev3 again"}}, .serial = 7});
  Owned<X509> other = make_certificate({.subject = {{"CN", "other"}}, .key = rsa_key(1)});
  const std::string ca_pem = pem(device().ca.get());
  const struct {
    const char *name;
    // None of the specifications names a password. The run and describe() use "secret", so
    // container_spec's default has to stay that.
    container_spec wanted;
    std::string report;
    std::vector<std::string> ca;  // the CA files, in order
  } cases[] = {
      {"key bag nested in a SafeContents bag",
       {.key = rsa_key(),
        .certificate = device().certificate.get(),
        .ca = {device().ca.get()},
        .nest_keys = true},
       device_report,
       {ca_pem}},
      {"two keys: the first wins, with the certificate that matches it",
       {.key = rsa_key(),
        .ca = {other.get(), device().certificate.get()},
        .more_keys = {rsa_key(1)}},
       lines({"1", "0", "CN=Test CA", "C=DE, O=Example, CN=dev3", "dev3", "1577836800",
              "1893456000"}),
       {pem(other.get())}},
      {"two certificates for the key: the first is the client's",
       {.key = rsa_key(),
        .certificate = device().certificate.get(),
        .ca = {second_own.get(), device().ca.get()}},
       device_report,
       {pem(second_own.get()), ca_pem}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    fs::create_directory(dir / "out");
    const bytes before = make_container(c.wanted);
    write_file(file, before);
    const result r = run({file.string(), (dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.status, 0);
    const bytes key = read_file(dir / "out" / "client.key.1");
    EXPECT_EQ(std::string(key.begin(), key.end()), pem_rsa_key(rsa_key()));
    const bytes certificate = read_file(dir / "out" / "client.crt.1");
    EXPECT_EQ(std::string(certificate.begin(), certificate.end()), pem(device().certificate.get()));
    // The first CA file has no further suffix and the next ones count from 1: ca.crt.1, then
    // ca.crt.1.1.
    for (size_t i = 0; i < c.ca.size(); ++i) {
      const bytes ca =
          read_file(dir / "out" / (i == 0 ? "ca.crt.1" : "ca.crt.1." + std::to_string(i)));
      EXPECT_EQ(std::string(ca.begin(), ca.end()), c.ca[i]) << i;
    }
    // The first name beyond the expected ones must not exist. With two CA certificates that is
    // ca.crt.1.2, with one it is ca.crt.1.1.
    EXPECT_FALSE(fs::exists(dir / "out" / ("ca.crt.1." + std::to_string(c.ca.size()))));

    // Every key, nested or not, is encrypted anew under the empty password.
    const shape old_shape = describe(before, "secret");
    const shape new_shape = describe(read_file(file), "");
    EXPECT_EQ(new_shape.kept, old_shape.kept);
    ASSERT_EQ(new_shape.fresh.size(), old_shape.fresh.size());
    for (size_t i = 0; i < old_shape.fresh.size(); ++i) {
      EXPECT_NE(new_shape.fresh[i], old_shape.fresh[i]) << i;
    }
    EXPECT_EQ(run({file.string(), (dir / "out").string()}).out, c.report);
  }
}

// A key the password does not open, beside the one it does: the container
// cannot be re-encrypted whole, and stays as it was.
TEST(PasswordReplacement, KeyUnderAnotherPassword) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  const bytes before = make_container({.key = rsa_key(),
                                       .certificate = device().certificate.get(),
                                       .ca = {device().ca.get()},
                                       .more_keys = {rsa_key(1)},
                                       .more_keys_password = "other"});
  write_file(file, before);
  // The first key opens, so loading succeeds and the failure belongs to the replacement, which
  // needs every key in the clear to encrypt it anew.
  expect_failure(run({file.string(), (dir / "out").string(), "secret"}), "Password replacement");
  EXPECT_EQ(read_file(file), before);
  // The container is the one entry left: no temporary file beside it, and no output directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

bool is_root() { return geteuid() == 0; }

// The caller's own container, read-only, in its own directory: the
// directory would allow the rename, the file itself forbids the rewrite.
TEST(PasswordReplacement, ContainerTheCallerMayNotWrite) {
  scratch dir;
  fs::permissions(dir.path, fs::perms(0755));
  const fs::path file = dir / "client.p12.1";
  const bytes before = device_container("secret");
  write_file(file, before);
  fs::permissions(file, fs::perms(0444));
  // Mode bits do not keep root from writing. Under root the files therefore go to the other user,
  // and the tool is run as that user.
  if (is_root()) {
    ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }
  expect_failure(run({file.string(), (dir / "out").string(), "secret"}, unprivileged()),
                 "Can't open new file");
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Root's container, writable by everyone, in the caller's directory: a
// replacement would belong to the caller, so it is refused.
TEST(PasswordReplacement, OwnerThatCannotBeKept) {
  if (!is_root()) {
    GTEST_SKIP() << "needs a second user";
  }
  scratch dir;
  fs::permissions(dir.path, fs::perms(0755));
  // Only the directory is handed over. The container stays root's, and mode 0666 lets the caller
  // write to it, so the owner is the one thing that stands in the way.
  ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
  const fs::path file = dir / "client.p12.1";
  const bytes before = device_container("secret");
  write_file(file, before);
  fs::permissions(file, fs::perms(0666));
  expect_failure(run({file.string(), (dir / "out").string(), "secret"}, unprivileged()),
                 "Can't open new file");
  EXPECT_EQ(read_file(file), before);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// The temporary file goes beside the container, not into the working
// directory, which the caller here may not write.
TEST(PasswordReplacement, WorkingDirectoryTheCallerMayNotWrite) {
  if (!is_root()) {
    GTEST_SKIP() << "needs a second user";
  }
  scratch dir;
  fs::permissions(dir.path, fs::perms(0755));
  fs::create_directory(dir / "store");
  ASSERT_EQ(chown((dir / "store").c_str(), 65534, 65534), 0);
  const fs::path file = dir / "store" / "client.p12.1";
  write_file(file, device_container("secret"));
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  std::vector<std::string> prefix = unprivileged();
  // The prefix goes in front of the one that changes the user, so the working directory is set
  // first. It is |dir|, which root owns with mode 0755, and the paths given to the tool are
  // relative to it.
  prefix.insert(prefix.begin(), {"env", "--chdir=" + dir.path.string()});
  const result r = run({"store/client.p12.1", "store/out", "secret"}, prefix);
  EXPECT_EQ(r.out, device_report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run({file.string(), (dir / "out").string()}).out, device_report);
  // The store directory is the only entry, so no temporary file stayed in the working directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(PasswordReplacement, WritableFileInADirectoryTheCallerMayNotWrite) {
  if (!is_root()) {
    GTEST_SKIP() << "needs a second user";
  }
  scratch dir;
  // To the caller this directory is readable and searchable but not writable, while the container
  // is its own. Putting a new file in place by a rename needs write permission on the directory,
  // which the file's owner does not have here.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path file = dir / "client.p12.1";
  const bytes before = device_container("secret");
  write_file(file, before);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  expect_failure(run({file.string(), (dir / "out").string(), "secret"}, unprivileged()),
                 "Can't open new file");
  EXPECT_EQ(read_file(file), before);
}

TEST(PasswordReplacement, FullFileSystemLeavesTheContainerWhole) {
  if (!is_root()) {
    GTEST_SKIP() << "needs to mount a small file system";
  }
  scratch dir;
  const fs::path mnt = dir / "small";
  fs::create_directory(mnt);
  ASSERT_EQ(shell("mount -t tmpfs -o size=64k tmpfs " + mnt.string()), 0);
  const fs::path file = mnt / "client.p12.1";
  const bytes before = device_container("secret");
  write_file(file, before);
  {
    // Fill what is left, so that the new copy cannot be written.
    std::ofstream filler(mnt / "filler", std::ios::binary);
    // Small blocks, each flushed at once, use up the space closely and bring the error to the
    // stream, which ends the loop.
    const std::string block(512, 'x');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  const result r = run({file.string(), (dir / "out").string(), "secret"});
  EXPECT_EQ(read_file(file), before);
  // The names are collected while the file system is still mounted and are checked after the
  // unmount. The list at the end has no third entry, so the temporary file that could not be
  // written was removed.
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(mnt)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  shell("umount " + mnt.string());
  expect_failure(r, "A failure");
  EXPECT_EQ(names, (std::vector<std::string>{"client.p12.1", "filler"}));
}

// Where the disk fills during the write, write returns short before it
// fails: a short write is no whole one, and the container stays as it was.
TEST(PasswordReplacement, ShortWriteLeavesTheContainerWhole) {
  if (!is_root()) {
    GTEST_SKIP() << "needs to mount a small file system";
  }
  std::vector<Owned<X509>> many;
  std::vector<X509 *> list;
  // |many| owns the certificates and |list| borrows them, so |many| has to last until the
  // container is made.
  for (int i = 0; i < 400; ++i) {
    many.push_back(make_certificate(
        {.subject = {{"CN", "ca " + std::to_string(i)}}, .key = rsa_key(3), .serial = 100 + i}));
    list.push_back(many.back().get());
  }
  const bytes before = make_container({.key = rsa_key(),
                                       .certificate = device().certificate.get(),
                                       .ca = list,
                                       .password = "secret"});
  // The new copy is about as large as the old one. Above 128 KiB it needs at least about twice the
  // 64 KiB that are left free, so the disk is sure to fill in the middle of the write.
  ASSERT_GT(before.size(), 128u * 1024);
  scratch dir;
  const fs::path mnt = dir / "small";
  fs::create_directory(mnt);
  // Room for the container and 64 KiB more.
  const size_t size = (before.size() + 4095) / 4096 * 4096 + 64 * 1024;
  // The container's size is rounded up to whole pages of 4,096 bytes. For 150,000 bytes that is 37
  // pages, or 151,552, and with the 65,536 added the file system has 217,088.
  ASSERT_EQ(shell("mount -t tmpfs -o size=" + std::to_string(size) + " tmpfs " + mnt.string()), 0);
  const fs::path file = mnt / "client.p12.1";
  write_file(file, before);
  const result r = run({file.string(), (dir / "out").string(), "secret"});
  const bytes after = read_file(file);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(mnt)) names.push_back(entry.path().filename());
  shell("umount " + mnt.string());
  expect_failure(r, "A failure");
  EXPECT_EQ(after, before);
  EXPECT_EQ(names, std::vector<std::string>{"client.p12.1"});
}

TEST(PasswordReplacement, KeepsLinkModeAndOwner) {
  // Another owner, and root's own file with another group.
  for (const uid_t owner : {65534u, 0u}) {
    SCOPED_TRACE(owner);
    scratch dir;
    const fs::path target = dir / "store" / "real.p12";
    fs::create_directory(dir / "store");
    write_file(target, device_container("secret"));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Only root can give a file away. Without root both rounds run with the caller's own file and
    // still test the link and the mode.
    if (is_root()) {
      ASSERT_EQ(chown(target.c_str(), owner, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    const fs::path link = dir / "client.p12.1";
    // The target is relative to the link's own directory, and the tool has to follow it from
    // there. Replacing the link itself would leave the real file under the old password.
    fs::create_symlink("store/real.p12", link);

    const result r = run({link.string(), (dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, device_report);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "store/real.p12");
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // Another inode shows that a new file took the old one's name and that the old one was not
    // overwritten in place. The mode and owner compared above must thus have been carried over to
    // it.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(run({link.string(), (dir / "out").string()}).out, device_report);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "store"), fs::directory_iterator()), 1);
  }
}

}  // namespace

namespace {

// The password is gone from the argument vector, and so from the process
// list, while the tool runs: here it waits on a FIFO given as the container.
// Every argument after DIRECTORY leaves the list, also when there are too
// many for a password to be taken.
TEST(Arguments, PasswordLeavesTheProcessList) {
  const std::string password = "hunter2-in-the-process-list";
  const struct {
    const char *name;
    std::vector<std::string> after_directory;
    const char *message;
  } cases[] = {
      // A FIFO is no file to replace.
      {"the password", {password}, "Can't open new file"},
      {"five arguments", {password, password + "-too"}, "Cannot parse PKCS 12"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path fifo = dir / "client.p12.1";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The test holds the writing end, so that the tool waits in its read.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The watch is set before the tool starts, because an open that came earlier would be missed.
    const open_watch opened(fifo);
    std::vector<std::string> args{fifo.string(), (dir / "out").string()};
    args.insert(args.end(), c.after_directory.begin(), c.after_directory.end());
    const process p = start(args);

    // Once the tool holds the FIFO open, it has taken its arguments and
    // waits for the container, which may come now: were the writing end
    // closed before the tool opened the FIFO, it would read nothing.
    EXPECT_TRUE(opened.wait(p));
    // The arguments in cmdline are separated by zero bytes, which the string keeps, so the search
    // covers the whole list and not just the first argument.
    const bytes seen = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    const std::string cmdline(seen.begin(), seen.end());
    const bytes container = device_container(password);
    EXPECT_EQ(write(writer, container.data(), container.size()),
              static_cast<ssize_t>(container.size()));
    // While a writing end is open, the tool's read waits for more data. Closing it brings the end
    // of the file, so it has to happen before finish() waits for the process.
    close(writer);
    expect_failure(finish(p), c.message);
    // Under qemu-user or valgrind the list shows the outer program's
    // argument vector, which the tool inside cannot reach; run alone, its
    // own.
    if (!wrapped()) {
      EXPECT_EQ(cmdline.find(password), std::string::npos);
      // The container's path must still be in the list. This shows that the list was really read,
      // since an empty one would also contain no password.
      EXPECT_NE(cmdline.find(fifo.string()), std::string::npos);
    }
  }
}

// While it holds the password and the key, the tool is no process that
// writes a core file or that another process of its user may attach to:
// the kernel then gives the files under its /proc entry to root.
TEST(Secrets, NoCoreFileAndNoAttaching) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  if (wrapped()) GTEST_SKIP() << "the process would be the emulator or memcheck";
  scratch dir;
  // The other user only has to pass through the directory to reach the FIFO, which takes the
  // execute bit and no right to list it.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const fs::path fifo = dir / "client.p12.1";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // The umask may take bits from the mode given to mkfifo. chmod is not subject to it, so the
  // other user is sure to be able to open the FIFO.
  ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
  // On Linux an open for reading and writing returns at once on a FIFO. Opened for writing alone,
  // it would block until a reader came, and the tool has not started yet.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const open_watch opened(fifo);
  const process p = start({fifo.string(), (dir / "out").string(), "secret"}, unprivileged());
  const std::string proc = "/proc/" + std::to_string(p.pid);
  // Both the soft and the hard limit have to be 0. The spaces are those of the kernel's columns in
  // the limits file and belong to the text that is searched for.
  const std::string no_core = "Max core file size        0                    0";
  // Once the tool, as the other user, holds the FIFO open, it has made
  // itself what it is while it waits in its read.
  EXPECT_TRUE(opened.wait(p));
  // Everything under /proc is read before the container is sent, because the entry disappears when
  // the tool ends.
  const bytes status = read_file(proc + "/status");
  const bytes seen = read_file(proc + "/limits");
  const std::string limits(seen.begin(), seen.end());
  struct stat entry {};
  EXPECT_EQ(stat((proc + "/status").c_str(), &entry), 0);
  // The process must really run as user 65534. Otherwise the root-owned entry checked below would
  // say nothing, as a process of root has one in any case.
  EXPECT_NE(std::string(status.begin(), status.end()).find("Uid:\t65534"), std::string::npos);
  const bytes container = device_container("secret");
  EXPECT_EQ(write(writer, container.data(), container.size()),
            static_cast<ssize_t>(container.size()));
  close(writer);
  // Only waits for the tool to end. The result is not looked at, since this test is about the
  // process while it runs.
  finish(p);
  EXPECT_EQ(entry.st_uid, 0u);
  EXPECT_NE(limits.find(no_core), std::string::npos) << limits;
}

}  // namespace
