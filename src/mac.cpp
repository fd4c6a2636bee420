// SPDX-License-Identifier: Apache-2.0
// The container's integrity check: the classic PKCS#12 MAC, which OpenSSL
// computes, and PBMAC1 (RFC 9579: PBKDF2, then HMAC), which OpenSSL 3.0
// does not know and which is computed here from OpenSSL's primitives.
#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.hpp"

namespace {

// The container's outer structure, only to reach the authSafe's content
// octets, which the MAC covers and for which OpenSSL 3.0 has no accessor.
struct pfx_view {
  ASN1_INTEGER *version;
  PKCS7 *authsafes;
  PKCS12_MAC_DATA *mac;
};

ASN1_SEQUENCE(pfx_view) =
    {
        ASN1_SIMPLE(pfx_view, version, ASN1_INTEGER),
        ASN1_SIMPLE(pfx_view, authsafes, PKCS7),
        ASN1_OPT(pfx_view, mac, PKCS12_MAC_DATA),
} static_ASN1_SEQUENCE_END(pfx_view)

        struct view_free {
  void operator()(pfx_view *p) const noexcept {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(p), ASN1_ITEM_rptr(pfx_view));
  }
};

bool authsafe_content(const PKCS12 *p12, std::vector<unsigned char> &content) {
  unsigned char *der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  const Owned<unsigned char> encoded(der);
  if (length <= 0) return false;
  const unsigned char *in = der;
  const std::unique_ptr<pfx_view, view_free> view(
      reinterpret_cast<pfx_view *>(ASN1_item_d2i(nullptr, &in, length, ASN1_ITEM_rptr(pfx_view))));
  if (!view || OBJ_obj2nid(view->authsafes->type) != NID_pkcs7_data ||
      view->authsafes->d.data == nullptr)
    return false;
  const ASN1_OCTET_STRING *data = view->authsafes->d.data;
  content.assign(ASN1_STRING_get0_data(data),
                 ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
  return true;
}

// The HMACs PBMAC1 may name, as PRF and as the message authentication
// scheme; anything else is refused.
const EVP_MD *hmac_digest(const X509_ALGOR *alg) {
  switch (OBJ_obj2nid(alg->algorithm)) {
    case NID_hmacWithSHA1:
      return EVP_sha1();
    case NID_hmacWithSHA224:
      return EVP_sha224();
    case NID_hmacWithSHA256:
      return EVP_sha256();
    case NID_hmacWithSHA384:
      return EVP_sha384();
    case NID_hmacWithSHA512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// RFC 9579 makes the key length mandatory. A short key is a forgery: with
// one octet, a file made under one password opens under another in about
// one try in 256.
constexpr int64_t min_key_length = 20;
constexpr int64_t max_key_length = 64;

struct pbmac1 {
  Owned<X509_ALGORS> schemes;  // the key derivation, then the message authentication
  Owned<PBKDF2PARAM> kdf;
  const EVP_MD *prf = nullptr;
  const EVP_MD *hmac = nullptr;
  int iterations = 0;
  int key_length = 0;
  uint64_t cost = 0;  // the derivation's, in PRF blocks
};

// Decodes and checks PBMAC1's parameters before anything is derived.
bool decode_pbmac1(const X509_ALGOR *mac_alg, pbmac1 &p) {
  if (mac_alg->parameter == nullptr) return false;
  p.schemes.reset(static_cast<X509_ALGORS *>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(X509_ALGORS), mac_alg->parameter)));
  if (!p.schemes || sk_X509_ALGOR_num(p.schemes.get()) != 2) return false;
  const X509_ALGOR *derivation = sk_X509_ALGOR_value(p.schemes.get(), 0);
  const X509_ALGOR *authentication = sk_X509_ALGOR_value(p.schemes.get(), 1);
  if (OBJ_obj2nid(derivation->algorithm) != NID_id_pbkdf2 || derivation->parameter == nullptr)
    return false;
  p.kdf.reset(static_cast<PBKDF2PARAM *>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), derivation->parameter)));
  int64_t iterations = 0, key_length = 0;
  if (!p.kdf || p.kdf->salt->type != V_ASN1_OCTET_STRING || p.kdf->keylength == nullptr ||
      !ASN1_INTEGER_get_int64(&iterations, p.kdf->iter) || iterations < 1 ||
      iterations > max_iterations || !ASN1_INTEGER_get_int64(&key_length, p.kdf->keylength) ||
      key_length < min_key_length || key_length > max_key_length)
    return false;
  p.iterations = static_cast<int>(iterations);
  p.key_length = static_cast<int>(key_length);
  // PBKDF2's PRF defaults to hmacWithSHA1.
  p.prf = p.kdf->prf != nullptr ? hmac_digest(p.kdf->prf) : EVP_sha1();
  p.hmac = hmac_digest(authentication);
  if (p.prf == nullptr || p.hmac == nullptr) return false;
  p.cost = pbkdf2_cost(p.kdf->iter, static_cast<uint64_t>(key_length), p.prf);
  return p.cost != unaffordable;
}

// The MAC over |content|: PBKDF2 over the password's bytes as given (UTF-8,
// no terminator; none at all for the empty or no password), then HMAC.
bool pbmac1_digest(const pbmac1 &p, const char *password, const std::vector<unsigned char> &content,
                   unsigned char *out, unsigned int &out_length) {
  const ASN1_OCTET_STRING *salt = p.kdf->salt->value.octet_string;
  unsigned char key[max_key_length];
  const bool done =
      PKCS5_PBKDF2_HMAC(password != nullptr ? password : "",
                        password != nullptr ? static_cast<int>(std::strlen(password)) : 0,
                        ASN1_STRING_get0_data(salt), ASN1_STRING_length(salt), p.iterations, p.prf,
                        p.key_length, key) == 1 &&
      HMAC(p.hmac, key, p.key_length, content.data(), content.size(), out, &out_length) != nullptr;
  OPENSSL_cleanse(key, sizeof key);
  return done;
}

bool pbmac1_verifies(const PKCS12 *p12, const char *password, work_budget &budget) {
  const ASN1_OCTET_STRING *stored = nullptr;
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(&stored, &mac_alg, nullptr, nullptr, p12);
  pbmac1 p;
  std::vector<unsigned char> content;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A truncated or extended MAC is refused, not compared by its prefix.
  return decode_pbmac1(mac_alg, p) && ASN1_STRING_length(stored) == EVP_MD_get_size(p.hmac) &&
         spend(budget, p.cost) && authsafe_content(p12, content) &&
         pbmac1_digest(p, password, content, digest, length) &&
         length == static_cast<unsigned int>(ASN1_STRING_length(stored)) &&
         CRYPTO_memcmp(digest, ASN1_STRING_get0_data(stored), length) == 0;
}

// A fresh PBKDF2 salt, no shorter than 8 bytes, and the MAC under the empty
// password; PRF, HMAC, iteration count and key length stay, and so do
// MacData's own salt and count, which PBMAC1 does not use.
bool renew_pbmac1(PKCS12 *p12, work_budget &budget) {
  const ASN1_OCTET_STRING *stored = nullptr;
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(&stored, &mac_alg, nullptr, nullptr, p12);
  pbmac1 p;
  if (!decode_pbmac1(mac_alg, p) || !spend(budget, p.cost))
    return false;
  ASN1_OCTET_STRING *salt = p.kdf->salt->value.octet_string;
  std::vector<unsigned char> fresh(static_cast<size_t>(std::max(ASN1_STRING_length(salt), 8)));
  X509_ALGOR *derivation = sk_X509_ALGOR_value(p.schemes.get(), 0);
  // PKCS12_get0_mac hands out the container's own members.
  auto *mac = const_cast<X509_ALGOR *>(mac_alg);
  std::vector<unsigned char> content;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  return RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1 &&
         ASN1_STRING_set(salt, fresh.data(), static_cast<int>(fresh.size())) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), p.kdf.get(),
                                 &derivation->parameter) != nullptr &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(X509_ALGORS), p.schemes.get(), &mac->parameter) !=
             nullptr &&
         authsafe_content(p12, content) && pbmac1_digest(p, "", content, digest, length) &&
         ASN1_OCTET_STRING_set(const_cast<ASN1_OCTET_STRING *>(stored), digest,
                               static_cast<int>(length));
}

bool is_pbmac1(const PKCS12 *p12) {
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, p12);
  return mac_alg != nullptr && OBJ_obj2nid(mac_alg->algorithm) == NID_pbmac1;
}

bool classic_verifies(PKCS12 *p12, const char *password, work_budget &budget) {
  return spend(budget, mac_cost(p12)) &&
         PKCS12_verify_mac(p12, password, password != nullptr ? -1 : 0);
}

}  // namespace

uint64_t iteration_cost(const ASN1_INTEGER *count) {
  int64_t value = 1;
  if (count != nullptr && !ASN1_INTEGER_get_int64(&value, count)) return unaffordable;
  // OpenSSL derives once for a count below 1.
  return value <= max_iterations ? static_cast<uint64_t>(std::max<int64_t>(value, 1))
                                 : unaffordable;
}

uint64_t pbkdf2_cost(const ASN1_INTEGER *count, uint64_t key_length, const EVP_MD *prf) {
  const uint64_t iterations = iteration_cost(count);
  if (iterations == unaffordable) return unaffordable;
  const int size = prf != nullptr ? EVP_MD_get_size(prf) : 0;
  const uint64_t block = size > 0 ? static_cast<uint64_t>(size) : 0;
  const uint64_t blocks = block == 0 || key_length == 0
                              ? 1
                              : key_length / block + (key_length % block != 0 ? 1 : 0);
  return blocks <= static_cast<uint64_t>(max_iterations) / iterations ? iterations * blocks
                                                                       : unaffordable;
}

bool spend(work_budget &budget, uint64_t cost) {
  if (cost > budget.left) return false;
  budget.left -= cost;
  return true;
}

uint64_t mac_cost(const PKCS12 *p12) {
  if (!PKCS12_mac_present(p12)) return 0;
  if (is_pbmac1(p12)) {
    const X509_ALGOR *mac_alg = nullptr;
    PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, p12);
    pbmac1 p;
    // Unsound parameters are refused before anything is derived.
    return decode_pbmac1(mac_alg, p) ? p.cost : 0;
  }
  const ASN1_INTEGER *iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
  return iteration_cost(iterations);
}

std::string openssl10_password(const char *password) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(password);
  const int length = static_cast<int>(std::strlen(password));
  bool ascii = true;
  for (int i = 0; i < length;) {
    unsigned long character = 0;
    const int used = UTF8_getc(bytes + i, length - i, &character);
    if (used <= 0 || character > 0x10ffff) return {};
    ascii = ascii && character < 0x80;
    i += used;
  }
  if (ascii) return {};
  // Room for all of it at once, so that no copy is left in freed memory.
  std::string form;
  form.reserve(2 * static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) {
      form += static_cast<char>(bytes[i]);
    } else {
      form += static_cast<char>(0xc0 | bytes[i] >> 6);
      form += static_cast<char>(0x80 | (bytes[i] & 0x3f));
    }
  }
  return form;
}

std::vector<const char *> verify_mac(PKCS12 *p12, const char *password, work_budget &budget) {
  if (is_pbmac1(p12)) {
    // PBMAC1 derives from the password's bytes, so "" and no password are
    // the same to it; the decryption tells them apart.
    if (!pbmac1_verifies(p12, password, budget)) return {};
    if (*password != '\0') return {password};
    return {"", nullptr};
  }
  if (*password != '\0') {
    if (classic_verifies(p12, password, budget)) return {password};
    return {};
  }
  if (classic_verifies(p12, "", budget)) return {""};
  if (classic_verifies(p12, nullptr, budget)) return {nullptr};
  return {};
}

bool renew_mac(PKCS12 *p12, work_budget &budget) {
  if (!PKCS12_mac_present(p12)) return true;
  if (is_pbmac1(p12)) return renew_pbmac1(p12, budget);
  if (!spend(budget, mac_cost(p12))) return false;
  const ASN1_OCTET_STRING *salt = nullptr;
  const ASN1_INTEGER *iterations = nullptr;
  const X509_ALGOR *digest_alg = nullptr;
  PKCS12_get0_mac(nullptr, &digest_alg, &salt, &iterations, p12);
  const ASN1_OBJECT *digest_oid = nullptr;
  X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest_alg);
  const EVP_MD *digest = EVP_get_digestbyobj(digest_oid);
  const long count = iterations != nullptr ? ASN1_INTEGER_get(iterations) : 1;
  // A salt length of 0 makes OpenSSL choose its default length.
  return digest != nullptr && count > 0 && count <= INT_MAX &&
         PKCS12_set_mac(p12, "", -1, nullptr, ASN1_STRING_length(salt), static_cast<int>(count),
                        digest);
}
