// SPDX-License-Identifier: Apache-2.0
// The report, run as a process: which certificate, its names, common name
// and validity times, and the failures of this stage.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// The tests are built as the tool is: with the sanitizers, or without.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#elif defined(__has_feature)
constexpr bool address_sanitized = __has_feature(address_sanitizer);
#else
constexpr bool address_sanitized = false;
#endif

struct report_case {
  const char *name;
  certificate_spec wanted;
  std::string out;  // the whole of standard output
};

// Runs the tool on a container that holds the rsa_key() key and a
// certificate made from |wanted|.
result run_with(const certificate_spec &wanted, bool with_key = true) {
  scratch dir;
  Owned<X509> certificate = make_certificate(wanted);
  write_file(dir / "client.p12.1", make_container({.key = with_key ? rsa_key() : nullptr,
                                                   .certificate = certificate.get(),
                                                   .ca = {},
                                                   .password = ""}));
  return run({(dir / "client.p12.1").string(), (dir / "out").string()});
}

TEST(Report, NamesAndCommonName) {
  const std::string long_org(300, 'o');
  const report_case cases[] = {
      {"plain",
       {.subject = {{"C", "DE"}, {"O", "Example"}, {"CN", "dev3"}}},
       lines({"1", "0", "CN=Test CA", "C=DE, O=Example, CN=dev3", "dev3", "1577836800",
              "1893456000"})},
      {"the first of two common names",
       {.subject = {{"CN", "first"}, {"O", "Example"}, {"CN", "second"}}},
       lines({"1", "0", "CN=Test CA", "CN=first, O=Example, CN=second", "first", "1577836800",
              "1893456000"})},
      {"a common name with a slash",
       {.subject = {{"O", "Example"}, {"CN", "left/right"}}},
       lines({"1", "0", "CN=Test CA", "O=Example, CN=left/right", "left", "1577836800",
              "1893456000"})},
      {"multi-valued RDN",
       {.subject = {{"O", "Example"}, {"CN", "dev3"}, {"+OU", "Unit"}}},
       lines({"1", "0", "CN=Test CA", "O=Example, CN=dev3 + OU=Unit", "dev3", "1577836800",
              "1893456000"})},
      // DER sorts a set by encoding, so the shorter O comes first
      {"common name as the second part of a multi-valued RDN",
       {.subject = {{"O", "X"}, {"+CN", "dev3"}}},
       lines({"1", "0", "CN=Test CA", "O=X + CN=dev3", "dev3", "1577836800", "1893456000"})},
      {"a plus sign and an escaped slash in values",
       {.subject = {{"O", "x/CN=fake"}, {"CN", "a+b"}}},
       lines(
           {"1", "0", "CN=Test CA", "O=x/CN=fake, CN=\"a+b\"", "a+b", "1577836800", "1893456000"})},
      // The one-line form prints "/O=evil\/CN=dev3", as it would print an O of
      // "evil/CN=dev3": the backslash ends the value and escapes nothing.
      {"a value that ends in a backslash",
       {.subject = {{"O", "evil\\"}, {"CN", "dev3"}}},
       lines({"1", "0", "CN=Test CA", "O=evil\\\\, CN=dev3", "dev3", "1577836800", "1893456000"})},
      {"the first common name after a value that ends in a backslash",
       {.subject = {{"O", "evil\\"}, {"CN", "x"}, {"CN", "dev3"}}},
       lines(
           {"1", "0", "CN=Test CA", "O=evil\\\\, CN=x, CN=dev3", "x", "1577836800", "1893456000"})},
      {"special and non-ASCII characters",
       {.subject = {{"O", "A, \"B\" + <C>;"}, {"CN", "J\xc3\xbcrgen =#x"}},
        .issuer = {{"CN", "\xc3\x84mter CA"}}},
       lines({"1", "0", "CN=\\C3\\84mter CA", "O=\"A, \\\"B\\\" + <C>;\", CN=J\\C3\\BCrgen =#x",
              "J\\xC3\\xBCrgen =#x", "1577836800", "1893456000"})},
      // "/O=" and 240 characters, then "/CN=" and 8: 255 characters in all
      {"common name that just fits the one-line form",
       {.subject = {{"O", std::string(240, 'o')}, {"CN", "01234567"}}},
       lines({"1", "0", "CN=Test CA", "O=" + std::string(240, 'o') + ", CN=01234567", "01234567",
              "1577836800", "1893456000"})},
      {"common name one character too long for it",
       {.subject = {{"O", std::string(240, 'o')}, {"CN", "012345678"}}},
       "Cannot find CN\n0\n"},
      {"common name beyond the one-line form's 255 characters",
       {.subject = {{"O", long_org}, {"CN", "dev3"}}},
       "Cannot find CN\n0\n"},
      {"no common name", {.subject = {{"C", "DE"}, {"O", "Example"}}}, "Cannot find CN\n0\n"},
      {"empty subject", {.subject = {}}, "Cannot find CN\n0\n"},
      {"empty common name",
       {.subject = {{"O", "Example"}, {"CN", ""}}},
       "Cannot find thing after CN\n0\n"},
      {"common name that is a slash",
       {.subject = {{"O", "Example"}, {"CN", "/x"}}},
       "Cannot find thing after CN\n0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const result r = run_with(c.wanted);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out.starts_with("1\n") ? 0 : 1);
    EXPECT_EQ(r.err, "");
  }
}

// Validity times as the certificate carries them, printed as unsigned
// 32-bit values; a time the reader rejects is 0 and the run goes on. From
// OpenSSL 3.3 a UTCTime under 13 characters or a GeneralizedTime under 15
// no longer decodes, and the certificate with it: such a container does
// not open there, as with OpenSSL's own pkcs12 command.
TEST(Report, ValidityTimes) {
  const bool short_times_decode = OpenSSL_version_num() < 0x30300000L;
  const struct {
    int type;
    const char *not_before;
    const char *not_after;
    std::string start;
    std::string end;
    bool too_short = false;  // a time OpenSSL 3.3 and later refuse to decode
  } cases[] = {
      {V_ASN1_UTCTIME, "500101000000Z", "691231235959Z", "3663815296", "0"},
      {V_ASN1_UTCTIME, "2012031445+0130", "201203144533.5Z", "1607001300", "1607006733"},
      // Past 2038 on every platform, 32-bit time_t included; from 2^32
      // seconds (2106-02-07 06:28:16) the low 32 bits.
      {V_ASN1_GENERALIZEDTIME, "20380119031407Z", "20380119031408Z", "2147483647", "2147483648"},
      {V_ASN1_GENERALIZEDTIME, "20400101000000Z", "21060207062815Z", "2208988800", "4294967295"},
      {V_ASN1_UTCTIME, "491231235959Z", "491231235959Z", "2524607999", "2524607999"},
      {V_ASN1_GENERALIZEDTIME, "20210203040506.123Z", "21060207062816Z", "1612325106", "0"},
      {V_ASN1_GENERALIZEDTIME, "19700101000000Z", "21060207062817Z", "0", "1"},
      {V_ASN1_GENERALIZEDTIME, "20400101000000Z", "99991231235959Z", "2208988800", "4294197631"},
      {V_ASN1_UTCTIME, "2012031445Z", "300101000000Z", "1607006700", "1893456000", true},
      {V_ASN1_GENERALIZEDTIME, "20201203144500Z", "202012031445Z", "1607006700", "1607006700",
       true},
      {V_ASN1_UTCTIME, "", "garbage", "0", "0", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.not_before) + " " + c.not_after);
    const result r =
        run_with({.time_type = c.type, .not_before = c.not_before, .not_after = c.not_after});
    if (c.too_short && !short_times_decode) {
      EXPECT_EQ(r.out, "Cannot parse PKCS 12\n0\n");
      EXPECT_EQ(r.status, 1);
      continue;
    }
    EXPECT_EQ(r.out, lines({"1", "0", "CN=Test CA", "CN=device", "device", c.start, c.end}));
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Report, WhichCertificate) {
  scratch dir;
  Owned<X509> own = make_certificate({.subject = {{"CN", "own"}}});
  Owned<X509> ca1 = make_certificate({.subject = {{"CN", "ca one"}},
                                      .issuer = {{"CN", "root"}},
                                      .not_before = "210101000000Z",
                                      .key = rsa_key(1)});
  Owned<X509> ca2 = make_certificate({.subject = {{"CN", "ca two"}}, .key = rsa_key(2)});
  const struct {
    const char *name;
    EVP_PKEY *key;
    X509 *certificate;
    std::vector<X509 *> ca;
    std::string out;
  } cases[] = {
      {"own certificate with two CA certificates",
       rsa_key(),
       own.get(),
       {ca1.get(), ca2.get()},
       lines({"1", "0", "CN=Test CA", "CN=own", "own", "1577836800", "1893456000"})},
      {"certificates only: the first of the list",
       nullptr,
       nullptr,
       {ca1.get(), ca2.get()},
       lines({"1", "1", "CN=root", "CN=ca one", "ca one", "1609459200", "1893456000"})},
      {"certificates only, the container's own certificate first",
       nullptr,
       own.get(),
       {ca2.get()},
       lines({"1", "1", "CN=Test CA", "CN=own", "own", "1577836800", "1893456000"})},
      {"a key without a certificate", rsa_key(), nullptr, {}, "Another error\n0\n"},
      {"a key whose certificate is missing, with a CA certificate",
       rsa_key(),
       nullptr,
       {ca2.get()},
       lines({"1", "1", "CN=Test CA", "CN=ca two", "ca two", "1577836800", "1893456000"})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(
        dir / "client.p12.1",
        make_container({.key = c.key, .certificate = c.certificate, .ca = c.ca, .password = ""}));
    const result r = run({(dir / "client.p12.1").string(), (dir / "out").string()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out.starts_with("1\n") ? 0 : 1);
  }
}

// The stand-in certificate has two owners, the report and the CA list; a
// reference lost there frees it while the other still holds it, at exit,
// where only a memory checker sees it: the whole run under memcheck.
TEST(Report, StandInCertificateOwnedTwice) {
  if (address_sanitized) {
    GTEST_SKIP()
        << "an AddressSanitizer build does not run under valgrind; the host stage runs this";
  }
  if (wrapped()) {
    GTEST_SKIP() << "runs valgrind itself, which cannot run inside qemu or another valgrind";
  }
  if (shell("valgrind --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  scratch dir;
  fs::create_directory(dir / "out");
  Owned<X509> ca = make_certificate({.subject = {{"CN", "ca"}}, .key = rsa_key(1)});
  write_file(dir / "client.p12.1", make_container({.ca = {ca.get()}, .password = ""}));
  const result r = run({(dir / "client.p12.1").string(), (dir / "out").string()},
                       {"valgrind", "-q", "--error-exitcode=97"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines({"1", "1", "CN=Test CA", "CN=ca", "ca", "1577836800", "1893456000"}));
}

TEST(Report, FailureAfterReplacementLeavesContainerRewritten) {
  scratch dir;
  Owned<X509> nameless = make_certificate({.subject = {{"O", "Example"}}});
  const bytes before = make_container({.key = rsa_key(), .certificate = nameless.get(), .ca = {}});
  write_file(dir / "client.p12.1", before);
  const std::string path = (dir / "client.p12.1").string();
  EXPECT_EQ(run({path, (dir / "out").string(), "secret"}).out, "Cannot find CN\n0\n");
  EXPECT_NE(read_file(dir / "client.p12.1"), before);
  EXPECT_EQ(run({path, (dir / "out").string()}).out, "Cannot find CN\n0\n");
}

}  // namespace
