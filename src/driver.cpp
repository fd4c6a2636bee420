// SPDX-License-Identifier: Apache-2.0
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quorvel.hpp"

char inbuf[256];
char common[256];
uint32_t start_time;
uint32_t end_time;

namespace {

// OpenSSL 3 keeps RC2-40, the certificate cipher of OpenSSL 1.1 and older
// Windows exports, in its legacy provider. Both are loaded without keeping
// the fallback: kept, it loads a second default provider at the first
// fetch, and every decoder for a key or certificate is then set up and
// tried twice (half the instructions of a large container). A device
// without the legacy module still opens modern containers, and RC2 ones
// through the tool's own provider. They are loaded once and never unloaded
// here: OpenSSL 3.5.0 to 3.5.7 and 3.6.0 to 3.6.3 free memory
// twice when a provider is unloaded after random bytes were drawn, and
// OpenSSL's own clean-up at exit releases them on every release.
// The handles are kept where the leak checkers look, so that at exit the
// providers are memory still in use, not lost.
[[gnu::used]] OSSL_PROVIDER *providers[2];

// False when the default provider does not load, for want of memory: then
// nothing can be opened.
bool load_providers() {
  if (providers[0] != nullptr) return true;
  providers[0] = OSSL_PROVIDER_try_load(nullptr, "default", 0);
  if (providers[0] == nullptr) return false;
  providers[1] = OSSL_PROVIDER_try_load(nullptr, "legacy", 0);
  // The other ciphers only the module has (DES, RC4, ...) stay unavailable.
  if (providers[1] == nullptr) providers[1] = load_rc2_provider(nullptr);
  return true;
}

// Memory can run out in any initialisation, and none runs after one has
// failed. OpenSSL 3.0's initialisation succeeds without its default
// library context, whose own failure only asking for it shows; a provider
// load would then crash on the context's lock, which was never made.
bool start_openssl() {
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr) == 1 &&
         OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                             nullptr) == 1 &&
         OSSL_LIB_CTX_get0_global_default() != nullptr && load_providers();
}

// After the version: the OpenSSL release the tool runs with, which may be
// newer than the one it was built with, and where RC2 comes from.
void print_libraries() {
  std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
  const char *rc2 = !start_openssl() || providers[1] == nullptr ? "RC2 unavailable"
                    : std::strcmp(OSSL_PROVIDER_get0_name(providers[1]), "legacy") == 0
                        ? "RC2 from OpenSSL's legacy module"
                        : "RC2 from quorvel's own provider (OpenSSL's legacy module did not load)";
  std::printf("%s\n", rc2);
}

// QUORVEL_CHECK: unset, empty or 0 is a real run, 1 a check. Any other
// value is taken as a check too: whoever set it did not mean files to be
// written.
bool take_check_request() {
  const char *value = std::getenv("QUORVEL_CHECK");
  if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return false;
  if (std::strcmp(value, "1") != 0)
    log_warning("check", "QUORVEL_CHECK is neither 0 nor 1: the run is a check");
  return true;
}

// The password arrives in the argument vector, which any user of the device
// can read in the process list while the tool runs. It is moved out of
// there at once, and this copy is wiped when the run ends. A password from
// a descriptor or the environment is moved the same way.
class secret {
 public:
  explicit secret(char *argument)
      : secret(argument, argument != nullptr ? std::strlen(argument) : 0) {}
  // The same for |length| bytes at |text|, from the descriptor or the
  // environment.
  secret(char *text, size_t length)
      : length_(length), text_(std::make_unique<char[]>(length_ + 1)) {
    if (text == nullptr) return;
    std::memcpy(text_.get(), text, length_);
    OPENSSL_cleanse(text, length_);
  }
  ~secret() { OPENSSL_cleanse(text_.get(), length_); }
  secret(const secret &) = delete;
  secret &operator=(const secret &) = delete;
  const char *c_str() const { return text_.get(); }

 private:
  size_t length_;
  std::unique_ptr<char[]> text_;
};

// The process's memory map as PR_SET_MM_MAP takes it: /proc/self/stat's
// fields 26 to 28 and 45 to 51, and the current break. False when the
// file cannot be read.
bool current_mm_map(struct prctl_mm_map &map) {
  char text[2048];
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command's name, field 2, is in parentheses and may hold anything.
  const char *at = std::strrchr(text, ')');
  unsigned long long field[52] = {};
  // Fields 3 on, a space before each; the state, field 3, is a letter.
  for (int i = 3; i < 52 && at != nullptr && (at = std::strchr(at, ' ')) != nullptr; ++i)
    field[i] = std::strtoull(++at, nullptr, 10);
  if (field[51] == 0) return false;
  map.start_code = field[26];
  map.end_code = field[27];
  map.start_stack = field[28];
  map.start_data = field[45];
  map.end_data = field[46];
  map.start_brk = field[47];
  map.brk = static_cast<uint64_t>(syscall(SYS_brk, 0));
  map.arg_start = field[48];
  map.arg_end = field[49];
  map.env_start = field[50];
  map.env_end = field[51];
  map.exe_fd = static_cast<uint32_t>(-1);  // unchanged, as is the auxiliary vector
  return true;
}

// The wiped arguments still show in /proc/PID/cmdline as one zero byte
// each of their characters: the password's length. The argument area is
// cut to end after DIRECTORY: with CAP_SYS_RESOURCE (root's on the device)
// by its end alone; without it by the whole map, each field as it is,
// which every user may set where the kernel has checkpoint/restore
// (Debian's has). Where both are refused the zero bytes stay.
void hide_wiped_arguments(int argc, char **argv) {
  if (argc < 4) return;
  const auto end = reinterpret_cast<uintptr_t>(argv[2] + std::strlen(argv[2]) + 1);
  if (prctl(PR_SET_MM, PR_SET_MM_ARG_END, end, 0, 0) == 0) return;
  struct prctl_mm_map map {};
  if (!current_mm_map(map)) return;
  map.arg_end = end;
  prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0);
}

}  // namespace

// ERR_remove_state has done nothing since OpenSSL 1.1.0 and is gone from
// 4.0, so only the configuration modules are unloaded.
void cleanup() { CONF_modules_unload(1); }

void result_on_error() {
  std::printf("0\n");
  cleanup();
}

namespace {

// Where the run is, for the message of a failure that no stage reported.
enum class stage { loading, replacing, reporting };
stage reached = stage::loading;

const char *message_of_the_stage() {
  return reached == stage::loading     ? "Cannot parse PKCS 12"
         : reached == stage::replacing ? "Password replacement"
                                       : "A failure";
}

int pipeline(int argc, char **argv) {
  // Without a third argument the password may come from a descriptor or
  // the environment; the argument wins over both. The environment loses it
  // at once, in every run.
  container_path = argc >= 2 ? argv[1] : nullptr;
  take_log_descriptor();
  check_only = take_check_request();
  char given[max_password_length + 1];
  size_t given_length = 0;
  const intake taken = take_password(argc == 3, given, given_length);
  // One argument asks about the tool itself, or is too few.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quorvel %s\n", QUORVEL_VERSION);
    print_libraries();
    cleanup();
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: quorvel CONTAINER DIRECTORY [PASSWORD]\n");
    std::printf(
        "Without PASSWORD: read from descriptor $QUORVEL_PASSWORD_FD (up to LF or CR LF), or "
        "$QUORVEL_PASSWORD\n");
    std::printf("QUORVEL_LOG_FD=N: each failure's cause also on descriptor N (not 0, 1 or 2)\n");
    std::printf("QUORVEL_CHECK=1: open, verify and report as a real run, and write nothing\n");
    std::printf("Manual page: man 1 quorvel (installed), man -l man/quorvel.1 (source tree)\n");
    cleanup();
    return 0;
  }
  if (argc <= 2) {
    log_failure("arguments", "%d given, CONTAINER and DIRECTORY needed", argc - 1);
    std::printf("Argument count failed\n");
    result_on_error();
    return 1;
  }
  const char *path = argv[1];
  const char *directory = argv[2];
  const secret kept =
      taken == intake::taken ? secret(given, given_length) : secret(argc == 4 ? argv[3] : nullptr);
  const char *password = kept.c_str();
  // A password given in the wrong place is a password all the same.
  for (int i = 3; i < argc; ++i) OPENSSL_cleanse(argv[i], std::strlen(argv[i]));
  hide_wiped_arguments(argc, argv);
  // No usable password is no password to open the container with.
  if (taken == intake::unreadable || taken == intake::too_long) {
    std::printf("Cannot parse PKCS 12\n");
    result_on_error();
    return 1;
  }

  if (!start_openssl()) {
    log_failure("loading", "OpenSSL could not be started: memory ran out");
    std::printf("Cannot parse PKCS 12\n");
    result_on_error();
    return 1;
  }

  // A key store asked for and unknown is refused before anything is read.
  const key_store store = chosen_key_store();
  if (store == key_store::refused) {
    std::printf("A failure\n");
    result_on_error();
    return 1;
  }

  // A legacy module that did not load is no error until a container needs
  // it; the system log names what OpenSSL says went wrong first.
  ERR_clear_error();
  credential_set set;
  std::unique_ptr<container> opened = load_container(path, password, set);
  if (!opened) {
    result_on_error();
    return 1;
  }
  reached = stage::replacing;
  // With the key in the TPM the container keeps its key until the key file
  // is on disk, and is rewritten after the export.
  if (store == key_store::file && password[0] != '\0' && !replace_password(*opened, password)) {
    opened.reset();
    result_on_error();
    return 1;
  }
  if (store == key_store::file) opened.reset();
  reached = stage::reporting;

  if (!select_certificate(set) || !extract_common_name(set)) {
    result_on_error();
    return 1;
  }
  start_time =
      static_cast<uint32_t>(get_time_from_ASN1(X509_getm_notBefore(set.certificate.get())));
  end_time = static_cast<uint32_t>(get_time_from_ASN1(X509_getm_notAfter(set.certificate.get())));
  print_report(set);

  int index = 0;
  if (!scan_certificate_index(path, index)) {
    cleanup();
    return 0;
  }
  if (!export_credentials(set, directory, index, store)) {
    result_on_error();
    return 1;
  }
  if (store == key_store::tpm2) {
    // A container whose key bag an earlier run removed has no key: its
    // key file stays as that run left it.
    reached = stage::replacing;
    const bool rewritten = set.private_key ? remove_keys(*opened, password)
                           : password[0] != '\0' ? replace_password(*opened, password)
                                                  : true;
    opened.reset();
    if (!rewritten) {
      result_on_error();
      return 1;
    }
  }
  cleanup();
  return 0;
}

}  // namespace

void end_on_the_protocol() {
  // The lines printed so far go first, then the ending through write(2):
  // stdio may want memory for a buffer. The status is 1 whether it arrives
  // or not.
  std::fflush(stdout);
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%s\n0\n", message_of_the_stage());
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, static_cast<size_t>(length));
  log_failure("run", "memory ran out (%s)", message_of_the_stage());
  _exit(1);
}

int run(int argc, char **argv) {
  // The process holds the password and the key in the clear: no core file
  // may keep them, and no other process of the same user may attach.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit no_core {};
  setrlimit(RLIMIT_CORE, &no_core);
  clean_up_on_signals();
  // A closed pipe must fail the write, not end the process unreported.
  std::signal(SIGPIPE, SIG_IGN);
  std::clearerr(stdout);
  int status = 1;
  reached = stage::loading;
  try {
    status = pipeline(argc, argv);
  } catch (...) {
    // Memory ran out, or a library threw: the run ends on the protocol like
    // any other failure, with the message of the stage it was in.
    log_failure("run", "memory ran out (%s)", message_of_the_stage());
    std::printf("%s\n0\n", message_of_the_stage());
    cleanup();
    status = 1;
  }
  // The lines are the protocol: a run whose report did not arrive whole has
  // not done its job, whatever else it did.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    log_failure("report", "standard output could not be written: %s", std::strerror(errno));
    return 1;
  }
  return status;
}
