// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <libgen.h>
#include <openssl/core_dispatch.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel.hpp"

namespace {

// The output directory and the files of the run, written as one batch.
struct written_files {
  place out;  // the output directory
  const char *path = "";  // as given, for the system log
  file_batch batch;
};

// Replaces the file |name| in the output directory at once, found through
// it (and left in |at|); with no output directory, there is no such place.
replaced replace_output(const written_files &files, const std::string &name,
                        std::string_view content, int mode, place &at) {
  if (files.out.dir < 0) return replaced::refused;
  const replaced found = locate(files.out.dir, name, at);
  return found == replaced::whole ? replace_file(at, content, mode, 07777) : found;
}

// Writes one output file whole into the batch. A file that cannot be
// created is skipped silently, as callers expect; one that cannot be
// written whole, or that a shared directory forbids, fails the run, with
// "A failure" printed.
bool write_output(written_files &files, const std::string &name, std::string_view content,
                  int mode) {
  if (files.out.dir < 0) return true;
  place at;
  replaced written = locate(files.out.dir, name, at);
  if (written == replaced::whole) written = files.batch.add(at, content, mode, 07777);
  switch (written) {
    case replaced::whole:
    case replaced::refused:
      return true;
    case replaced::foreign:
      log_failure("export",
                  "another user's entry at %s/%s, or a link or directory of theirs on the way, or "
                  "an owner that cannot be kept: not written",
                  files.path, name.c_str());
      break;
    case replaced::failed:
      log_failure("export", "%s writing %s/%s", std::strerror(errno), files.path, name.c_str());
      break;
  }
  std::printf("A failure\n");
  return false;
}

// The number K of a name "ca.crt.N.K" of index |n|, as the run writes it
// (no sign, no leading zero, K from 1), or -1; 0 for "ca.crt.N".
int ca_number(std::string_view name, const std::string &n) {
  const std::string first = "ca.crt." + n;
  if (name == first) return 0;
  if (!name.starts_with(first + ".")) return -1;
  const std::string_view k = name.substr(first.size() + 1);
  if (k.empty() || k.size() > 9 || k[0] == '0') return -1;
  int value = 0;
  for (const char c : k) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Whether |name| is a file the run writes, index |n|, the container holding
// |count| CA certificates.
bool output_name(std::string_view name, const std::string &n, int count) {
  if (name == "client.key." + n || name == "client.crt." + n) return true;
  const int k = ca_number(name, n);
  return k >= 0 && k < count;
}

// Whether |name| is a CA certificate file of index |n| that the run did not
// write, the container holding |count|: "ca.crt.N" without any, or
// "ca.crt.N.K" for K from |count| on, K as the run writes it.
bool stale_ca_file(std::string_view name, const std::string &n, int count) {
  return ca_number(name, n) >= count;
}

// Puts every file of the batch in place: the flush of what was written,
// the renames, the flush of the renames and the removal of the old files
// they replaced, then in the output directory the removal of what earlier
// runs left (their temporaries for these names, CA files of this index
// beyond this run's), and one flush of the removals. It prints "A
// failure" when any of it fails or another user's entry was left.
bool put_in_place(written_files &files, const std::string &n, int ca_count) {
  if (files.batch.empty()) return true;
  const char *step = "putting the files in place";
  bool done = files.batch.commit() == replaced::whole;
  // The renames done are put on the storage even after a failure: they
  // stay.
  if (const int error = errno; files.batch.settle() != replaced::whole) {
    if (done) step = "flushing the files written";
    done = false;
  } else {
    errno = error;
  }
  if (done) {
    step = "removing an earlier run's temporary or CA file (another user's entry is left)";
    done = remove_leftovers(
               files.out, [&](std::string_view base) { return output_name(base, n, ca_count); },
               [&](std::string_view name) { return stale_ca_file(name, n, ca_count); }) ==
           replaced::whole;
  }
  if (const int error = errno; files.batch.flush() != replaced::whole) {
    if (done) step = "flushing the removals";
    done = false;
  } else {
    errno = error;
  }
  if (!done) {
    log_failure("export", "%s in %s failed: %s", step, files.path, std::strerror(errno));
    std::printf("A failure\n");
  }
  return done;
}

std::string_view contents(BIO *bio) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return {data, length > 0 ? static_cast<size_t>(length) : 0};
}

// The key file holds the key in the clear: created readable by its owner
// only, and encoded in memory that is wiped when freed.
constexpr int key_mode = 0600;
constexpr int certificate_mode = 0666;

// An RSA-PSS key's numbers as an RSA key: PKCS#1 has no room for the PSS
// restrictions, and the traditional writer no encoder for an RSA-PSS key
// (OpenSSL's own PKCS#1 encoder for it frees its DER unwiped). The numbers
// alone are taken: an RSA key refuses the restrictions. Without a secure
// heap they lie in ordinary memory, so they are wiped here before they are
// freed.
Owned<EVP_PKEY> as_rsa(EVP_PKEY *key) {
  OSSL_PARAM *numbers = nullptr;
  if (EVP_PKEY_todata(key, OSSL_KEYMGMT_SELECT_KEYPAIR, &numbers) != 1) return nullptr;
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *rsa = nullptr;
  if (context && EVP_PKEY_fromdata_init(context.get()) == 1)
    EVP_PKEY_fromdata(context.get(), &rsa, EVP_PKEY_KEYPAIR, numbers);
  for (OSSL_PARAM *p = numbers; p->key != nullptr; ++p) OPENSSL_cleanse(p->data, p->data_size);
  OSSL_PARAM_free(numbers);
  return Owned<EVP_PKEY>(rsa);
}

// The PKCS#1 form, PEM then DER. The traditional PEM writer encodes a legacy
// copy of the key directly, without OpenSSL 3's encoders, and wipes its
// buffers; the DER half is read back from that PEM into secure memory, so
// that no copy of the key in the clear is freed unwiped.
bool encode_key(BIO *out, EVP_PKEY *key) {
  Owned<EVP_PKEY> converted;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS && !(converted = as_rsa(key))) return false;
  Owned<BIO> traditional(BIO_new(BIO_s_secmem()));
  if (!traditional ||
      !PEM_write_bio_PrivateKey_traditional(traditional.get(), converted ? converted.get() : key,
                                            nullptr, nullptr, 0, nullptr, nullptr))
    return false;
  char *name = nullptr, *header = nullptr;
  unsigned char *der = nullptr;
  long length = 0;
  if (!PEM_read_bio_ex(traditional.get(), &name, &header, &der, &length,
                       PEM_FLAG_SECURE | PEM_FLAG_ONLY_B64))
    return false;
  const bool encoded = PEM_write_bio(out, PEM_STRING_RSA, "", der, length) > 0 &&
                       BIO_write(out, der, static_cast<int>(length)) == length;
  OPENSSL_secure_clear_free(der, static_cast<size_t>(length));
  OPENSSL_secure_free(name);
  OPENSSL_secure_free(header);
  return encoded;
}

bool write_key(written_files &files, const std::string &path, EVP_PKEY *key) {
  Owned<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio || !encode_key(bio.get(), key)) {
    log_failure("export", "encoding the key for %s/%s failed", files.path, path.c_str());
    std::printf("A failure\n");
    return false;
  }
  return write_output(files, path, contents(bio.get()), key_mode);
}

bool write_certificate(written_files &files, const std::string &path, X509 *certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), certificate)) {
    log_failure("export", "encoding the certificate for %s/%s failed", files.path, path.c_str());
    std::printf("A failure\n");
    return false;
  }
  return write_output(files, path, contents(bio.get()), certificate_mode);
}

}  // namespace

bool scan_certificate_index(const char *path, int &index) {
  std::string copy = path;
  const char *base = basename(copy.data());
  static constexpr char prefix[] = "client.p12.";
  if (std::strncmp(base, prefix, sizeof prefix - 1) == 0) {
    // strtol reads what "%d" reads, and says when the number does not fit.
    const char *digits = base + sizeof prefix - 1;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(digits, &end, 10);
    if (end != digits && errno == 0 && value >= INT_MIN && value <= INT_MAX) {
      index = static_cast<int>(value);
      return true;
    }
  }
  log_failure("export", "the base name has no index N after \"client.p12.\": nothing written");
  std::printf("quorvel: Scan for certificate index failed\n");
  return false;
}

bool export_credentials(const credential_set &set, const char *directory, int index) {
  const std::string n = std::to_string(index);
  written_files files;
  files.path = directory;
  // No such directory, or an empty name: every file is skipped. A shared
  // directory's foreign link on the way, or an error of the system, fails
  // the run.
  if (const replaced opened = open_directory(AT_FDCWD, directory, files.out);
      opened == replaced::foreign || opened == replaced::failed) {
    log_failure("export", "the output directory %s: %s", directory,
                opened == replaced::foreign
                    ? "another user's directory, or a link of theirs on the way: nothing written"
                    : std::strerror(errno));
    std::printf("A failure\n");
    return false;
  }

  if (set.private_key) {
    const std::string name = "client.key." + n;
    EVP_PKEY *key = set.private_key.get();
    const int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) {
      // The key file is made, empty, before the key is found unusable; where
      // it cannot be made the key is skipped like any other file.
      place at;
      const replaced empty = replace_output(files, name, {}, key_mode, at);
      if (empty != replaced::refused) {
        log_failure("export", "the key is %s, not RSA: only RSA keys are exported, %s/%s is empty",
                    OBJ_nid2sn(type), directory, name.c_str());
        std::printf("Unable to decode RSA key\n");
        return false;
      }
    } else if (!write_key(files, name, key)) {
      return false;
    }
  }
  if (set.certificate && !write_certificate(files, "client.crt." + n, set.certificate.get()))
    return false;
  const int ca_count = set.ca_list ? sk_X509_num(set.ca_list.get()) : 0;
  for (int i = 0; i < ca_count; ++i) {
    const std::string name = i == 0 ? "ca.crt." + n : "ca.crt." + n + "." + std::to_string(i);
    if (!write_certificate(files, name, sk_X509_value(set.ca_list.get(), i))) return false;
  }
  return put_in_place(files, n, ca_count);
}
