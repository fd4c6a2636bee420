// SPDX-License-Identifier: Apache-2.0
// Keys, certificates and containers made at test time, and a runner for the
// built binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "openssl_ptr.hpp"

namespace fixtures {

using bytes = std::vector<unsigned char>;

// Keys are made once per process: generation dominates the suite's time,
// above all under emulation.
EVP_PKEY *rsa_key(int which = 0);
EVP_PKEY *ec_key();

struct certificate_spec {
  // Name entries as (field, value); a field starting with '+' joins the
  // previous entry into one multi-valued RDN.
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "device"}};
  std::vector<std::pair<std::string, std::string>> issuer{{"CN", "Test CA"}};
  int time_type = V_ASN1_UTCTIME;  // V_ASN1_GENERALIZEDTIME for the other form
  std::string not_before = "200101000000Z";
  std::string not_after = "300101000000Z";
  EVP_PKEY *key = nullptr;  // the certified key; rsa_key() when null
  long serial = 1;
};
Owned<X509> make_certificate(const certificate_spec &wanted);
Owned<X509_NAME> make_name(const std::vector<std::pair<std::string, std::string>> &entries);

// A PBMAC1 integrity check (RFC 9579), which OpenSSL 3.0 cannot write.
struct pbmac1_parameters {
  int prf = NID_hmacWithSHA256;   // PBKDF2's PRF
  int hmac = NID_hmacWithSHA256;  // the message authentication scheme
  int iterations = 2048;
  int key_length = 32;  // 0: the field is left out
  int salt_length = 16;
  int digest_change = 0;  // octets cut off (negative) or appended to the MAC
};

// How a container is protected; every choice is explicit, so that fixtures
// do not move with library defaults.
struct protection {
  int key_pbe;   // a PKCS#12 PBE NID, or a cipher NID for PBES2
  int cert_pbe;  // the same, or -1 for certificates in the clear
  int prf = NID_hmacWithSHA256;
  int iterations = 2048;
  const EVP_MD *(*mac)() = EVP_sha256;  // null for no MAC
  int mac_iterations = 2048;
  bool empty_salts = false;  // key and certificate encryption with zero-length salts
  const pbmac1_parameters *pbmac1 = nullptr;  // in place of the classic MAC
  uint64_t scrypt_n = 0;                      // PBES2 with scrypt (N, r = 8, p = 1) for the key
};
extern const protection modern;  // OpenSSL 3's defaults: PBES2, AES-256, SHA-256
extern const protection legacy;  // OpenSSL 1.1's: 3DES key, RC2-40 certificates, SHA-1

struct container_spec {
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  std::vector<X509 *> ca;
  std::string password = "secret";
  protection algorithms = modern;
  bool null_password = false;  // no password at all, which PKCS#12 tells from ""
  // Further key bags after the first, under their own password.
  std::vector<EVP_PKEY *> more_keys = {};
  std::string more_keys_password = "secret";
  bool plain_keys = false;  // unencrypted key bags
  bool nest_keys = false;   // the key bags inside a SafeContents bag
};
bytes make_container(const container_spec &wanted);

// |container|'s safes under a MAC made anew with |password| as |p| says:
// PBMAC1 (p.pbmac1), the classic MAC (p.mac at p.mac_iterations), or none.
bytes with_mac(const bytes &container, const std::string &password, const protection &p);

// A container's structure decoded, for a test that changes one field, and
// encoded again.
Owned<PKCS12> decode(const bytes &container);
bytes encode(PKCS12 *p12);

// Rewrites the iteration count of the password-based encryption |alg|
// without deriving anything: a PKCS#12 PBE's, PBKDF2's, or for scrypt the
// parallelization p.
void set_count(X509_ALGOR *alg, long count);

// Rewrites the PBKDF2 iteration count of |p12|'s PBMAC1, the MAC not
// redone; with_pbmac1_count does it to a container's bytes.
void set_pbmac1_count(PKCS12 *p12, long count);
bytes with_pbmac1_count(const bytes &container, long count);

// An algorithm's parameters as the ASN.1 type |item| describes.
template <typename T>
Owned<T> unpack(const ASN1_ITEM *item, const ASN1_TYPE *parameter) {
  return Owned<T>(static_cast<T *>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

// Whether |container|'s PBMAC1 verifies under |password|, computed from
// RFC 9579's definition: PBKDF2 over the password's UTF-8 bytes with the
// parameters' salt, count, PRF and key length (the PRF's output length when
// absent), then the HMAC over the authSafe's content.
bool pbmac1_matches(const bytes &container, const std::string &password);

std::string pem(X509 *certificate);
// PKCS#1 PEM then DER, as the key file holds it; an RSA-PSS key as the RSA
// key with its numbers.
std::string pem_rsa_key(EVP_PKEY *key);
Owned<EVP_PKEY> read_key(const std::filesystem::path &path);  // a PEM private key

bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const bytes &content);

// A directory of its own for one test, removed with it.
struct scratch {
  scratch();
  ~scratch();
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  std::filesystem::path path;
  std::filesystem::path operator/(const std::string &name) const { return path / name; }
};

// Where the tool's standard output goes: a pipe the test reads, or one that
// cannot take it.
enum class stdout_to { pipe, full_device, closed_pipe };

struct result {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs quorvel with |args|; |prefix| goes before it (for instance a
// command that changes the user). QUORVEL_WRAPPER in the environment, a
// command such as valgrind's, goes right before the binary.
result run(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {},
           stdout_to out = stdout_to::pipe);

// The prefix that runs the tool as uid and gid 65534 with no groups when
// the tests run as root, and none otherwise. Such a run uses a copy of the
// tool that every user can reach: the build tree may be private.
std::vector<std::string> unprivileged();

// The same in two steps, for a test that looks at the running process.
struct process {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};
process start(const std::vector<std::string> &args, const std::vector<std::string> &prefix = {},
              stdout_to out = stdout_to::pipe);
result finish(const process &p);

// A run and the processor time it took, user and system: a loaded machine
// stretches the wall clock, not this.
struct timed_result {
  result r;
  std::chrono::nanoseconds cpu{};
};
timed_result run_timed(const std::vector<std::string> &args,
                       const std::vector<std::string> &prefix = {});

// The prefix that kills the tool once it has used |most| processor time
// (rounded up to whole seconds): a run that would derive for hours fails
// its case in seconds instead.
std::vector<std::string> cpu_limited(std::chrono::nanoseconds most);

// A run under strace with |options| (a trace set, injections), and each
// call it made, one line each as strace writes them.
struct traced_run {
  result r;
  std::vector<std::string> calls;
};
traced_run run_traced(const std::vector<std::string> &args, std::vector<std::string> options);

// Whether quorvel runs inside another program: qemu-arm for the device
// build, or QUORVEL_WRAPPER.
bool wrapped();

// Why the tool cannot be traced with strace here, or null when it can.
const char *strace_unusable();

// strace, with |arguments| after it, as the prefix before the tool;
// LeakSanitizer cannot run under ptrace, so the sanitizer build runs
// without it there.
std::vector<std::string> under_strace(std::vector<std::string> arguments);

// A test that must act while the tool is at some point waits until that
// point is observable, however long a loaded machine takes to get there.

// Watches |path| from now on for being opened to read or write: a lookup,
// or an O_PATH descriptor, is no open. The kernel reports it (inotify),
// whatever user the tool runs as and inside whatever emulator.
class open_watch {
 public:
  explicit open_watch(const std::filesystem::path &path);
  ~open_watch();
  open_watch(const open_watch &) = delete;
  open_watch &operator=(const open_watch &) = delete;
  // Waits until the file is opened; false when |p| ended first.
  bool wait(const process &p) const;

 private:
  int fd_ = -1;
};

// strace's options that trace what |traced| names (-e trace=..., -P PATH)
// into |trace| and stop the tool with SIGSTOP as soon as its |when|th traced
// call of |syscall| has returned.
std::vector<std::string> stop_after_call(std::vector<std::string> traced,
                                         const std::string &syscall, int when,
                                         const std::filesystem::path &trace);

// Waits until a run started with stop_after_call is stopped there and
// returns the tool's pid, or -1 when the run ended first. The run goes on
// once the test sends that pid SIGCONT.
pid_t wait_until_stopped(const process &p, const std::filesystem::path &trace);

// Runs |command| with /bin/sh; returns its exit status.
int shell(const std::string &command);

// Writes key and certificate as PEM files for OpenSSL's command-line tool.
void write_pem(const std::filesystem::path &path, EVP_PKEY *key);
void write_pem(const std::filesystem::path &path, X509 *certificate);

// The lines of a report, each with its newline.
std::string lines(const std::vector<std::string> &each);

// Loads the providers the fixtures make containers with (the default one,
// and the legacy one or, without it, the tool's own RC2); false when one
// cannot be loaded.
bool providers_ready();

}  // namespace fixtures
