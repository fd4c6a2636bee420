// SPDX-License-Identifier: Apache-2.0
// The run budget and the per-derivation bound where the container hides its
// work: keys inside encrypted safes, which no sum made before decrypting can
// see, are charged and bounded as they come to light, and every kind of
// derivation counts against the same 20,000,000.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <chrono>
#include <cstdlib>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

const std::string dev3_report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

X509 *dev3() {
  static const Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
  return own.get();
}

// PBES2 that the budget counts one unit an iteration: PBKDF2 with
// HMAC-SHA256, whose one 32-byte block is AES-256's whole key.
X509_ALGOR *pbes2(long iterations) {
  return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(iterations), nullptr, 16, nullptr,
                           NID_hmacWithSHA256);
}

// Writes |count| as a PBES2 algorithm's iteration count, deriving nothing.
void claim(X509_ALGOR *alg, long count) {
  auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
  ASSERT_TRUE(pbe2);
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
  ASSERT_TRUE(
      kdf && ASN1_INTEGER_set(kdf->iter, count) &&
      ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(), &pbe2->keyfunc->parameter) &&
      ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &alg->parameter));
}

// A shrouded key, encrypted at |derived| iterations and, when |claimed| is
// set, said afterwards to be at that count, which no derivation reached.
struct shrouded {
  EVP_PKEY *key;
  long derived;
  long claimed = 0;
};

void add_key(STACK_OF(PKCS12_SAFEBAG) * bags, const shrouded &k, const std::string &password) {
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(k.key));
  X509_ALGOR *alg = pbes2(k.derived);
  X509_SIG *sealed = info && alg ? PKCS8_set0_pbe(password.c_str(), -1, info.get(), alg) : nullptr;
  if (sealed == nullptr) X509_ALGOR_free(alg);
  ASSERT_NE(sealed, nullptr);
  if (k.claimed != 0) {
    X509_ALGOR *kept = nullptr;
    X509_SIG_getm(sealed, &kept, nullptr);
    claim(kept, k.claimed);
  }
  PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create0_pkcs8(sealed);
  ASSERT_TRUE(bag && sk_PKCS12_SAFEBAG_push(bags, bag));
}

// The certificate and the keys |hidden| in one encrypted safe at |safe|
// iterations, then the keys |clear|, if any, in a data safe; no MAC
// (with_mac gives one).
bytes layout(long safe, const std::vector<shrouded> &hidden, const std::vector<shrouded> &clear,
             const std::string &password) {
  Owned<STACK_OF(PKCS12_SAFEBAG)> sealed(sk_PKCS12_SAFEBAG_new_null());
  Owned<STACK_OF(PKCS12_SAFEBAG)> open(sk_PKCS12_SAFEBAG_new_null());
  PKCS12_SAFEBAG *certificate = PKCS12_SAFEBAG_create_cert(dev3());
  EXPECT_TRUE(certificate && sk_PKCS12_SAFEBAG_push(sealed.get(), certificate));
  for (const shrouded &k : hidden) add_key(sealed.get(), k, password);
  for (const shrouded &k : clear) add_key(open.get(), k, password);

  Owned<STACK_OF(PKCS7)> safes(sk_PKCS7_new_null());
  Owned<PKCS7> encrypted(PKCS7_new());
  EXPECT_TRUE(encrypted && PKCS7_set_type(encrypted.get(), NID_pkcs7_encrypted));
  PKCS7_ENC_CONTENT *content = encrypted->d.encrypted->enc_data;
  X509_ALGOR_free(content->algorithm);
  content->algorithm = pbes2(safe);
  ASN1_OCTET_STRING_free(content->enc_data);
  content->enc_data = PKCS12_item_i2d_encrypt(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS),
                                              password.c_str(), -1, sealed.get(), 1);
  EXPECT_TRUE(content->enc_data && sk_PKCS7_push(safes.get(), encrypted.release()));
  if (!clear.empty()) {
    EXPECT_TRUE(sk_PKCS7_push(safes.get(), PKCS12_pack_p7data(open.get())));
  }
  Owned<PKCS12> p12(PKCS12_add_safes(safes.get(), 0));
  EXPECT_TRUE(p12);
  return encode(p12.get());
}

protection classic_mac(int iterations) {
  protection p = modern;
  p.mac_iterations = iterations;
  return p;
}

protection pbmac1_mac(const pbmac1_parameters &mac) {
  protection p = modern;
  p.pbmac1 = &mac;
  return p;
}

// Refused before the derivation that would hold the device, whatever the
// sum made before decrypting could see: each costs less processor time than
// one run that derives once at a tenth of the per-derivation bound,
// measured here beside it. A run that derives what it should have refused
// takes ten times that and more, and is stopped at ten times.
TEST(Budget, RefusedBeforeDeriving) {
  static const pbmac1_parameters pbmac1;
  const struct {
    const char *name;
    bytes container;
    const char *password;
  } cases[] = {
      // The sum before decrypting sees the safe alone; the key's own bound
      // refuses it once the safe is open.
      {"a key at 2^31 - 1 inside an encrypted safe at 2,048",
       with_mac(layout(2048, {{rsa_key(), 1, 2147483647}}, {}, "secret"), "secret",
                classic_mac(2048)),
       "secret"},
      // 27,000,000 in keys the sum can see, with no password change: a run
      // that charged only the key it opens would stay within the budget.
      {"three keys at 9,000,000 in the data safe",
       with_mac(
           layout(2048, {},
                  {{rsa_key(), 1, 9000000}, {rsa_key(1), 1, 9000000}, {rsa_key(2), 1, 9000000}},
                  ""),
           "", classic_mac(2048)),
       ""},
      // Within the budget, with no password change, but one over the bound.
      {"PBMAC1 at 10,000,001",
       with_pbmac1_count(
           with_mac(layout(2048, {{rsa_key(), 2048}}, {}, ""), "", pbmac1_mac(pbmac1)), 10000001),
       ""},
  };
  protection one_tenth = modern;
  one_tenth.mac = nullptr;
  one_tenth.cert_pbe = -1;         // the key's the one derivation
  one_tenth.iterations = 1000000;  // a tenth of the bound, 10,000,000: not the constant
  scratch tenth;
  write_file(tenth / "client.p12.1", make_container({.key = rsa_key(),
                                                     .certificate = dev3(),
                                                     .ca = {},
                                                     .password = "",
                                                     .algorithms = one_tenth}));
  const timed_result measure =
      run_timed({(tenth / "client.p12.1").string(), (tenth / "out").string()});
  ASSERT_EQ(measure.r.out, dev3_report);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    write_file(dir / "client.p12.1", c.container);
    const timed_result t =
        run_timed({(dir / "client.p12.1").string(), (dir / "out").string(), c.password},
                  cpu_limited(10 * measure.cpu));
    EXPECT_EQ(t.r.out, "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(t.r.status, 1);
    EXPECT_EQ(t.r.err, "");
    EXPECT_LT(t.cpu, measure.cpu);
    EXPECT_EQ(read_file(dir / "client.p12.1"), c.container);
  }
}

// A run that derives close to the budget, most of it hidden from the sum
// made before decrypting: one encrypted safe at 997,953 iterations holds
// the certificate and a key at 9,000,000, under a MAC at 2,048. Opening and
// the password change derive each twice, 2 x (2,048 + 997,953 + 9,000,000)
// = 20,000,002 (the sum before decrypting sees 2,000,002): every
// derivation fits but the last, the MAC's renewal, and left out of the
// budget, any one kind of charge (MAC, safe, key, re-encryption, renewal)
// would let the run through. At 2,047 the run derives the budget exactly.
// About 9 s a run natively and minutes under qemu-arm: a Slow case, left
// out of the armhf build, and skipped under valgrind.
TEST(SlowBudget, HiddenDerivationsChargedToTheLast) {
  if (wrapped()) GTEST_SKIP() << "20 million iterations: minutes under qemu-arm or memcheck";
  static const bytes safes = layout(997953, {{rsa_key(), 9000000}}, {}, "secret");
  static const pbmac1_parameters pbmac1;
  const struct {
    const char *name;
    protection mac;
    bool opens;
  } cases[] = {
      {"classic MAC, two over the budget", classic_mac(2048), false},
      {"PBMAC1, two over the budget", pbmac1_mac(pbmac1), false},
      {"classic MAC at 2,047: the budget exactly", classic_mac(2047), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const bytes container = with_mac(safes, "secret", c.mac);
    write_file(dir / "client.p12.3", container);
    const result r = run({(dir / "client.p12.3").string(), (dir / "out").string(), "secret"});
    EXPECT_EQ(r.err, "");
    const bytes after = read_file(dir / "client.p12.3");
    if (!c.opens) {
      EXPECT_EQ(r.out, "Password replacement\n0\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(after, container);
      EXPECT_FALSE(fs::exists(dir / "out"));
      continue;
    }
    EXPECT_EQ(r.out, dev3_report);
    EXPECT_EQ(r.status, 0);
    Owned<PKCS12> rewritten = decode(after);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(PKCS12_verify_mac(rewritten.get(), "", -1), 1);
  }
}

}  // namespace
