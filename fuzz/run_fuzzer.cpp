// SPDX-License-Identifier: Apache-2.0
// The whole run in-process, from the container's bytes: decode, open,
// replace the password, select, common name, times, report and export into
// a scratch directory. The first byte picks the password: bit 0 clear
// gives two arguments, set gives "secret" as the third. A run without a
// password, or with the empty one, must leave the container exactly as it
// was.
//
// Built with QUORVEL_FUZZ_NO_LEGACY, OpenSSL's legacy module cannot be
// loaded, so that RC2 goes through the tool's own provider, and the input
// is a length-prefixed password: its first byte N, then N bytes (up to a
// NUL byte) as the third argument, none when N is 0; the rest is the
// container.
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel.hpp"

namespace {

std::filesystem::path scratch;

std::vector<char> contents(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char pattern[] = "/tmp/quorvel-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  scratch = pattern;
  std::filesystem::create_directory(scratch / "out");
#ifdef QUORVEL_FUZZ_NO_LEGACY
  // An empty module directory, set before the first run loads providers.
  std::filesystem::create_directory(scratch / "no-modules");
  setenv("OPENSSL_MODULES", (scratch / "no-modules").c_str(), 1);
  unsetenv("OPENSSL_CONF");
#endif
  // The report is the tool's; the fuzzer's own messages go to stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  std::atexit([] { std::filesystem::remove_all(scratch); });
  // Each failing run logs its cause at LOG_ERR: millions of them stay out
  // of the machine's system log.
  setlogmask(LOG_MASK(LOG_DEBUG));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
#ifdef QUORVEL_FUZZ_NO_LEGACY
  const size_t given = std::min<size_t>(data[0], size - 1);
  const std::string password(reinterpret_cast<const char *>(data + 1),
                             strnlen(reinterpret_cast<const char *>(data + 1), given));
  const bool with_password = given > 0;
  const size_t skipped = 1 + given;
#else
  const std::string password = "secret";
  const bool with_password = data[0] & 1;
  const size_t skipped = 1;
#endif
  const std::filesystem::path file = scratch / "client.p12.1";
  const std::vector<char> container(data + skipped, data + size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(container.data(), static_cast<std::streamsize>(container.size()));
  }
  std::string words[] = {"quorvel", file.string(), (scratch / "out").string(), password};
  char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
  const int status = run(with_password ? 4 : 3, argv);
  std::fflush(stdout);
  if (status != 0 && status != 1) std::abort();
  // Under no password or the empty one the container is left as it was.
  if ((!with_password || password.empty()) && contents(file) != container) std::abort();
  return 0;
}
