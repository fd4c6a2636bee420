#include <fcntl.h>
#include <libgen.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quorvel.hpp"

namespace {

struct file_closer {
  void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<FILE, file_closer>;

// The key file holds the key in the clear, so it is created readable by
// its owner only; an existing file keeps the mode it has.
File create_private(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "w+");
  if (file == nullptr) close(fd);
  return File(file);
}

void write_certificate(const std::string &path, X509 *certificate) {
  if (File file{std::fopen(path.c_str(), "w+")}) PEM_write_X509(file.get(), certificate);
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
  std::printf("quorvel: Scan for certificate index failed\n");
  return false;
}

bool export_credentials(const credential_set &set, const char *directory, int index) {
  const std::string stem = std::string(directory) + "/";
  const std::string n = std::to_string(index);

  if (set.private_key) {
    if (File file = create_private(stem + "client.key." + n)) {
      Owned<RSA> rsa(EVP_PKEY_get1_RSA(set.private_key.get()));
      if (!rsa) {
        std::printf("Unable to decode RSA key\n");
        return false;
      }
      PEM_write_RSAPrivateKey(file.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
      // For an RSA key these are the bytes i2d_PrivateKey_fp writes, the
      // PKCS#1 structure, without setting up OpenSSL 3's encoders for them.
      i2d_RSAPrivateKey_fp(file.get(), rsa.get());
    }
  }
  if (set.certificate) write_certificate(stem + "client.crt." + n, set.certificate.get());
  if (set.ca_list) {
    for (int i = 0; i < sk_X509_num(set.ca_list.get()); ++i) {
      const std::string name = i == 0 ? "ca.crt." + n : "ca.crt." + n + "." + std::to_string(i);
      write_certificate(stem + name, sk_X509_value(set.ca_list.get(), i));
    }
  }
  return true;
}
