// SPDX-License-Identifier: Apache-2.0
// Containers whose integrity check is PBMAC1 (RFC 9579), which OpenSSL 3.0
// does not know: the RFC's own files, and containers made here with the
// shapes the checks must tell apart.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <chrono>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

const fs::path vectors = fs::path(QUORVEL_TEST_DATA) / "rfc9579";

const std::string rfc_report =
    lines({"1", "0", "C=XX, ST=qq, L=ww, O=ee, OU=rr, CN=tt",
           "C=XX, ST=qq, L=ww, O=ee, OU=rr, CN=tt", "tt", "1684761261", "1687353261"});

// What a password change must keep of the PBMAC1 parameters and MacData,
// and the PBKDF2 salt it must renew.
struct mac_shape {
  std::string kept;
  bytes salt;
};

mac_shape describe_mac(const bytes &container) {
  Owned<PKCS12> p12 = decode(container);
  const X509_ALGOR *alg = nullptr;
  const ASN1_OCTET_STRING *placeholder = nullptr;
  const ASN1_INTEGER *count = nullptr;
  if (!p12) return {"undecodable", {}};
  PKCS12_get0_mac(nullptr, &alg, &placeholder, &count, p12.get());
  auto schemes = unpack<X509_ALGORS>(ASN1_ITEM_rptr(X509_ALGORS), alg->parameter);
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM),
                                 sk_X509_ALGOR_value(schemes.get(), 0)->parameter);
  const ASN1_OCTET_STRING *salt = kdf->salt->value.octet_string;
  mac_shape s;
  s.kept = std::string(OBJ_nid2sn(OBJ_obj2nid(alg->algorithm))) +
           " prf=" + (kdf->prf ? OBJ_nid2sn(OBJ_obj2nid(kdf->prf->algorithm)) : "default") +
           " hmac=" + OBJ_nid2sn(OBJ_obj2nid(sk_X509_ALGOR_value(schemes.get(), 1)->algorithm)) +
           " iter=" + std::to_string(ASN1_INTEGER_get(kdf->iter)) +
           " keylength=" + std::to_string(ASN1_INTEGER_get(kdf->keylength)) + " macdata salt=" +
           std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(placeholder)),
                       ASN1_STRING_length(placeholder)) +
           " iter=" + std::to_string(count ? ASN1_INTEGER_get(count) : 1);
  s.salt.assign(ASN1_STRING_get0_data(salt),
                ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
  return s;
}

// The key and certificate files belong together.
void expect_matching_export(const fs::path &out, const std::string &n) {
  Owned<BIO> key_file(BIO_new_file((out / ("client.key." + n)).c_str(), "r"));
  Owned<BIO> cert_file(BIO_new_file((out / ("client.crt." + n)).c_str(), "r"));
  ASSERT_TRUE(key_file && cert_file);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
  Owned<X509> certificate(PEM_read_bio_X509(cert_file.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key && certificate);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
}

// Opens with |password|, is re-passworded keeping the MAC's kind and
// parameters with a fresh salt, and opens without a password afterwards;
// the new MAC is checked against the RFC's definition, not the tool's code.
void expect_round_trip(const bytes &before, const std::string &password,
                       const std::string &report) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  fs::create_directory(dir / "out");
  write_file(file, before);
  result r = run({file.string(), (dir / "out").string(), password});
  EXPECT_EQ(r.out, report);
  EXPECT_EQ(r.status, 0);
  const bytes after = read_file(file);
  ASSERT_NE(after, before);
  EXPECT_TRUE(pbmac1_matches(after, ""));
  const mac_shape old_shape = describe_mac(before), new_shape = describe_mac(after);
  EXPECT_EQ(new_shape.kept, old_shape.kept);
  EXPECT_NE(new_shape.salt, old_shape.salt);
  EXPECT_EQ(new_shape.salt.size(), std::max<size_t>(old_shape.salt.size(), 8));
  expect_matching_export(dir / "out", "1");

  r = run({file.string(), (dir / "out").string()});
  EXPECT_EQ(r.out, report);
  EXPECT_EQ(r.status, 0);
  // The old password no longer opens it: the run goes on without one.
  r = run({file.string(), (dir / "out").string(), password});
  EXPECT_EQ(r.out, report);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(file), after);
}

TEST(Pbmac1, RfcFilesThatOpen) {
  for (const char *name : {"a1.p12", "a2.p12", "a3.p12"}) {
    SCOPED_TRACE(name);
    const bytes container = read_file(vectors / name);
    ASSERT_FALSE(container.empty());
    EXPECT_TRUE(pbmac1_matches(container, "1234"));
    expect_round_trip(container, "1234", rfc_report);
  }
}

// The processor time of a run whose PBMAC1 derives once at a tenth of the
// bound (10,000,000), measured here on whatever platform; a loaded machine
// stretches it no more than the runs it is compared with.
std::chrono::nanoseconds a_tenth_of_the_bound() {
  static const std::chrono::nanoseconds cpu = [] {
    static const pbmac1_parameters tenth{.iterations = 1000000};
    protection p = modern;
    p.pbmac1 = &tenth;
    const Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
    scratch dir;
    write_file(dir / "client.p12.1",
               make_container({.key = rsa_key(),
                               .certificate = own.get(),
                               .ca = {},
                               .password = "",
                               .algorithms = p}));
    const timed_result t = run_timed({(dir / "client.p12.1").string(), (dir / "out").string()});
    EXPECT_EQ(t.r.status, 0) << t.r.out;
    return t.cpu;
  }();
  return cpu;
}

void expect_rejected(const bytes &container, const std::string &password) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  write_file(file, container);
  const timed_result t = run_timed({file.string(), (dir / "out").string(), password},
                                   cpu_limited(10 * a_tenth_of_the_bound()));
  const result &r = t.r;
  EXPECT_EQ(r.out, "Cannot parse PKCS 12\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(file), container);
  EXPECT_FALSE(fs::exists(dir / "out"));
  // Refused before deriving at a hostile cost: a count over the bound would
  // cost ten times the run at a tenth of it.
  EXPECT_LT(t.cpu, a_tenth_of_the_bound());
}

TEST(Pbmac1, RfcFilesThatMustBeRejected) {
  for (const char *name : {"a4.p12", "a5.p12", "a6.p12"}) {
    SCOPED_TRACE(name);
    const bytes container = read_file(vectors / name);
    ASSERT_FALSE(container.empty());
    expect_rejected(container, "1234");
  }
}

struct credential {
  Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
  Owned<X509> ca = make_certificate({.subject = {{"CN", "ca"}}, .key = rsa_key(3), .serial = 2});
};
const credential &device() {
  static const credential c;
  return c;
}
const std::string device_report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

bytes with_pbmac1(const pbmac1_parameters &mac, const std::string &password = "secret",
                  const protection &base = modern) {
  protection p = base;
  p.pbmac1 = &mac;
  return make_container({.key = rsa_key(),
                         .certificate = device().own.get(),
                         .ca = {device().ca.get()},
                         .password = password,
                         .algorithms = p});
}

pbmac1_parameters mac_with(auto change) {
  pbmac1_parameters s;
  change(s);
  return s;
}

TEST(Pbmac1, MadeHereRoundTrip) {
  static const pbmac1_parameters sha1_sha384 = mac_with([](pbmac1_parameters &s) {
    s.prf = NID_hmacWithSHA1;  // written as the default, without the field
    s.hmac = NID_hmacWithSHA384;
    s.key_length = 48;
    s.salt_length = 4;  // renewed at 8
  });
  static const pbmac1_parameters sha512_sha224 = mac_with([](pbmac1_parameters &s) {
    s.prf = NID_hmacWithSHA512;
    s.hmac = NID_hmacWithSHA224;
    s.key_length = 20;
    s.iterations = 1;
  });
  static const pbmac1_parameters plain;
  const struct {
    const char *name;
    bytes container;
  } cases[] = {
      {"SHA-1 PRF, HMAC-SHA384", with_pbmac1(sha1_sha384)},
      {"SHA-512 PRF, HMAC-SHA224, one iteration", with_pbmac1(sha512_sha224)},
      {"legacy 3DES key and RC2 certificates", with_pbmac1(plain, "secret", legacy)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(pbmac1_matches(c.container, "secret"));
    expect_round_trip(c.container, "secret", device_report);
  }
}

// Passwords of any length are their bytes alone to PBKDF2: a terminating
// zero fed in would hide below HMAC's 64-byte block (128 for SHA-512) and
// show above it.
TEST(Pbmac1, LongPasswords) {
  static const pbmac1_parameters sha512 = mac_with([](pbmac1_parameters &s) {
    s.prf = NID_hmacWithSHA512;
    s.hmac = NID_hmacWithSHA512;
    s.key_length = 64;
  });
  static const pbmac1_parameters plain;
  const struct {
    const char *name;
    const pbmac1_parameters &mac;
    std::string password;
  } cases[] = {
      {"64 bytes, SHA-256", plain, std::string(64, 'p')},
      {"129 bytes, SHA-512", sha512, std::string(129, 'q')},
      {"200 bytes, SHA-256", plain, std::string(200, 'r')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes container = with_pbmac1(c.mac, c.password);
    EXPECT_TRUE(pbmac1_matches(container, c.password));
    expect_round_trip(container, c.password, device_report);
  }
}

// Contents under no password at all, which PKCS#12 tells from "", with a
// PBMAC1 that is the same to both: opened without a password, untouched.
TEST(Pbmac1, NullPassword) {
  static const pbmac1_parameters plain;
  for (const protection *base : {&modern, &legacy}) {
    SCOPED_TRACE(base == &modern ? "PBES2" : "PKCS#12 PBE");
    protection p = *base;
    p.pbmac1 = &plain;
    const bytes container = make_container({.key = rsa_key(),
                                            .certificate = device().own.get(),
                                            .ca = {device().ca.get()},
                                            .password = "",
                                            .algorithms = p,
                                            .null_password = true});
    scratch dir;
    write_file(dir / "client.p12.1", container);
    const result r = run({(dir / "client.p12.1").string(), (dir / "out").string()});
    EXPECT_EQ(r.out, device_report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "client.p12.1"), container);
  }
}

// The empty password is zero bytes to PBKDF2; such a container opens
// without a password and is not rewritten.
TEST(Pbmac1, EmptyPassword) {
  static const pbmac1_parameters plain;
  for (const protection *p : {&modern, &legacy}) {
    SCOPED_TRACE(p == &modern ? "PBES2" : "PKCS#12 PBE");
    scratch dir;
    const bytes container = with_pbmac1(plain, "", *p);
    write_file(dir / "client.p12.1", container);
    const result r = run({(dir / "client.p12.1").string(), (dir / "out").string()});
    EXPECT_EQ(r.out, device_report);
    EXPECT_EQ(read_file(dir / "client.p12.1"), container);
  }
}

TEST(Pbmac1, Rejected) {
  for (const long count : {10000001L, 2147483647L}) {
    SCOPED_TRACE(count);
    expect_rejected(with_pbmac1_count(with_pbmac1({}), count), "secret");
  }
  const struct {
    const char *name;
    pbmac1_parameters mac;
    const char *password;
  } cases[] = {
      {"wrong password", {}, "wrong"},
      {"no key length", mac_with([](pbmac1_parameters &s) { s.key_length = 0; }), "secret"},
      {"one-octet key", mac_with([](pbmac1_parameters &s) { s.key_length = 1; }), "secret"},
      {"19-octet key", mac_with([](pbmac1_parameters &s) { s.key_length = 19; }), "secret"},
      {"65-octet key", mac_with([](pbmac1_parameters &s) { s.key_length = 65; }), "secret"},
      {"truncated MAC", mac_with([](pbmac1_parameters &s) { s.digest_change = -1; }), "secret"},
      {"MAC of 16 octets", mac_with([](pbmac1_parameters &s) { s.digest_change = -16; }), "secret"},
      {"extended MAC", mac_with([](pbmac1_parameters &s) { s.digest_change = 1; }), "secret"},
      {"MD5 PRF", mac_with([](pbmac1_parameters &s) { s.prf = NID_hmacWithMD5; }), "secret"},
      {"HMAC-MD5", mac_with([](pbmac1_parameters &s) {
         s.hmac = NID_hmacWithMD5;
         s.key_length = 20;
       }),
       "secret"},
      {"not an HMAC", mac_with([](pbmac1_parameters &s) { s.hmac = NID_sha256; }), "secret"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_rejected(with_pbmac1(c.mac), c.password);
  }
}

}  // namespace
