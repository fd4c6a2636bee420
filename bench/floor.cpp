// SPDX-License-Identifier: Apache-2.0
// The least work the job needs: verify the MAC, decrypt every safe and the
// key, encrypt them again under the empty password and compute the new MAC,
// with only the providers the container needs and no configuration; then,
// given a directory, the durable replacement of the files the job writes:
// the container and, in the directory, the key (DER) and each certificate's bag
// (DER), named as the tool names them, over what is
// there. Each file one by one (the default: written, fsync, renamed over
// its name, its directory's fsync), or as a batch (every file written,
// syncfs, every rename, syncfs): the least a durable replacement of a few
// files, or of thousands, needs.
// Usage: quorvel_floor CONTAINER PASSWORD [legacy|modern] [DIRECTORY [batch]]
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct output {
  std::string directory, name, content;
};

bool write_all(int fd, const std::string &content) {
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string temporary_of(const output &o) { return o.directory + "/." + o.name + ".floor"; }
std::string path_of(const output &o) { return o.directory + "/" + o.name; }

bool sync_path(const std::string &path, bool whole_file_system) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && (whole_file_system ? syncfs(fd) : fsync(fd)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool write_temporary(const output &o, bool flush) {
  const int fd = open(temporary_of(o).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, o.content) && (!flush || fsync(fd) == 0);
  if (fd >= 0) ok = close(fd) == 0 && ok;
  return ok;
}

bool replace(const std::vector<output> &outputs, bool batch) {
  if (!batch) {
    for (const output &o : outputs)
      if (!write_temporary(o, true) || rename(temporary_of(o).c_str(), path_of(o).c_str()) != 0 ||
          !sync_path(o.directory, false))
        return false;
    return true;
  }
  for (const output &o : outputs)
    if (!write_temporary(o, false)) return false;
  // The outputs' file system is the container's in the bench.
  if (!sync_path(outputs.front().directory, true)) return false;
  for (const output &o : outputs)
    if (rename(temporary_of(o).c_str(), path_of(o).c_str()) != 0) return false;
  return sync_path(outputs.front().directory, true);
}

// The certificate's bag as DER, about the certificate's size: without
// decoding the certificate, which the floor does not need.
std::string certificate_octets(const PKCS12_SAFEBAG *bag) {
  unsigned char *der = nullptr;
  const int length = i2d_PKCS12_SAFEBAG(bag, &der);
  std::string content = length > 0 ? std::string(reinterpret_cast<char *>(der), static_cast<size_t>(length))
                                    : std::string();
  OPENSSL_free(der);
  return content;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const bool uses_legacy = argc > 3 && std::strcmp(argv[3], "legacy") == 0;
  const char *directory = argc > 4 ? argv[4] : nullptr;
  const bool batch = argc > 5 && std::strcmp(argv[5], "batch") == 0;
  std::vector<output> outputs;
  std::string container = argv[1];
  const size_t slash = container.rfind('/');
  const std::string container_directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : container.substr(0, slash);
  const std::string container_name = container.substr(slash + 1);
  const std::string index = container_name.substr(container_name.rfind('.') + 1);
  int certificates = 0;
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // Never unloaded, as the tool does not unload them.
  static OSSL_PROVIDER *const base = OSSL_PROVIDER_load(nullptr, "default");
  static OSSL_PROVIDER *const legacy = uses_legacy ? OSSL_PROVIDER_load(nullptr, "legacy") : nullptr;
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
      if (directory != nullptr && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
        const std::string suffix =
            certificates < 2 ? "" : "." + std::to_string(certificates - 1);
        outputs.push_back({directory, (certificates == 0 ? "client.crt." : "ca.crt.") + index + suffix,
                           certificate_octets(bag)});
        ++certificates;
      }
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      const X509_SIG *sealed = PKCS12_SAFEBAG_get0_pkcs8(bag);
      const X509_ALGOR *alg = nullptr;
      X509_SIG_get0(sealed, &alg, nullptr);
      PKCS8_PRIV_KEY_INFO *key = PKCS8_decrypt(sealed, password, -1);
      ASN1_OCTET_STRING *again =
          key ? PKCS12_item_i2d_encrypt(const_cast<X509_ALGOR *>(alg),
                                        ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), "", 0, key, 1)
              : nullptr;
      ok = again != nullptr;
      if (ok && directory != nullptr) {
        unsigned char *der = nullptr;
        const int length = i2d_PKCS8_PRIV_KEY_INFO(key, &der);
        ok = length > 0;
        if (ok)
          outputs.insert(outputs.begin(),
                         {directory, "client.key." + index,
                          std::string(reinterpret_cast<char *>(der), static_cast<size_t>(length))});
        OPENSSL_free(der);
      }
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
    ok = PKCS12_set_mac(p12, "", -1, nullptr, 0, static_cast<int>(ASN1_INTEGER_get(iterations)),
                        EVP_get_digestbyobj(oid));
  }
  if (ok && directory != nullptr) {
    // The container with its new MAC and its safes as they were: the same
    // size as the one re-encrypted, whose octets were computed above.
    unsigned char *der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    ok = length > 0;
    if (ok)
      outputs.insert(outputs.begin(),
                     {container_directory, container_name,
                      std::string(reinterpret_cast<char *>(der), static_cast<size_t>(length))});
    OPENSSL_free(der);
    ok = ok && replace(outputs, batch);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  std::puts(ok ? "ok" : "failed");
  return ok ? 0 : 1;
}
