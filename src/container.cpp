// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quorvel.hpp"

namespace {

template <typename T>
Owned<T> unpack(const ASN1_ITEM *item, const ASN1_TYPE *parameter) {
  return Owned<T>(static_cast<T *>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

// A fresh salt as long as the old one. Some producers write empty salts;
// those get 8 bytes, what OpenSSL writes.
bool randomize(ASN1_STRING *salt) {
  const int old_length = ASN1_STRING_length(salt);
  std::vector<unsigned char> fresh(static_cast<size_t>(old_length > 0 ? old_length : 8));
  return RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1 &&
         ASN1_STRING_set(salt, fresh.data(), static_cast<int>(fresh.size()));
}

// A new IV for the PBES2 cipher; other cipher parameters (RC2's key bits)
// are read first so that they are written back unchanged.
bool refresh_iv(X509_ALGOR *scheme) {
  const EVP_CIPHER *cipher = EVP_get_cipherbyobj(scheme->algorithm);
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx ||
      !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, 1) ||
      EVP_CIPHER_asn1_to_param(ctx.get(), scheme->parameter) <= 0)
    return false;
  unsigned char iv[EVP_MAX_IV_LENGTH];
  const int length = EVP_CIPHER_CTX_iv_length(ctx.get());
  if (length > 0 && (RAND_bytes(iv, length) != 1 ||
                     !EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, 1)))
    return false;
  return EVP_CIPHER_param_to_asn1(ctx.get(), scheme->parameter) > 0;
}

// A fresh salt for PBKDF2 or scrypt; scrypt's cost parameters stay.
bool refresh_kdf(X509_ALGOR *keyfunc) {
  switch (OBJ_obj2nid(keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
      auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), keyfunc->parameter);
      return kdf && kdf->salt->type == V_ASN1_OCTET_STRING &&
             randomize(kdf->salt->value.octet_string) &&
             ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(), &keyfunc->parameter) !=
                 nullptr;
    }
    case NID_id_scrypt: {
      auto kdf = unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), keyfunc->parameter);
      return kdf && randomize(kdf->salt) &&
             ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf.get(),
                                     &keyfunc->parameter) != nullptr;
    }
    default:
      return false;
  }
}

bool refresh_pbes2(X509_ALGOR *alg) {
  auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
  return pbe2 && refresh_kdf(pbe2->keyfunc) && refresh_iv(pbe2->encryption) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &alg->parameter) != nullptr;
}

// Fresh salt (and IV) for a password-based encryption; the algorithm, PRF,
// iteration count and key length stay exactly as the producer chose them.
bool refresh_salt(X509_ALGOR *alg) {
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) return refresh_pbes2(alg);
  auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
  return pbe && randomize(pbe->salt) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe.get(), &alg->parameter) != nullptr;
}

// The digest of PBKDF2's PRF (absent: hmacWithSHA1); null when OpenSSL
// knows none, which then fails the decryption before it derives.
const EVP_MD *pbkdf2_prf(const X509_ALGOR *prf) {
  if (prf == nullptr) return EVP_sha1();
  int digest = NID_undef;
  if (!EVP_PBE_find(EVP_PBE_TYPE_PRF, OBJ_obj2nid(prf->algorithm), nullptr, &digest, nullptr))
    return nullptr;
  return EVP_get_digestbynid(digest);
}

// What |alg|'s key derivation costs: its iteration count (for PBKDF2 times
// the PRF blocks of the key), or for scrypt N * r * p; unaffordable beyond
// max_iterations or max_scrypt_work.
// Parameters that do not decode cost nothing: the decryption rejects them
// before deriving.
uint64_t derivation_cost(const X509_ALGOR *alg) {
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
    return pbe ? iteration_cost(pbe->iter) : 0;
  }
  auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
  if (!pbe2) return 0;
  switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
      auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
      if (!kdf) return 0;
      uint64_t key_length = 0;
      if (kdf->keylength != nullptr) {
        if (!ASN1_INTEGER_get_uint64(&key_length, kdf->keylength)) return unaffordable;
      } else if (const EVP_CIPHER *cipher = EVP_get_cipherbyobj(pbe2->encryption->algorithm)) {
        key_length = static_cast<uint64_t>(std::max(EVP_CIPHER_get_key_length(cipher), 0));
      }
      return pbkdf2_cost(kdf->iter, key_length, pbkdf2_prf(kdf->prf));
    }
    case NID_id_scrypt: {
      auto kdf = unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter);
      uint64_t n = 0, r = 0, p = 0;
      if (!kdf) return 0;
      if (!ASN1_INTEGER_get_uint64(&n, kdf->costParameter) ||
          !ASN1_INTEGER_get_uint64(&r, kdf->blockSize) ||
          !ASN1_INTEGER_get_uint64(&p, kdf->parallelizationParameter))
        return unaffordable;
      // Each factor divides the bound in turn, so that nothing overflows.
      if (n == 0 || r == 0 || p == 0 || n > max_scrypt_work || r > max_scrypt_work / n ||
          p > max_scrypt_work / n / r)
        return unaffordable;
      return n * r * p;
    }
    default:
      return 0;
  }
}

// The encrypted content of an encrypted safe, if it has one.
PKCS7_ENC_CONTENT *sealed_content(PKCS7 *safe) {
  if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted || safe->d.encrypted == nullptr)
    return nullptr;
  PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
  return content != nullptr && content->algorithm != nullptr && content->enc_data != nullptr
             ? content
             : nullptr;
}

const X509_ALGOR *key_algorithm(const PKCS12_SAFEBAG *bag) {
  const X509_ALGOR *alg = nullptr;
  X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
  return alg;
}

// The password that opens what |alg| encrypts: OpenSSL 1.0 keyed the
// PKCS#12 PBEs with its own form of a non-ASCII password, and PBES2 with the
// password's bytes as given.
const char *password_for(const container &c, const X509_ALGOR *alg, const char *password) {
  if (c.openssl10_password.empty() || password == nullptr || alg == nullptr ||
      OBJ_obj2nid(alg->algorithm) == NID_pbes2)
    return password;
  return c.openssl10_password.c_str();
}

PKCS8_PRIV_KEY_INFO *decrypt_key(const PKCS12_SAFEBAG *bag, const char *password, container &c) {
  const X509_ALGOR *alg = key_algorithm(bag);
  return spend(c.budget, derivation_cost(alg))
             ? PKCS8_decrypt(PKCS12_SAFEBAG_get0_pkcs8(bag), password_for(c, alg, password), -1)
             : nullptr;
}

bool encrypt_into(X509_ALGOR *alg, ASN1_OCTET_STRING *data, const ASN1_ITEM *item, void *plain,
                  work_budget &budget) {
  if (!spend(budget, derivation_cost(alg)) || !refresh_salt(alg)) return false;
  Owned<ASN1_OCTET_STRING> sealed(PKCS12_item_i2d_encrypt(alg, item, "", 0, plain, 1));
  return sealed && ASN1_STRING_copy(data, sealed.get());
}

// EVP_PKCS82PKEY, but naming the key type from the key's algorithm: asked
// for no type, OpenSSL 3.0 sets up every decoder of every provider, which
// costs more than a key derivation.
EVP_PKEY *decode_key(const PKCS8_PRIV_KEY_INFO *info) {
  const ASN1_OBJECT *oid = nullptr;
  char type[128];
  if (!PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, info) ||
      OBJ_obj2txt(type, sizeof type, oid, 1) <= 0)
    return nullptr;
  unsigned char *der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  if (length <= 0) return nullptr;
  EVP_PKEY *key = nullptr;
  Owned<OSSL_DECODER_CTX> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "PrivateKeyInfo", type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char *in = der;
  size_t left = static_cast<size_t>(length);
  const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &in, &left);
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  if (decoded) return key;
  EVP_PKEY_free(key);
  return EVP_PKCS82PKEY(info);
}

// What the bags yield, gathered as PKCS12_parse gathers it.
struct found {
  Owned<EVP_PKEY> key;
  Owned<STACK_OF(X509)> certificates{sk_X509_new_null()};
};

bool read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char *password, container &c,
               found &f) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    const ASN1_TYPE *name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
    const ASN1_TYPE *id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if ((name != nullptr && name->type != V_ASN1_BMPSTRING) ||
        (id != nullptr && id->type != V_ASN1_OCTET_STRING))
      return false;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        if (!f.key && !(f.key = Owned<EVP_PKEY>(decode_key(PKCS12_SAFEBAG_get0_p8inf(bag)))))
          return false;
        break;
      case NID_pkcs8ShroudedKeyBag: {
        // Only the first key is opened; a password change decrypts the rest.
        if (f.key) break;
        Owned<PKCS8_PRIV_KEY_INFO> plain(decrypt_key(bag, password, c));
        if (!plain || !(f.key = Owned<EVP_PKEY>(decode_key(plain.get())))) return false;
        c.keys.emplace_back(bag, std::move(plain));
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        Owned<X509> certificate(PKCS12_SAFEBAG_get1_cert(bag));
        if (!certificate || !sk_X509_push(f.certificates.get(), certificate.get())) return false;
        (void)certificate.release();  // the list owns it now
        break;
      }
      case NID_safeContentsBag:
        if (!read_bags(PKCS12_SAFEBAG_get0_safes(bag), password, c, f)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Decrypts every safe of |c| once and fills |set|: the first key, the first
// certificate that matches it, and the other certificates in order.
bool open_with(container &c, const char *password, credential_set &set) {
  c.bags.clear();
  c.keys.clear();
  found f;
  if (!f.certificates) return false;
  for (int i = 0; i < sk_PKCS7_num(c.safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(c.safes.get(), i);
    Owned<STACK_OF(PKCS12_SAFEBAG)> bags;
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (PKCS7_ENC_CONTENT *content = sealed_content(safe)) {
      if (spend(c.budget, derivation_cost(content->algorithm)))
        bags.reset(
            PKCS12_unpack_p7encdata(safe, password_for(c, content->algorithm, password), -1));
    } else if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted) {
      c.bags.emplace_back();  // public-key enveloped safes hold no password
      continue;
    }
    if (!bags || !read_bags(bags.get(), password, c, f)) return false;
    c.bags.push_back(std::move(bags));
  }

  set.private_key = std::move(f.key);
  set.certificate.reset();
  set.ca_list.reset();
  while (X509 *x = sk_X509_shift(f.certificates.get())) {
    Owned<X509> certificate(x);
    if (set.private_key && !set.certificate) {
      ERR_set_mark();
      const bool matches = X509_check_private_key(x, set.private_key.get());
      ERR_pop_to_mark();
      if (matches) {
        set.certificate = std::move(certificate);
        continue;
      }
    }
    if (!set.ca_list) set.ca_list.reset(sk_X509_new_null());
    if (!set.ca_list || !sk_X509_push(set.ca_list.get(), x)) return false;
    (void)certificate.release();  // the list owns it now
  }
  return true;
}

bool reencrypt_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, container &c, const char *password) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        Owned<PKCS8_PRIV_KEY_INFO> decrypted;
        PKCS8_PRIV_KEY_INFO *plain = nullptr;
        for (const auto &[opened, key] : c.keys)
          if (opened == bag) plain = key.get();
        if (plain == nullptr) {
          decrypted.reset(decrypt_key(bag, password, c));
          plain = decrypted.get();
        }
        // The bag keeps its place and attributes; only its content changes.
        auto *sealed = const_cast<X509_SIG *>(PKCS12_SAFEBAG_get0_pkcs8(bag));
        X509_ALGOR *alg = nullptr;
        ASN1_OCTET_STRING *data = nullptr;
        X509_SIG_getm(sealed, &alg, &data);
        if (plain == nullptr ||
            !encrypt_into(alg, data, ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), plain, c.budget))
          return false;
        break;
      }
      case NID_safeContentsBag:
        if (!reencrypt_bags(PKCS12_SAFEBAG_get0_safes(bag), c, password)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Encrypts what opening decrypted again, under the empty password, keeping
// every safe's and bag's algorithm and parameters but the salts and IVs.
// PKCS12_newpass would decrypt everything a second time, and OpenSSL
// 3.0's cannot parse PBES2 parameters nor take a container without a MAC.
bool reencrypt(container &c, const char *password) {
  for (int i = 0; i < sk_PKCS7_num(c.safes.get()); ++i) {
    STACK_OF(PKCS12_SAFEBAG) *bags = c.bags[i].get();
    if (bags == nullptr) continue;
    if (!reencrypt_bags(bags, c, password)) return false;
    PKCS7 *safe = sk_PKCS7_value(c.safes.get(), i);
    if (PKCS7_ENC_CONTENT *content = sealed_content(safe)) {
      if (!encrypt_into(content->algorithm, content->enc_data, ASN1_ITEM_rptr(PKCS12_SAFEBAGS),
                        bags, c.budget))
        return false;
    } else {
      Owned<PKCS7> repacked(PKCS12_pack_p7data(bags));
      if (!repacked) return false;
      PKCS7_free(safe);  // sk_PKCS7_set returns the new entry, not the old
      sk_PKCS7_set(c.safes.get(), i, repacked.release());
    }
  }
  return PKCS12_pack_authsafes(c.p12.get(), c.safes.get());
}

uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t keys_work(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  uint64_t work = 0;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag)
      work = add(work, derivation_cost(key_algorithm(bag)));
    else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag)
      work = add(work, keys_work(PKCS12_SAFEBAG_get0_safes(bag)));
  }
  return work;
}

// What the run derives, as far as the container shows it before anything
// is decrypted: the MAC, every encrypted safe and every key in the clear,
// and all of it again for a password change. Keys inside encrypted safes
// come to light later; each derivation is charged as it runs, so the
// budget holds for them too.
uint64_t visible_work(const container &c, bool changes_password) {
  uint64_t work = mac_cost(c.p12.get());
  for (int i = 0; i < sk_PKCS7_num(c.safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(c.safes.get(), i);
    if (PKCS7_ENC_CONTENT *content = sealed_content(safe)) {
      work = add(work, derivation_cost(content->algorithm));
    } else if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
      Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(safe));
      if (bags) work = add(work, keys_work(bags.get()));
    }
  }
  return changes_password ? add(work, work) : work;
}

bool classic_mac(const PKCS12 *p12) {
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, p12);
  return mac_alg != nullptr && OBJ_obj2nid(mac_alg->algorithm) != NID_pbmac1;
}

// The passwords to open with, in order. Without a MAC the decryption alone
// can tell "" from no password; "" comes first, as this tool writes it.
// A non-ASCII password whose classic MAC does not verify may be one that
// OpenSSL 1.0 encoded its own way (PBMAC1 came long after it).
std::vector<const char *> candidates(container &c, const char *password) {
  if (!PKCS12_mac_present(c.p12.get())) {
    if (*password != '\0') return {password};
    return {"", nullptr};
  }
  std::vector<const char *> found = verify_mac(c.p12.get(), password, c.budget);
  if (!found.empty() || !classic_mac(c.p12.get())) return found;
  // The retry is made only when what is left pays for it and for the rest
  // of the run with the password change, which is the whole visible work
  // again: else the run would stop part way, having derived more.
  c.openssl10_password = openssl10_password(password);
  if (c.openssl10_password.empty() || visible_work(c, true) > c.budget.left ||
      verify_mac(c.p12.get(), c.openssl10_password.c_str(), c.budget).empty()) {
    OPENSSL_cleanse(c.openssl10_password.data(), c.openssl10_password.size());
    c.openssl10_password.clear();
    return {};
  }
  return {password};
}

enum class read_result { read, unopened, too_large };

// Reads the file |c.origin| names whole, up to max_container_size, and
// notes which file it was. Opening does not wait for a FIFO's writer, and a
// device is read without blocking: no file that is not a regular one holds
// the run. A FIFO with a writer is read until the writer closes it.
read_result read_container(container &c, std::vector<unsigned char> &bytes) {
  const fd_closer opened{openat(c.origin.dir, c.origin.name.c_str(),
                                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)};
  const int fd = opened.fd;
  if (fd < 0 || fstat(fd, &c.identity) != 0) return read_result::unopened;
  // The file the walk judged, not one put at its name since.
  if (c.identity.st_dev != c.origin.device || c.identity.st_ino != c.origin.inode)
    return read_result::unopened;
  if (S_ISREG(c.identity.st_mode) && c.identity.st_size > max_container_size)
    return read_result::too_large;
  if (S_ISFIFO(c.identity.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Room for the whole file and one byte more, which shows a file that grew
  // past the bound; what size is not known grows as it comes.
  const size_t most = static_cast<size_t>(max_container_size) + 1;
  bytes.resize(S_ISREG(c.identity.st_mode) ? static_cast<size_t>(c.identity.st_size) + 1 : 65536);
  size_t got = 0;
  while (got < most) {
    if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, most));
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error leaves what came before it, which does not decode.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(max_container_size)) return read_result::too_large;
  bytes.resize(got);
  return read_result::read;
}

// OpenSSL's first queued error, for the system log: what went wrong first,
// and in what (an algorithm's name, a file).
std::string openssl_error() {
  const char *data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_peek_error_all(nullptr, nullptr, nullptr, &data, &flags);
  if (code == 0) return "OpenSSL gave no reason";
  const char *reason = ERR_reason_error_string(code);
  std::string text = std::string("OpenSSL says ") +
                     (reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code)));
  if (data != nullptr && (flags & ERR_TXT_STRING) && *data != '\0')
    text += std::string(" (") + data + ")";
  return text;
}

}  // namespace

std::unique_ptr<container> load_container(const char *path, const char *password,
                                          credential_set &set) {
  auto c = std::make_unique<container>();
  std::vector<unsigned char> bytes;
  // The path is resolved once: the file read is the file replaced.
  errno = 0;  // a walk refused without a system call's error leaves none
  const replaced where = locate(AT_FDCWD, path, c->origin);
  const read_result read =
      where == replaced::whole ? read_container(*c, bytes) : read_result::unopened;
  switch (read) {
    case read_result::unopened:
      log_failure("loading", "the container does not open for reading: %s",
                  where == replaced::foreign
                      ? "a link on the way that another user may not lead root through"
                  : errno != 0 ? std::strerror(errno)
                               : "a file on the way where a directory should be, or more than "
                                 "40 links");
      std::printf("Unable to file\n");
      return nullptr;
    case read_result::too_large:
      log_failure("loading", "the container has more than %ld bytes, %ld allowed",
                  max_container_size, max_container_size);
      std::printf("Cannot parse PKCS 12\n");
      return nullptr;
    case read_result::read:
      break;
  }
  const unsigned char *in = bytes.data();
  c->p12.reset(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size())));
  if (!c->p12) {
    log_failure("loading", "the %zu bytes read are no DER-encoded PKCS#12 container: %s",
                bytes.size(), openssl_error().c_str());
    std::printf("No PKCS 12\n");
    return nullptr;
  }
  set.ca_list.reset();
  c->safes.reset(PKCS12_unpack_authsafes(c->p12.get()));
  // What the run will derive is added up before anything is: a container
  // that asks for more is refused at once, not after hours.
  const uint64_t work = c->safes ? visible_work(*c, *password != '\0') : 0;
  std::string cause =
      !c->safes ? "its contents (the authenticated safe) do not decode"
      : work == unaffordable
          ? "a key derivation asks for more than " + std::to_string(max_iterations) +
                " iterations (scrypt: N*r*p above " + std::to_string(max_scrypt_work) + ")"
          : std::to_string(work) + " derivation blocks asked" +
                (*password != '\0' ? " (the password change counts twice), " : ", ") +
                std::to_string(max_run_work) + " allowed";
  if (c->safes && work <= max_run_work) {
    const std::vector<const char *> given = candidates(*c, password);
    for (const char *candidate : given)
      if (open_with(*c, candidate, set)) return c;
    cause = !given.empty() ? "the contents do not open under the password: " + openssl_error()
            : *password != '\0'
                ? "the MAC does not verify under the password given, nor under the empty one"
                : "the MAC does not verify under the empty password: the container needs one";
    if (cause.find("unsupported") != std::string::npos &&
        !OSSL_PROVIDER_available(nullptr, "legacy"))
      cause += ": OpenSSL's legacy module (legacy.so) is missing";
    // A container already under the empty password (a run cut off after
    // its rewrite, say) opens as one without a password: it is open to
    // anyone who can read it, so nothing is revealed. Not when the MAC
    // verified under the password: then the empty one cannot.
    if (*password != '\0' && (given.empty() || !PKCS12_mac_present(c->p12.get()))) {
      for (const char *candidate : candidates(*c, ""))
        if (open_with(*c, candidate, set)) {
          c->without_password = true;
          return c;
        }
    }
  }
  log_failure("loading", "%s", cause.c_str());
  set.private_key.reset();
  set.certificate.reset();
  set.ca_list.reset();
  std::printf("Cannot parse PKCS 12\n");
  return nullptr;
}

bool replace_password(container &c, const char *password) {
  // A run given its password again after a cut that its rewrite survived
  // finds the container under none: nothing to rewrite, but what the cut
  // left beside it (the old container, under the old password, or a
  // temporary) goes, as the rewrite would have removed it.
  if (c.without_password) {
    const replaced left = remove_leftovers(
        c.origin, [&](std::string_view base) { return temporary_stands_for(base, c.origin.name); });
    if (left == replaced::whole) return true;
    log_failure("password change",
                "the container is under the empty password already, but what an earlier run "
                "left beside it could not be removed%s",
                left == replaced::foreign ? " (another user's entry at such a name)" : "");
    std::printf(left == replaced::foreign ? "Can't open new file\n" : "A failure\n");
    return false;
  }
  if (!reencrypt(c, password) || !renew_mac(c.p12.get(), c.budget)) {
    log_failure(
        "password change", "re-encryption under the empty password failed: %s",
        ERR_peek_error() != 0 ? openssl_error().c_str() : "a derivation over the run budget");
    std::printf("Password replacement\n");
    return false;
  }
  unsigned char *der = nullptr;
  const int length = i2d_PKCS12(c.p12.get(), &der);
  Owned<unsigned char> encoded(der);
  if (length <= 0) {
    log_failure("password change", "encoding the new container failed: %s",
                openssl_error().c_str());
    std::printf("A failure\n");
    return false;
  }
  // What power cuts left of earlier rewrites goes first: each is the
  // container under no password. Under no password the container is a key
  // in the clear: others lose their permissions on it. It must still be the
  // file that was read.
  now_at_path after_failure = now_at_path::old_file;
  replaced done = remove_leftovers(
      c.origin, [&](std::string_view base) { return temporary_stands_for(base, c.origin.name); });
  if (done == replaced::whole)
    done = replace_file(
        c.origin, {reinterpret_cast<const char *>(encoded.get()), static_cast<size_t>(length)}, -1,
        07770, &c.identity, &after_failure);
  switch (done) {
    case replaced::whole:
      return true;
    case replaced::refused:
    case replaced::foreign:
      log_failure("password change",
                  "the container may not be rewritten (the caller may not write it or its "
                  "directory, it belongs to another user in a shared directory, or it is no "
                  "longer the file that was read); it is unchanged");
      std::printf("Can't open new file\n");
      return false;
    case replaced::failed:
      break;
  }
  // Where others may rename, the name may have changed under the exchange
  // and its undoing: what stands there is said as it is.
  log_failure("password change", "writing the new container beside it failed: %s; %s",
              std::strerror(errno),
              after_failure == now_at_path::old_file ? "it is unchanged"
              : after_failure == now_at_path::new_file
                  ? "the new container, under the empty password, stands at its name all the "
                    "same (what the exchange took out was changed under the run): run again "
                    "without the password"
                  : "another entry, not the container that was read, now stands at its name "
                    "(it was changed under the run)");
  std::printf("A failure\n");
  return false;
}
