// SPDX-License-Identifier: Apache-2.0
// The TPM 2.0 key store: the private key imported under a storage key of
// the device's TPM, and written as the loadable blob OpenSSL's tpm2
// provider reads. The TSS2 libraries are loaded only when a run asks for
// the key store, so that the tool neither links them nor needs them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvel.hpp"

key_store chosen_key_store() {
  const char *value = std::getenv("QUORVEL_KEY_STORE");
  if (value == nullptr) return key_store::file;
  if (std::strcmp(value, "tpm2") == 0) return key_store::tpm2;
  log_failure("key store",
              "QUORVEL_KEY_STORE is \"%.64s\": the only key store is \"tpm2\" (unset: the key "
              "file in the clear); nothing written",
              value);
  return key_store::refused;
}

#ifndef QUORVEL_TPM2

bool tpm2_wrap_key(EVP_PKEY *, const X509 *, std::string &) {
  log_failure("key store", "this build of the tool has no TPM 2.0 support: nothing written");
  return false;
}

#else

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <vector>

namespace {

// The functions the import uses, each resolved from its library by name
// into a pointer of the type its header declares.
#define TSS2_FUNCTIONS(F)                \
  F(tctildr, Tss2_TctiLdr_Initialize)    \
  F(tctildr, Tss2_TctiLdr_Finalize)      \
  F(esys, Esys_Initialize)               \
  F(esys, Esys_Finalize)                 \
  F(esys, Esys_Free)                     \
  F(esys, Esys_TR_FromTPMPublic)         \
  F(esys, Esys_TR_Close)                 \
  F(esys, Esys_TRSess_SetAttributes)     \
  F(esys, Esys_CreatePrimary)            \
  F(esys, Esys_TestParms)                \
  F(esys, Esys_StartAuthSession)         \
  F(esys, Esys_Import)                   \
  F(esys, Esys_Load)                     \
  F(esys, Esys_ReadPublic)               \
  F(esys, Esys_FlushContext)             \
  F(mu, Tss2_MU_TPM2B_PUBLIC_Marshal)    \
  F(mu, Tss2_MU_TPMT_PUBLIC_Marshal)     \
  F(mu, Tss2_MU_TPM2B_SENSITIVE_Marshal) \
  F(mu, Tss2_MU_TPM2B_PRIVATE_Marshal)   \
  F(rc, Tss2_RC_Decode)

struct tss2 {
  // The sonames are the same in Debian 12 (3.2) and 13 (4.x, the t64
  // packages).
  void *tctildr = dlopen("libtss2-tctildr.so.0", RTLD_NOW | RTLD_LOCAL);
  void *esys = dlopen("libtss2-esys.so.0", RTLD_NOW | RTLD_LOCAL);
  void *mu = dlopen("libtss2-mu.so.0", RTLD_NOW | RTLD_LOCAL);
  void *rc = dlopen("libtss2-rc.so.0", RTLD_NOW | RTLD_LOCAL);
#define DECLARE(library, name) decltype(&::name) name = nullptr;
  TSS2_FUNCTIONS(DECLARE)
#undef DECLARE
  std::string missing;  // the first library or function that is not there

  tss2() {
    const struct {
      void *handle;
      const char *name;
    } libraries[] = {{tctildr, "libtss2-tctildr.so.0"},
                     {esys, "libtss2-esys.so.0"},
                     {mu, "libtss2-mu.so.0"},
                     {rc, "libtss2-rc.so.0"}};
    for (const auto &library : libraries)
      if (library.handle == nullptr) {
        missing = library.name;
        return;
      }
#define RESOLVE(library, name)                                       \
  name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (name == nullptr && missing.empty()) missing = #name;
    TSS2_FUNCTIONS(RESOLVE)
#undef RESOLVE
  }
  ~tss2() {
    for (void *handle : {rc, mu, esys, tctildr})
      if (handle != nullptr) dlclose(handle);
  }
  tss2(const tss2 &) = delete;
  tss2 &operator=(const tss2 &) = delete;
};

// A TPM connection and the transient objects made in it, flushed and
// closed on every exit.
struct connection {
  const tss2 &lib;
  TSS2_TCTI_CONTEXT *tcti = nullptr;
  ESYS_CONTEXT *esys = nullptr;
  std::vector<ESYS_TR> transient;   // flushed at the end
  std::vector<ESYS_TR> persistent;  // only closed
  explicit connection(const tss2 &l) : lib(l) {}
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;
  ~connection() {
    if (esys != nullptr) {
      for (ESYS_TR object : transient) lib.Esys_FlushContext(esys, object);
      for (ESYS_TR object : persistent) lib.Esys_TR_Close(esys, &object);
      lib.Esys_Finalize(&esys);
    }
    if (tcti != nullptr) lib.Tss2_TctiLdr_Finalize(&tcti);
  }
};

// What ESYS hands out, freed with it.
template <typename T>
struct esys_owned {
  const tss2 &lib;
  T *p = nullptr;
  explicit esys_owned(const tss2 &l) : lib(l) {}
  ~esys_owned() { lib.Esys_Free(p); }
  esys_owned(const esys_owned &) = delete;
  esys_owned &operator=(const esys_owned &) = delete;
};

// The key's private half as the TPM takes it, wiped when it goes.
struct wiped_sensitive {
  TPM2B_SENSITIVE sensitive{};
  unsigned char marshalled[sizeof(TPM2B_SENSITIVE) + sizeof(TPM2B_DIGEST) + 2]{};
  TPM2B_DATA inner_key{};
  wiped_sensitive() = default;
  wiped_sensitive(const wiped_sensitive &) = delete;
  wiped_sensitive &operator=(const wiped_sensitive &) = delete;
  ~wiped_sensitive() {
    OPENSSL_cleanse(&sensitive, sizeof sensitive);
    OPENSSL_cleanse(marshalled, sizeof marshalled);
    OPENSSL_cleanse(&inner_key, sizeof inner_key);
  }
};

// The owner's storage key as OpenSSL's tpm2 provider makes it for a key
// file whose parent is the owner hierarchy: the same template gives the
// same key from the same seed, so the provider finds the parent again.
TPM2B_PUBLIC storage_template() {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED |
                                  TPMA_OBJECT_DECRYPT | TPMA_OBJECT_NODA | TPMA_OBJECT_FIXEDTPM |
                                  TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
  TPMS_ECC_PARMS &ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_AES;
  ecc.symmetric.keyBits.aes = 128;
  ecc.symmetric.mode.aes = TPM2_ALG_CFB;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

// The DER of one element: |tag|, its length, |content|.
void der(std::string &out, unsigned char tag, std::string_view content) {
  out += static_cast<char>(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string octets;
    for (; n != 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xff));
    out += static_cast<char>(0x80 | octets.size());
    out += octets;
  }
  out += content;
}

// The key file: TPMKey ::= SEQUENCE { type OID (loadable key), emptyAuth
// [0] EXPLICIT BOOLEAN, parent INTEGER, pubkey OCTET STRING (TPM2B_PUBLIC),
// privkey OCTET STRING (TPM2B_PRIVATE) }, in PEM. The parent is a 32-bit
// handle, written as the positive INTEGER it is, also above 2^31.
std::string key_file(uint32_t parent, std::string_view pub, std::string_view priv) {
  std::string body;
  der(body, 0x06, "\x67\x81\x05\x0a\x01\x03");  // 2.23.133.10.1.3
  body += std::string_view("\xa0\x03\x01\x01\xff", 5);
  std::string number;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto octet = static_cast<char>((parent >> shift) & 0xff);
    if (number.empty() && octet == 0 && shift != 0) continue;
    number += octet;
  }
  if (static_cast<unsigned char>(number[0]) & 0x80) number.insert(number.begin(), '\0');
  der(body, 0x02, number);
  der(body, 0x04, pub);
  der(body, 0x04, priv);
  std::string sequence;
  der(sequence, 0x30, body);
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "TSS2 PRIVATE KEY", "",
                            reinterpret_cast<const unsigned char *>(sequence.data()),
                            static_cast<long>(sequence.size())) <= 0)
    return {};
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// |number| big-endian in exactly |size| octets, or false when it does not fit.
template <typename B>
bool put(B &into, const BIGNUM *number, int size) {
  if (size <= 0 || static_cast<size_t>(size) > sizeof into.buffer ||
      BN_bn2binpad(number, into.buffer, size) != size)
    return false;
  into.size = static_cast<UINT16>(size);
  return true;
}

struct failure {
  std::string cause;
};

class importer {
 public:
  importer(const tss2 &lib, connection &tpm) : lib_(lib), tpm_(tpm) {}

  // Throws failure with the cause; TPM errors carry the decoded code.
  void check(TSS2_RC rc, const char *what) {
    if (rc == TSS2_RC_SUCCESS) return;
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", rc);
    throw failure{std::string(what) + " failed: " + lib_.Tss2_RC_Decode(rc) + " (" + code + ")"};
  }

  ESYS_TR parent(const char *name, uint32_t &handle) {
    ESYS_TR object = ESYS_TR_NONE;
    if (std::strcmp(name, "owner") == 0) {
      handle = TPM2_RH_OWNER;
      const TPM2B_PUBLIC in_public = storage_template();
      const TPM2B_SENSITIVE_CREATE in_sensitive{};
      const TPM2B_DATA outside{};
      const TPML_PCR_SELECTION pcrs{};
      check(lib_.Esys_CreatePrimary(tpm_.esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &in_sensitive, &in_public, &outside, &pcrs,
                                    &object, nullptr, nullptr, nullptr, nullptr),
            "creating the storage key under the owner hierarchy (its password must be empty)");
      tpm_.transient.push_back(object);
      return object;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(name, &end, 0);
    if (end == name || *end != '\0' || errno != 0 || value < 0x81000000 || value > 0x81ffffff)
      throw failure{std::string("QUORVEL_TPM_PARENT \"") + std::string(name).substr(0, 32) +
                    "\" is neither \"owner\" nor a persistent handle 0x81000000 to 0x81ffffff"};
    handle = static_cast<uint32_t>(value);
    check(lib_.Esys_TR_FromTPMPublic(tpm_.esys, handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &object),
          "finding the storage key (see the README for making it)");
    tpm_.persistent.push_back(object);
    esys_owned<TPM2B_PUBLIC> pub(lib_);
    check(lib_.Esys_ReadPublic(tpm_.esys, object, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub.p,
                               nullptr, nullptr),
          "reading the storage key");
    const TPMA_OBJECT wanted = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    if ((pub.p->publicArea.objectAttributes & wanted) != wanted)
      throw failure{"the parent is no storage key (restricted and decrypt)"};
    return object;
  }

  std::string import(EVP_PKEY *key, const X509 *certificate, const char *parent_name) {
    BIGNUM *n_raw = nullptr, *e_raw = nullptr, *p_raw = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p_raw);
    const Owned<BIGNUM> n(n_raw), e(e_raw), p(p_raw);
    if (!n || !e || !p) throw failure{"the key's numbers cannot be read (no RSA key with primes)"};
    // The TPM takes one prime and finds the other: a key of more primes
    // would be another key.
    BIGNUM *third = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1) {
      BN_clear_free(third);
      throw failure{"the key has more than two primes, which a TPM cannot hold"};
    }
    // The TPM's default exponent, the only one every TPM takes; the TPM
    // would accept others or not, depending on its maker.
    if (!BN_is_word(e.get(), 65537))
      throw failure{"the key's public exponent is not 65537: TPMs do not take it reliably"};
    const int bits = BN_num_bits(n.get());

    TPM2B_PUBLIC pub{};
    TPMT_PUBLIC &area = pub.publicArea;
    area.type = TPM2_ALG_RSA;
    area.nameAlg = TPM2_ALG_SHA256;
    // Usable without a password for signing and decryption in any scheme;
    // not under dictionary-attack protection, which would only stop the
    // TLS client during a lockout, the key having no password to guess.
    area.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT |
                            TPMA_OBJECT_DECRYPT | TPMA_OBJECT_NODA;
    area.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.rsaDetail.keyBits = static_cast<TPMI_RSA_KEY_BITS>(bits);
    area.parameters.rsaDetail.exponent = 0;  // 65537

    TPMT_PUBLIC_PARMS parms{};
    parms.type = TPM2_ALG_RSA;
    parms.parameters.rsaDetail = area.parameters.rsaDetail;
    check(lib_.Esys_TestParms(tpm_.esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &parms),
          ("asking whether the TPM takes an RSA key of " + std::to_string(bits) + " bits").c_str());
    if (!put(area.unique.rsa, n.get(), (bits + 7) / 8))
      throw failure{"the modulus does not fit the TPM's structure"};

    uint32_t handle = 0;
    const ESYS_TR parent_object = parent(parent_name, handle);

    wiped_sensitive secret;
    TPMT_SENSITIVE &sensitive = secret.sensitive.sensitiveArea;
    sensitive.sensitiveType = TPM2_ALG_RSA;
    if (!put(sensitive.sensitive.rsa, p.get(), (bits + 15) / 16))
      throw failure{"the key's prime does not fit the TPM's structure"};

    // The object's name: its name algorithm and the digest of its public area.
    unsigned char area_bytes[sizeof(TPMT_PUBLIC)];
    size_t area_length = 0;
    check(lib_.Tss2_MU_TPMT_PUBLIC_Marshal(&area, area_bytes, sizeof area_bytes, &area_length),
          "encoding the public area");
    unsigned char name[2 + 32] = {TPM2_ALG_SHA256 >> 8, TPM2_ALG_SHA256 & 0xff};
    if (EVP_Digest(area_bytes, area_length, name + 2, nullptr, EVP_sha256(), nullptr) != 1)
      throw failure{"hashing the public area failed"};

    // The inner wrapper: the TPM2B_SENSITIVE behind its integrity,
    // H(sensitive || name) as a TPM2B, all encrypted in AES-128-CFB under
    // a fresh key with a zero IV, as TPM2_Import decrypts it.
    size_t sensitive_length = 0;
    unsigned char *plain = secret.marshalled + 2 + 32;
    check(lib_.Tss2_MU_TPM2B_SENSITIVE_Marshal(&secret.sensitive, plain,
                                               sizeof secret.marshalled - 34, &sensitive_length),
          "encoding the private part");
    secret.marshalled[0] = 0;
    secret.marshalled[1] = 32;
    Owned<EVP_MD_CTX> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), plain, sensitive_length) != 1 ||
        EVP_DigestUpdate(digest.get(), name, sizeof name) != 1 ||
        EVP_DigestFinal_ex(digest.get(), secret.marshalled + 2, nullptr) != 1)
      throw failure{"the inner integrity cannot be computed"};
    const size_t wrapped_length = 2 + 32 + sensitive_length;
    TPM2B_PRIVATE duplicate{};
    if (wrapped_length > sizeof duplicate.buffer)
      throw failure{"the private part does not fit the TPM's structure"};
    secret.inner_key.size = 16;
    if (RAND_priv_bytes(secret.inner_key.buffer, 16) != 1)
      throw failure{"no random bytes for the inner wrapper's key"};
    static const unsigned char zero_iv[16] = {};
    Owned<EVP_CIPHER_CTX> cipher(EVP_CIPHER_CTX_new());
    int out = 0, last = 0;
    if (!cipher ||
        EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cfb128(), nullptr, secret.inner_key.buffer,
                           zero_iv) != 1 ||
        EVP_EncryptUpdate(cipher.get(), duplicate.buffer, &out, secret.marshalled,
                          static_cast<int>(wrapped_length)) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), duplicate.buffer + out, &last) != 1)
      throw failure{"the inner wrapper's encryption failed"};
    duplicate.size = static_cast<UINT16>(out + last);

    // The inner wrapper's key is the command's first parameter: it goes to
    // the TPM encrypted in a session salted to the parent, which only the
    // TPM can open. No outer wrapper: the session keeps the key from the
    // bus, and the TPM wraps the result under its own seed.
    const TPMT_SYM_DEF session_cipher{TPM2_ALG_AES, {.aes = 128}, {.aes = TPM2_ALG_CFB}};
    ESYS_TR session = ESYS_TR_NONE;
    check(lib_.Esys_StartAuthSession(tpm_.esys, parent_object, ESYS_TR_NONE, ESYS_TR_NONE,
                                     ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_HMAC,
                                     &session_cipher, TPM2_ALG_SHA256, &session),
          "starting a session salted to the storage key");
    tpm_.transient.push_back(session);
    check(lib_.Esys_TRSess_SetAttributes(tpm_.esys, session,
                                         TPMA_SESSION_DECRYPT | TPMA_SESSION_CONTINUESESSION, 0xff),
          "asking for parameter encryption");
    const TPM2B_ENCRYPTED_SECRET no_seed{};
    const TPMT_SYM_DEF_OBJECT inner{TPM2_ALG_AES, {.aes = 128}, {.aes = TPM2_ALG_CFB}};
    esys_owned<TPM2B_PRIVATE> imported(lib_);
    check(lib_.Esys_Import(tpm_.esys, parent_object, session, ESYS_TR_NONE, ESYS_TR_NONE,
                           &secret.inner_key, &pub, &duplicate, &no_seed, &inner, &imported.p),
          "importing the key");

    // Loaded back, the TPM's public key must be the certificate's.
    ESYS_TR loaded = ESYS_TR_NONE;
    check(lib_.Esys_Load(tpm_.esys, parent_object, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         imported.p, &pub, &loaded),
          "loading the imported key");
    tpm_.transient.push_back(loaded);
    esys_owned<TPM2B_PUBLIC> read(lib_);
    check(lib_.Esys_ReadPublic(tpm_.esys, loaded, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &read.p,
                               nullptr, nullptr),
          "reading the imported key");
    const TPM2B_PUBLIC_KEY_RSA &tpm_modulus = read.p->publicArea.unique.rsa;
    if (!matches(tpm_modulus, n.get()) || read.p->publicArea.parameters.rsaDetail.exponent != 0)
      throw failure{"the TPM's public key is not the key's"};
    if (certificate != nullptr) {
      EVP_PKEY *certified = X509_get0_pubkey(certificate);
      BIGNUM *certified_n = nullptr;
      if (certified == nullptr ||
          !EVP_PKEY_get_bn_param(certified, OSSL_PKEY_PARAM_RSA_N, &certified_n))
        throw failure{"the certificate's public key cannot be read"};
      const Owned<BIGNUM> kept(certified_n);
      if (!matches(tpm_modulus, certified_n))
        throw failure{"the TPM's public key is not the certificate's"};
    }

    unsigned char pub_bytes[sizeof(TPM2B_PUBLIC)], priv_bytes[sizeof(TPM2B_PRIVATE)];
    size_t pub_length = 0, priv_length = 0;
    check(lib_.Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, pub_bytes, sizeof pub_bytes, &pub_length),
          "encoding the key file's public part");
    check(
        lib_.Tss2_MU_TPM2B_PRIVATE_Marshal(imported.p, priv_bytes, sizeof priv_bytes, &priv_length),
        "encoding the key file's private part");
    std::string pem = key_file(handle, {reinterpret_cast<const char *>(pub_bytes), pub_length},
                               {reinterpret_cast<const char *>(priv_bytes), priv_length});
    if (pem.empty()) throw failure{"encoding the key file failed"};
    return pem;
  }

 private:
  static bool matches(const TPM2B_PUBLIC_KEY_RSA &modulus, const BIGNUM *number) {
    unsigned char bytes[sizeof modulus.buffer];
    return BN_num_bytes(number) == modulus.size &&
           BN_bn2binpad(number, bytes, modulus.size) == modulus.size &&
           std::memcmp(bytes, modulus.buffer, modulus.size) == 0;
  }

  const tss2 &lib_;
  connection &tpm_;
};

}  // namespace

bool tpm2_wrap_key(EVP_PKEY *key, const X509 *certificate, std::string &pem) {
  // The TSS2 libraries report their errors on standard error, which the
  // tool keeps silent; the causes go to the system log instead.
  setenv("TSS2_LOG", "all+none", 1);
  const char *tcti_name = std::getenv("QUORVEL_TPM_TCTI");
  if (tcti_name == nullptr || *tcti_name == '\0') tcti_name = "device:/dev/tpmrm0";
  const char *parent_name = std::getenv("QUORVEL_TPM_PARENT");
  if (parent_name == nullptr || *parent_name == '\0') parent_name = "0x81000001";
  const tss2 lib;
  if (!lib.missing.empty()) {
    log_failure("key store",
                "the TSS2 libraries do not load (%s: %s); install libtss2-esys, -mu, -rc and "
                "-tctildr: nothing written",
                lib.missing.c_str(), "not found");
    return false;
  }
  connection tpm(lib);
  try {
    importer run(lib, tpm);
    run.check(lib.Tss2_TctiLdr_Initialize(tcti_name, &tpm.tcti),
              ("opening the TPM through the TCTI \"" + std::string(tcti_name).substr(0, 64) + "\"")
                  .c_str());
    run.check(lib.Esys_Initialize(&tpm.esys, tpm.tcti, nullptr), "starting the TPM's session");
    pem = run.import(key, certificate, parent_name);
    return true;
  } catch (const failure &f) {
    log_failure("key store", "%s: nothing written", f.cause.c_str());
    return false;
  }
}

#endif
