// SPDX-License-Identifier: Apache-2.0
// The stages of a run, in the order the driver calls them, and what they
// share. A stage that fails has already printed its one message line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openssl_ptr.hpp"

// Well above any count real producers use (OpenSSL 2048, Java 10000 and
// formerly 100000, GnuTLS and NSS 600000), and low enough that a hostile
// container cannot hold the device for days: a derivation at this count
// takes seconds here and about a minute on the device. For PBKDF2 it
// bounds the count times the PRF blocks derived (see pbkdf2_cost), for the
// PKCS#12 derivation the count.
constexpr int64_t max_iterations = 10'000'000;
// The same for scrypt's work, N * r * p: a derivation at this bound costs
// about what PBKDF2 at max_iterations does. OpenSSL also caps its memory.
constexpr uint64_t max_scrypt_work = uint64_t{1} << 23;
// What a whole run may derive, in the units of max_iterations: the MAC,
// every safe and key, and for a password change all of it again. Real producers need well under a fifth
// of it (GnuTLS and NSS: 600,000 a derivation, 3.6 million in a password
// change); at the bound a run takes about 9 s here and 2.5 minutes under
// qemu-arm.
constexpr uint64_t max_run_work = 20'000'000;
// Larger files are refused before they are parsed: a keystore of a few
// hundred certificates is a few hundred KB. A run's peak memory is about
// 8 MB and eight times the file's size for a few large certificates, and
// about 26 MB at this bound for thousands of small ones.
constexpr long max_container_size = 1024 * 1024;

// What the container yielded; select_certificate completes it.
struct credential_set {
  Owned<EVP_PKEY> private_key;
  Owned<X509> certificate;
  Owned<STACK_OF(X509)> ca_list;
  int from_ca_list = 0;  // 1 when the first CA certificate stands in
};

// A file descriptor, closed when it goes out of scope.
struct fd_closer {
  int fd;
  explicit fd_closer(int descriptor) : fd(descriptor) {}
  fd_closer(const fd_closer &) = delete;
  fd_closer &operator=(const fd_closer &) = delete;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

// A directory held open and a name in it: where a file is, found once, so
// that a later step acts on the same place even if a path changes meanwhile.
struct place {
  int dir = -1;
  std::string name;
  bool foreign = false;  // under another user's directory: to read, not to write
  dev_t device = 0;      // the entry at |name| the walk judged, when there was
  ino_t inode = 0;       // one: what is opened there must be that one
  place() = default;
  place(place &&other) noexcept;
  place &operator=(place &&other) noexcept;
  ~place();
};

// The key derivations a whole run may still do, in units of one PBKDF2
// iteration; scrypt's N * r * p counts one unit each, which costs about
// the same. Every derivation is charged before it runs.
struct work_budget {
  uint64_t left;
};

// The decoded container and what opening it decrypted, kept so that a
// password change encrypts the same plaintext again instead of decrypting
// everything twice.
struct container {
  work_budget budget{max_run_work};
  Owned<PKCS12> p12;
  Owned<STACK_OF(PKCS7)> safes;
  place origin;             // where the file was read, for its replacement
  struct stat identity {};  // the file that was read
  std::vector<Owned<STACK_OF(PKCS12_SAFEBAG)>> bags;  // per safe; null for enveloped ones
  std::vector<std::pair<const PKCS12_SAFEBAG *, Owned<PKCS8_PRIV_KEY_INFO>>> keys;
  // When the MAC verified only under the form OpenSSL 1.0.2 and older gave
  // a non-ASCII password, that form, for the PKCS#12-PBE bags; else empty.
  // As secret as the password: wiped with the container.
  std::string openssl10_password;
  // The password given did not open it and the empty one did: the run goes
  // on as one without a password.
  bool without_password = false;
  container() = default;
  container(const container &) = delete;
  container &operator=(const container &) = delete;
  ~container() { OPENSSL_cleanse(openssl10_password.data(), openssl10_password.size()); }
};

extern char inbuf[256];   // subject one-line form; always zero-terminated
extern char common[256];  // the common name
extern uint32_t start_time;
extern uint32_t end_time;

// run executes the whole job for main's arguments and returns the exit
// status, 0 or 1. Everything it prints goes to standard output.
int run(int argc, char **argv);

// end_on_the_protocol, the terminate handler, prints the message of the
// stage the run is in and "0" without allocating, and ends the process with
// status 1.
[[noreturn]] void end_on_the_protocol();

// result_on_error prints the line "0" and calls cleanup.
void result_on_error();

// cleanup tears OpenSSL's per-run state down; safe to call at any exit.
void cleanup();

// The name the tool's own RC2 provider is added under.
constexpr const char *rc2_provider_name = "quorvel-rc2";

// load_rc2_provider adds to |context| (null: the default one) and loads the
// tool's own provider of RC2-CBC, RC2-40-CBC and RC2-64-CBC (RFC 2268), for
// an OpenSSL without its legacy module; null when it cannot.
OSSL_PROVIDER *load_rc2_provider(OSSL_LIB_CTX *context);

// load_container reads the PKCS#12 file at |path|, checks its MAC and
// decrypts it with |password|, filling |set|. A non-ASCII password whose
// MAC does not verify is tried in OpenSSL 1.0's form too. When the password
// opens nothing and the empty one opens the container, it comes back
// marked without_password. It returns the container, or
// null after printing "Unable to file", "No PKCS 12" or "Cannot parse PKCS
// 12" (also for a key derivation of more iterations than any producer uses).
std::unique_ptr<container> load_container(const char *path, const char *password,
                                          credential_set &set);

// replace_password re-encrypts |c| under the empty password and replaces
// the file at |path| with it, atomically; |password| opens any further keys.
// It returns true, or false after printing "Password replacement", "Can't
// open new file" or "A failure"; on false the file at |path| is as it was.
// A container that opened without the password is left as it is.
bool replace_password(container &c, const char *password);

// A cost that no budget holds: a derivation beyond the bounds above.
constexpr uint64_t unaffordable = UINT64_MAX;

// iteration_cost returns what a derivation of |count| iterations (absent:
// 1) costs, or unaffordable above max_iterations.
uint64_t iteration_cost(const ASN1_INTEGER *count);

// pbkdf2_cost returns what a PBKDF2 derivation of |count| iterations that
// yields |key_length| octets through |prf| costs: the whole count runs once
// for each block of the PRF's output, so a 64-octet key from SHA-1 costs
// four times its count. Unaffordable above max_iterations, counted so.
uint64_t pbkdf2_cost(const ASN1_INTEGER *count, uint64_t key_length, const EVP_MD *prf);

// spend takes |cost| from |budget| and returns true, or returns false and
// leaves it as it was when it has not that much left.
bool spend(work_budget &budget, uint64_t cost);

// mac_cost returns what checking (or renewing) |p12|'s MAC derives once: 0
// without a MAC, unaffordable beyond the bounds.
uint64_t mac_cost(const PKCS12 *p12);

// openssl10_password returns |password| as OpenSSL 1.0.2 and older keyed
// the classic MAC and the PKCS#12 PBEs with it: each byte one BMPString
// character, given as that character's UTF-8, which OpenSSL then encodes.
// Empty when that is the form OpenSSL uses anyway: for an ASCII password,
// and for one that is not UTF-8, which OpenSSL takes byte by byte itself.
std::string openssl10_password(const char *password);

// verify_mac checks the MAC of |p12|, classic or PBMAC1, under |password|,
// and returns the passwords its contents may be encrypted under: |password|
// itself, or for the empty password "", no password (null) or both, which
// PKCS#12 does not tell apart. It returns none when the MAC does not verify,
// its parameters are unsound, or its derivation exceeds the bound.
// Each derivation is charged to |budget|; none runs that it cannot pay.
std::vector<const char *> verify_mac(PKCS12 *p12, const char *password, work_budget &budget);

// renew_mac gives |p12| a new MAC under the empty password, of the same
// kind and parameters, with a fresh salt; one without a MAC stays without.
// It returns false when that cannot be done.
bool renew_mac(PKCS12 *p12, work_budget &budget);

// How finding or replacing a file ended; on anything but whole the path is
// as it was and no temporary file is left.
enum class replaced {
  whole,    // found; or the path holds the new content, flushed to disk
  refused,  // no such place, not a regular file, or the caller may not write it
  foreign,  // the owner cannot be kept, a shared directory forbids it, or
            // the file is not the one expected
  failed,   // creating, writing, flushing or renaming failed
};

// locate resolves |path| (relative to the directory |from|, or AT_FDCWD)
// to the directory that holds the file and its name there, following
// symbolic links, at most 40. Each component is opened once without being
// followed, and judged and used only through that handle; a path relative
// to AT_FDCWD is walked from the root, through the working directory's
// absolute path. It returns foreign for a link that another user may not
// lead the caller through: in a shared directory (one that others may
// write, sticky or not) one that belongs to neither the caller nor the
// directory's owner; in the directory of a user who is neither root nor
// the caller, that user's link to anything not theirs (every entry the walk
// meets after it, the root directory included, must be theirs). Under
// another user's directory in a shared one, the place is marked foreign.
// The file need not exist, unless the path ends in a link. An empty path is
// no place.
replaced locate(int from, const std::string &path, place &found);

// open_directory is locate for a directory that must exist and that is
// not foreign: |found| holds it, with the name ".", the handle it was
// judged by.
replaced open_directory(int from, const std::string &path, place &found);

// may_replace tells whether |entry|, found at |at| in |directory|, is the
// caller's to replace: whole for such a regular file, refused for another
// kind of entry, and foreign for a foreign place or, in a shared directory,
// for an entry of any kind that is neither the caller's nor the directory
// owner's, or a regular file with more than one link.
replaced may_replace(const place &at, const struct stat &directory, const struct stat &entry);

// rename_judged renames |temporary| over |target|, both in |dir|, only
// while |target| is still the entry |judged| (device, inode, kind, owner),
// or, when |judged| is null, while nothing is there; and only when what
// lands at |target| is |written| (device and inode), the file the run
// wrote, whatever was put at the temporary's name meanwhile. It returns 0,
// or the errno of the failure, ESTALE when an entry is not the one judged
// or written or the temporary is gone; on a failure |target| is as it was
// (where what was swapped in can be moved back) and |temporary|, if there,
// still the new file. On 0 |exchanged| says whether the judged entry now
// stands at |temporary|'s name (an exchange), for the caller to remove once
// the new name is on the storage; without the flags (a plain rename) it
// is gone at once.
int rename_judged(int dir, const char *temporary, const std::string &target,
                  const struct stat *judged, const struct stat &written, bool &exchanged);

// The same, with what stands at |temporary| taken as the file written and
// the judged entry removed at once.
int rename_judged(int dir, const char *temporary, const std::string &target,
                  const struct stat *judged);

// from_errno is refused for the errors that mean no usable place (no such
// file, permission denied, a name refused, a loop of links, a directory
// where a file should be), failed for the storage or the system failing.
replaced from_errno(int error);

// What a path holds after a replacement failed once its rename was tried.
enum class now_at_path {
  old_file,       // what was there (or nothing, as before)
  new_file,       // the file written: the rename landed, its old file gone
  another_entry,  // neither: the name was changed under the run
};

// replace_file replaces the file at |at| with |content| so that the path
// holds the old or the new content, whole, at every moment: written into an
// unnamed file (or, where the file system has none, a named one of mode
// 0600), flushed to disk, given its name and renamed over the old one. An
// existing file keeps its owner and its mode masked by |keep|; in a shared
// directory it must belong to the caller or the directory's owner. A file
// that does not exist is created with |new_mode| less the umask, or, when
// |new_mode| is negative, refused. With |expected|, the file must still be
// that one (device and inode). Once the temporary exists, every failure is
// failed (foreign for an owner that cannot be kept); a failed rename sets
// |after_failure|, when given, to what the path then holds. After the
// rename the file and its directory are flushed once more, so that the
// rename survives a power loss on every file system, vfat included; only
// then is the old file removed and the directory flushed again. A failure
// there cannot undo the rename and still gives whole.
replaced replace_file(const place &at, std::string_view content, int new_mode, mode_t keep,
                      const struct stat *expected = nullptr, now_at_path *after_failure = nullptr);

// sync_directory flushes the directory |dir| to disk; false when it cannot.
bool sync_directory(int dir);

// Up to this many files a batch flushes one by one and keeps each
// unnamed, its descriptor held, until its rename; beyond it, as many
// flushes as file systems. The key, the certificate and a CA chain of any
// usual length fit: 16 files flushed one by one took 10 ms here against
// 6 ms for syncfs when the disk is idle, and 12 ms against 500 ms beside
// a writer of 2 GB, which syncfs waits for.
constexpr size_t few_files = 16;

// Many files replaced together, each as replace_file does. add writes each
// into a temporary with its owner and mode. A batch of up to few_files
// keeps them unnamed and open; commit flushes each (fsync) and puts each
// at its name: a new one linked there, an existing one given its hidden
// name `.NAME.XXXXXX` and exchanged with it. A larger batch names and
// closes each temporary as it is added, and commit flushes each file
// system written to once (syncfs) where that reaches the storage (see
// flushed_whole_by_syncfs in the source), else each file as it is closed
// and then its directory, before the renames. settle, after the renames,
// puts them on the storage (a few files: each file and its directory; a
// large batch: the same flushes as before the renames), and then removes
// the old files the exchanges took out; flush puts that removal (and any
// other in the directories written) on the storage. Until a rename every
// path holds its old file; a power cut between two renames leaves each
// name old or new. Whatever fails, the batch removes every temporary not
// renamed when it ends.
class file_batch {
 public:
  file_batch();
  ~file_batch();
  file_batch(const file_batch &) = delete;
  file_batch &operator=(const file_batch &) = delete;
  // refused (nothing written: a silent skip), or foreign or failed.
  replaced add(const place &at, std::string_view content, int new_mode, mode_t keep);
  replaced commit();  // whole or failed
  replaced settle();  // whole or failed, errno set
  replaced flush();   // whole or failed
  bool empty() const;

 private:
  struct file;
  struct directory {
    int fd;
    dev_t device;
    ino_t inode;
    bool whole_fs_flush;  // syncfs puts its files on the storage
  };
  int directory_for(int dir);
  const directory &directory_of(int fd) const;
  int name_and_close(file &f);
  replaced flush_file_systems();
  replaced flush_directories();
  std::vector<directory> directories_;  // each directory written to, once
  std::vector<std::unique_ptr<file>> files_;
  bool few_ = true;  // no more than few_files so far
};

// remove_leftovers scans the directory of |at| once and removes what
// earlier runs left there: the temporaries (".NAME.XXXXXX") of the names
// NAME that |ours| holds (asked with NAME as the temporary holds it, see
// temporary_stands_for): regular files with one link, the caller's or of
// the owner the file NAME there has; and every entry whose name |stale|
// holds (a regular file, or a link itself, never what it leads to). Only
// what may_replace lets the caller replace is touched. It returns whole;
// foreign when it left another user's entry at such a name in a shared
// directory; failed when a removal or the scan failed.
replaced remove_leftovers(const place &at, const std::function<bool(std::string_view)> &ours,
                          const std::function<bool(std::string_view)> &stale = nullptr);

// temporary_stands_for tells whether a temporary's |base| (the NAME of
// ".NAME.XXXXXX") is that of the file |name|: a long name is cut.
bool temporary_stands_for(std::string_view base, std::string_view name);

// clean_up_on_signals makes SIGTERM, SIGINT and SIGHUP remove a named
// temporary before they end the process, as they would have.
void clean_up_on_signals();

// select_certificate makes sure |set| has a certificate to report on: its
// own, else the first CA certificate (from_ca_list 1). It returns false
// after printing "Another error" when there is neither.
bool select_certificate(credential_set &set);

// extract_common_name copies the first common name of the certificate's
// subject into |common|. It returns false after printing "Cannot find CN"
// or "Cannot find thing after CN".
bool extract_common_name(const credential_set &set);

// get_time_from_ASN1 returns |time| as seconds since 1970-01-01 UTC, or 0
// when the time cannot be read or does not fit time_t.
time_t get_time_from_ASN1(const ASN1_TIME *time);

// print_report prints the seven report lines.
void print_report(const credential_set &set);

// scan_certificate_index reads N from a base name "client.p12.N" into
// |index|. It returns false after printing the scan message when there is
// no N.
bool scan_certificate_index(const char *path, int &index);

// export_credentials writes the key, certificate and CA certificate files
// into |directory| as one batch, and removes there what earlier runs left:
// their temporaries for these names, and CA files of |index| beyond those
// written. Files that do not open are skipped. It returns false after
// printing "Unable to decode RSA key" for a key that is not RSA, or "A
// failure".
bool export_credentials(const credential_set &set, const char *directory, int index);

// The container's path as given, named in each line of the system log;
// null before the arguments are read.
extern const char *container_path;

// log_failure writes one line to the system log, facility LOG_AUTHPRIV,
// identity "quorvel" with the PID: the container's path, |stage| and the
// cause, formatted from |format| as printf does, control bytes escaped.
// Nothing goes to standard output or standard error; without a syslog
// daemon the line is dropped. errno is left as it was. Never give it a
// password, a key or any secret byte.
[[gnu::format(printf, 2, 3)]] void log_failure(const char *stage, const char *format, ...);

// The most bytes a password from QUORVEL_PASSWORD_FD or QUORVEL_PASSWORD
// may have, its newline not counted.
constexpr size_t max_password_length = 1024;

// How take_password ended.
enum class intake {
  none,        // no password outside the command line
  taken,       // |buffer| holds it
  unreadable,  // the descriptor is not one to read it from, or reading failed
  too_long,    // more than max_password_length bytes
};

// take_password wipes QUORVEL_PASSWORD from the environment, its string
// included, whatever |wanted| says. When |wanted| (CONTAINER and DIRECTORY
// only), it reads the password from the descriptor QUORVEL_PASSWORD_FD
// names, up to the first newline or the end, and closes it; else it takes
// QUORVEL_PASSWORD's value. |buffer| (max_password_length + 1 bytes) gets
// the password and |length| its length; the caller wipes it. On unreadable
// or too_long, |buffer| is wiped and the cause is in the system log.
intake take_password(bool wanted, char *buffer, size_t &length);
