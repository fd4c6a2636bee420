#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "quorvel.hpp"

namespace {

template <typename T>
Owned<T> unpack(const ASN1_ITEM *item, const ASN1_TYPE *parameter) {
  return Owned<T>(static_cast<T *>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

bool randomize(ASN1_STRING *salt) {
  std::vector<unsigned char> fresh(ASN1_STRING_length(salt));
  return !fresh.empty() && RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1 &&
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

bool refresh_pbes2(X509_ALGOR *alg) {
  auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
  if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) return false;
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
  return kdf && kdf->salt->type == V_ASN1_OCTET_STRING &&
         randomize(kdf->salt->value.octet_string) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(),
                                 &pbe2->keyfunc->parameter) != nullptr &&
         refresh_iv(pbe2->encryption) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &alg->parameter) !=
             nullptr;
}

// Fresh salt (and IV) for a password-based encryption; the algorithm, PRF,
// iteration count and key length stay exactly as the producer chose them.
bool refresh_salt(X509_ALGOR *alg) {
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) return refresh_pbes2(alg);
  auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
  return pbe && randomize(pbe->salt) &&
         ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe.get(), &alg->parameter) != nullptr;
}

struct passwords {
  const char *old_password;
  const char *new_password;
};

bool encrypt_into(X509_ALGOR *alg, ASN1_OCTET_STRING *data, const ASN1_ITEM *item, void *plain,
                  const passwords &pw) {
  if (!refresh_salt(alg)) return false;
  Owned<ASN1_OCTET_STRING> sealed(PKCS12_item_i2d_encrypt(alg, item, pw.new_password, 0, plain, 1));
  return sealed && ASN1_STRING_copy(data, sealed.get());
}

// Re-encrypts the shrouded keys among |bags| in place, so that every bag
// keeps its place and its attributes.
bool reencrypt_bags(const STACK_OF(PKCS12_SAFEBAG) *bags, const passwords &pw) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_pkcs8ShroudedKeyBag: {
        auto *sealed = const_cast<X509_SIG *>(PKCS12_SAFEBAG_get0_pkcs8(bag));
        X509_ALGOR *alg = nullptr;
        ASN1_OCTET_STRING *data = nullptr;
        X509_SIG_getm(sealed, &alg, &data);
        Owned<PKCS8_PRIV_KEY_INFO> key(PKCS8_decrypt(sealed, pw.old_password, -1));
        if (!key || !encrypt_into(alg, data, ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), key.get(), pw))
          return false;
        break;
      }
      case NID_safeContentsBag:
        if (!reencrypt_bags(PKCS12_SAFEBAG_get0_safes(bag), pw)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// What PKCS12_newpass does, for the containers that OpenSSL 3.0's version
// cannot handle: PBES2 parameters, and containers without a MAC.
bool reencrypt(PKCS12 *container, const char *old_password) {
  const passwords pw{old_password, ""};

  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(container));
  if (!safes) return false;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data: {
        Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(safe));
        if (!bags || !reencrypt_bags(bags.get(), pw)) return false;
        Owned<PKCS7> repacked(PKCS12_pack_p7data(bags.get()));
        if (!repacked) return false;
        PKCS7_free(safe);  // sk_PKCS7_set returns the new entry, not the old
        sk_PKCS7_set(safes.get(), i, repacked.release());
        break;
      }
      case NID_pkcs7_encrypted: {
        Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7encdata(safe, old_password, -1));
        PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
        if (!bags || !reencrypt_bags(bags.get(), pw) ||
            !encrypt_into(content->algorithm, content->enc_data, ASN1_ITEM_rptr(PKCS12_SAFEBAGS),
                          bags.get(), pw))
          return false;
        break;
      }
      default:  // public-key enveloped safes hold no password
        break;
    }
  }
  return PKCS12_pack_authsafes(container, safes.get());
}

// A new MAC under the empty password, with a fresh salt and the producer's
// digest and iteration count. A container without a MAC stays without.
bool renew_mac(PKCS12 *container) {
  if (!PKCS12_mac_present(container)) return true;
  const ASN1_OCTET_STRING *salt = nullptr;
  const ASN1_INTEGER *iterations = nullptr;
  const X509_ALGOR *digest_alg = nullptr;
  PKCS12_get0_mac(nullptr, &digest_alg, &salt, &iterations, container);
  const ASN1_OBJECT *digest_oid = nullptr;
  X509_ALGOR_get0(&digest_oid, nullptr, nullptr, digest_alg);
  const EVP_MD *digest = EVP_get_digestbyobj(digest_oid);
  const long count = iterations != nullptr ? ASN1_INTEGER_get(iterations) : 1;
  return digest != nullptr && count > 0 && count <= INT_MAX &&
         PKCS12_set_mac(container, "", -1, nullptr, ASN1_STRING_length(salt),
                        static_cast<int>(count), digest);
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

bool write_all(int fd, const unsigned char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file at |path| with |der| so that the path names either the
// old or the new container, whole, at every moment: write beside it, flush
// to disk, rename over it.
bool replace_file(const char *path, const unsigned char *der, size_t length) {
  // A symbolic link stays; the file it names is replaced.
  std::unique_ptr<char, decltype(&std::free)> target(realpath(path, nullptr), &std::free);
  struct stat original {};
  if (!target || stat(target.get(), &original) != 0 || !S_ISREG(original.st_mode)) {
    std::printf("Can't open new file\n");
    return false;
  }
  // The rename needs only the directory's permission; the caller must also
  // be allowed to write the file itself.
  if (fd_closer probe{open(target.get(), O_WRONLY | O_CLOEXEC | O_NOCTTY)}; probe.fd < 0) {
    std::printf("Can't open new file\n");
    return false;
  }

  const std::string name = target.get();
  const size_t slash = name.rfind('/');
  const std::string directory = name.substr(0, slash == 0 ? 1 : slash);
  std::string temporary = name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".XXXXXX";
  fd_closer out{mkostemp(temporary.data(), O_CLOEXEC)};
  if (out.fd < 0) {
    std::printf("Can't open new file\n");
    return false;
  }
  struct stat created {};
  if (fstat(out.fd, &created) != 0 ||
      ((created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
       fchown(out.fd, original.st_uid, original.st_gid) != 0)) {
    unlink(temporary.c_str());
    std::printf("Can't open new file\n");
    return false;
  }
  const bool written = fchmod(out.fd, original.st_mode & 07777) == 0 &&
                       write_all(out.fd, der, length) && fsync(out.fd) == 0;
  const int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0 || !written || rename(temporary.c_str(), target.get()) != 0) {
    unlink(temporary.c_str());
    std::printf("A failure\n");
    return false;
  }
  // The new content is on disk; flushing the directory makes the rename
  // last too. Its failure cannot undo the rename, so it is not reported.
  if (fd_closer dir{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0)
    fsync(dir.fd);
  return true;
}

// OpenSSL 3.0's PKCS12_parse opens a container without a MAC only with no
// password at all, yet producers (OpenSSL's own tool among them) encrypt
// such containers under a password, or under "". A copy that carries a MAC
// under the password lets PKCS12_parse use the password as it is given.
int open_container(PKCS12 *container, const char *password, EVP_PKEY **key,
                   X509 **certificate, STACK_OF(X509) **ca_list) {
  if (PKCS12_mac_present(container))
    return PKCS12_parse(container, password, key, certificate, ca_list);
  if (password[0] == '\0' && PKCS12_parse(container, password, key, certificate, ca_list))
    return 1;
  ERR_clear_error();
  Owned<PKCS12> copy(static_cast<PKCS12 *>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12), container)));
  return copy && PKCS12_set_mac(copy.get(), password, -1, nullptr, 0, 1, EVP_sha256()) &&
         PKCS12_parse(copy.get(), password, key, certificate, ca_list);
}

}  // namespace

Owned<PKCS12> load_container(const char *path, const char *password, credential_set &set) {
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::printf("Unable to file\n");
    return nullptr;
  }
  Owned<PKCS12> container(d2i_PKCS12_fp(file, nullptr));
  std::fclose(file);
  if (!container) {
    std::printf("No PKCS 12\n");
    return nullptr;
  }
  set.ca_list.reset();
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  STACK_OF(X509) *ca_list = nullptr;
  const int opened = open_container(container.get(), password, &key, &certificate, &ca_list);
  set.private_key.reset(key);
  set.certificate.reset(certificate);
  set.ca_list.reset(ca_list);
  if (!opened) {
    std::printf("Cannot parse PKCS 12\n");
    return nullptr;
  }
  return container;
}

bool replace_password(PKCS12 *container, const char *path, const char *password) {
  bool changed = PKCS12_newpass(container, password, "");
  if (!changed) {
    ERR_clear_error();
    changed = reencrypt(container, password);
  }
  // PKCS12_newpass keeps the MAC's salt; renew_mac gives it a fresh one.
  if (!changed || !renew_mac(container)) {
    std::printf("Password replacement\n");
    return false;
  }
  unsigned char *der = nullptr;
  const int length = i2d_PKCS12(container, &der);
  Owned<unsigned char> encoded(der);
  if (length <= 0) {
    std::printf("A failure\n");
    return false;
  }
  return replace_file(path, encoded.get(), static_cast<size_t>(length));
}
