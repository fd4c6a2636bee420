// SPDX-License-Identifier: Apache-2.0
// PBKDF2 runs its whole count once per block of the PRF's output: the run
// budget and the bound on each derivation count those blocks, so that a
// long key from a short PRF buys no extra work.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// A container of the shape the case needs, every derivation at |count|,
// under the empty password: no password change, so each is derived once.
bytes shaped(protection p, pbmac1_parameters *mac, int count) {
  static const Owned<X509> certificate = make_certificate({.subject = {{"CN", "dev3"}}});
  p.iterations = count;
  p.mac_iterations = count;
  if (mac != nullptr) {
    mac->iterations = count;
    p.pbmac1 = mac;
  }
  return make_container({.key = rsa_key(),
                         .certificate = certificate.get(),
                         .ca = {},
                         .password = "",
                         .algorithms = p});
}

// |container| with every derivation's count set to |count|, without
// deriving: what no longer verifies is refused before it would be derived.
bytes with_counts(const bytes &container, long count) {
  Owned<PKCS12> p12 = decode(container);
  const ASN1_INTEGER *mac_count = nullptr;
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(nullptr, &mac_alg, nullptr, &mac_count, p12.get());
  if (mac_alg != nullptr && OBJ_obj2nid(mac_alg->algorithm) == NID_pbmac1) {
    set_pbmac1_count(p12.get(), count);
  } else if (mac_count != nullptr) {
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER *>(mac_count), count);
  }
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      set_count(safe->d.encrypted->enc_data->algorithm, count);
      continue;
    }
    Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(safe));
    for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags.get()); ++b) {
      const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags.get(), b);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      X509_ALGOR *alg = nullptr;
      X509_SIG_getm(const_cast<X509_SIG *>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
      set_count(alg, count);
    }
    PKCS7_free(safe);
    sk_PKCS7_set(safes.get(), i, PKCS12_pack_p7data(bags.get()));
  }
  PKCS12_pack_authsafes(p12.get(), safes.get());
  return encode(p12.get());
}

// The processor time a run takes, which a loaded machine does not stretch.
timed_result run_on(const bytes &container) {
  scratch dir;
  write_file(dir / "client.p12.3", container);
  return run_timed({(dir / "client.p12.3").string(), (dir / "out").string()});
}

// Each case is over a bound only when blocks are counted: refused before it
// derives, in less processor time than the same shape at a tenth of the
// count takes to open, measured beside it. Counted by iterations alone,
// each would open, deriving ten times what that run does.
TEST(SlowBudgetBlocks, LongKeysFromShortPrfs) {
  const protection sha1_aes256{.key_pbe = NID_aes_256_cbc,
                               .cert_pbe = NID_aes_256_cbc,
                               .prf = NID_hmacWithSHA1,  // 20 octets: two blocks a key
                               .mac = nullptr};
  protection with_mac = sha1_aes256;
  with_mac.mac = EVP_sha1;
  const protection plain_safes{.key_pbe = NID_aes_256_cbc, .cert_pbe = -1, .mac = nullptr};
  protection key_alone = sha1_aes256;
  key_alone.cert_pbe = -1;
  protection sha224_aes256 = sha1_aes256;
  sha224_aes256.prf = NID_hmacWithSHA224;  // 28 octets, named in the parameters: two blocks a key
  pbmac1_parameters sha1_64{.prf = NID_hmacWithSHA1, .hmac = NID_hmacWithSHA256, .key_length = 64};
  const struct {
    const char *name;
    protection p;
    pbmac1_parameters *mac;
    int count;
  } cases[] = {
      // 4 blocks: 24,000,000 for one derivation, over the bound of 10,000,000
      {"PBMAC1 over HMAC-SHA1 with a 64-octet key", plain_safes, &sha1_64, 6000000},
      // 12,000,000, over the bound, and nothing else: under the run's budget
      {"one AES-256 key under PBKDF2-HMAC-SHA1, nothing else costly", key_alone, nullptr, 6000000},
      // 2 blocks: 12,000,000 each
      {"two AES-256 safes under PBKDF2-HMAC-SHA1", sha1_aes256, nullptr, 6000000},
      // 2 blocks of SHA-224's: 12,000,000 each; of a longer PRF's, 6,000,000
      {"two AES-256 safes under PBKDF2-HMAC-SHA224", sha224_aes256, nullptr, 6000000},
      // 9,000,000 each and the MAC's 4,500,000: 22,500,000, over the run's
      // 20,000,000, each under the bound of one
      {"two AES-256 safes and a MAC, over the run's budget", with_mac, nullptr, 4500000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes opens = shaped(c.p, c.mac, c.count / 10);
    const timed_result tenth = run_on(opens);
    ASSERT_EQ(tenth.r.status, 0) << tenth.r.out;
    const bytes container = with_counts(opens, c.count);
    const timed_result refused = run_on(container);
    EXPECT_EQ(refused.r.out, "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(refused.r.status, 1);
    EXPECT_LT(refused.cpu, tenth.cpu);
  }
}

}  // namespace
