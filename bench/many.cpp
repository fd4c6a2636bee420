// SPDX-License-Identifier: Apache-2.0
// The benchmark's large container: an RSA key and its certificate with as
// many small EC CA certificates as fit in about |bytes| octets, encrypted
// as OpenSSL 3 does by default (PBES2, AES-256, SHA-256 MAC); or exactly
// CERTIFICATES of them, whatever their size.
// Usage: quorvel_many OUT PASSWORD BYTES [CERTIFICATES]
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

X509 *certificate(EVP_PKEY *key, EVP_PKEY *signer, const std::string &name, long serial) {
  X509 *x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME *subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, subject);
  X509_NAME_free(subject);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_sign(x, signer, EVP_sha256());
  return x;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) return 2;
  const long budget = std::atol(argv[3]);
  const long count = argc == 5 ? std::atol(argv[4]) : -1;
  EVP_PKEY *rsa = EVP_RSA_gen(2048);
  EVP_PKEY *ec = EVP_EC_gen("P-256");
  X509 *own = certificate(rsa, rsa, "dev1", 1);
  STACK_OF(X509) *ca = sk_X509_new_null();
  // A bag of such a certificate takes its DER and about 40 octets more.
  long used = 4000;
  for (long i = 0; count < 0 ? used < budget : i < count; ++i) {
    X509 *x = certificate(ec, ec, "ca " + std::to_string(i), i + 10);
    used += i2d_X509(x, nullptr) + 40;
    sk_X509_push(ca, x);
  }
  PKCS12 *p12 = PKCS12_create(argv[2], nullptr, rsa, own, ca, 0, 0, 0, 0, 0);
  FILE *out = std::fopen(argv[1], "wb");
  const bool ok = p12 != nullptr && out != nullptr && i2d_PKCS12_fp(out, p12) == 1;
  if (out != nullptr) std::fclose(out);
  std::printf("%d certificates\n", sk_X509_num(ca));
  PKCS12_free(p12);
  sk_X509_pop_free(ca, X509_free);
  X509_free(own);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
  return ok ? 0 : 1;
}
