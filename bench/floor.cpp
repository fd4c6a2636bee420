// SPDX-License-Identifier: Apache-2.0
// The least work the job needs: verify the MAC, decrypt every safe and the
// key, encrypt them again under the empty password and compute the new MAC,
// with only the providers the container needs and no configuration.
// Usage: quorvel_floor CONTAINER PASSWORD [legacy]
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>

// Runs one container through the whole cycle in memory and writes nothing back, so the file stays
// as it was. The flag ok carries the first failure along: once it is 0 the loops stop and later
// work is skipped, while the frees at the end still run. It also decides the printed word and the
// exit status. Both encryptions throw their output away, as only the work counts here.
int main(int argc, char **argv) {
  if (argc < 3) return 2;
  // Comes before the other OpenSSL calls, since the first initialisation settles whether the
  // configuration file is read.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Never unloaded, as the tool does not unload them.
  static OSSL_PROVIDER *const base = OSSL_PROVIDER_load(nullptr, "default");
  static OSSL_PROVIDER *const legacy = argc > 3 ? OSSL_PROVIDER_load(nullptr, "legacy") : nullptr;
  (void)base;
  (void)legacy;
  const char *password = argv[2];

  FILE *file = std::fopen(argv[1], "rb");
  if (file == nullptr) return 1;
  PKCS12 *p12 = d2i_PKCS12_fp(file, nullptr);
  std::fclose(file);
  int ok = p12 != nullptr && PKCS12_verify_mac(p12, password, -1);
  STACK_OF(PKCS7) *safes = ok ? PKCS12_unpack_authsafes(p12) : nullptr;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes, i);
    const bool encrypted = OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted;
    STACK_OF(PKCS12_SAFEBAG) *bags =
        encrypted ? PKCS12_unpack_p7encdata(safe, password, -1) : PKCS12_unpack_p7data(safe);
    ok = bags != nullptr;
    for (int j = 0; ok && j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, j);
      // Other bags, such as certificates, have no encryption of their own; the safe around them
      // covers them.
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      const X509_SIG *sealed = PKCS12_SAFEBAG_get0_pkcs8(bag);
      const X509_ALGOR *alg = nullptr;
      X509_SIG_get0(sealed, &alg, nullptr);
      PKCS8_PRIV_KEY_INFO *key = PKCS8_decrypt(sealed, password, -1);
      // The bag's own algorithm, salt and iteration count serve again, so this derivation repeats
      // the cost of the decryption. The final 1 wipes the encoded key before its buffer is freed.
      ASN1_OCTET_STRING *again =
          key ? PKCS12_item_i2d_encrypt(const_cast<X509_ALGOR *>(alg),
                                        ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), "", 0, key, 1)
              : nullptr;
      ok = again != nullptr;
      ASN1_OCTET_STRING_free(again);
      PKCS8_PRIV_KEY_INFO_free(key);
    }
    if (ok && encrypted) {
      ASN1_OCTET_STRING *again = PKCS12_item_i2d_encrypt(
          safe->d.encrypted->enc_data->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), "", 0, bags, 1);
      ok = again != nullptr;
      ASN1_OCTET_STRING_free(again);
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  if (ok) {
    const ASN1_INTEGER *iterations = nullptr;
    const X509_ALGOR *digest = nullptr;
    PKCS12_get0_mac(nullptr, &digest, nullptr, &iterations, p12);
    const ASN1_OBJECT *oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    // The old iteration count and digest are kept; the null salt of length 0 makes OpenSSL draw a
    // new one.
    ok = PKCS12_set_mac(p12, "", -1, nullptr, 0, static_cast<int>(ASN1_INTEGER_get(iterations)),
                        EVP_get_digestbyobj(oid));
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  std::puts(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
