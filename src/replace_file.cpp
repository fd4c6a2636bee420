// SPDX-License-Identifier: Apache-2.0
// Replacing a file whole: the new content goes into a temporary beside it,
// flushed and renamed over it, and a stopping signal removes a named
// temporary first.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorvel.hpp"

namespace {

bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The named temporary of the running replacement, for the signal handler.
struct pending_temporary {
  volatile sig_atomic_t active = 0;
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
pending_temporary pending;

constexpr int stopping_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Holds SIGTERM, SIGINT and SIGHUP for a scope in which a temporary gets or
// loses its name, so that the handler never sees it half done.
struct signals_held {
  sigset_t old;
  signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : stopping_signals) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &old);
  }
  ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

extern "C" void stop_cleanly(int signal) {
  if (pending.active) unlinkat(pending.directory, pending.name, 0);
  // The handler was reset to the default on entry: the signal, delivered
  // once this returns, ends the process as it would have.
  raise(signal);
}

std::string random_suffix() {
  static std::minstd_rand generator(std::random_device{}());
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(6, 'x');
  for (char &c : suffix) c = letters[generator() % (sizeof letters - 1)];
  return suffix;
}

// ".NAME.XXXXXX" beside NAME, cut so that a long name leaves room.
std::string temporary_name(const std::string &name) {
  return "." + name.substr(0, NAME_MAX - 8) + "." + random_suffix();
}

// A file to write the new content into, in |dir|: unnamed where the file
// system allows it, so that a kill leaves nothing behind; else named, mode
// 0600, and known to the signal handler.
struct temporary {
  explicit temporary(int directory) : dir(directory) {}
  temporary(const temporary &) = delete;
  temporary &operator=(const temporary &) = delete;

  int dir;
  int fd = -1;
  std::string name;  // empty while unnamed

  ~temporary() {
    if (fd >= 0) close(fd);
    if (!name.empty()) {
      const signals_held held;
      unlinkat(dir, name.c_str(), 0);
      pending.active = 0;
    }
  }

  // Returns 0, or the errno of the failure.
  int create(const std::string &target) {
    fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return 0;
    // Old kernels say EISDIR, file systems without it EOPNOTSUPP.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    return create_named(target);
  }

  int create_named(const std::string &base) {
    for (int tries = 0; tries < 100; ++tries) {
      const signals_held held;
      std::string candidate = temporary_name(base);
      fd = openat(dir, candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                  0600);
      if (fd >= 0) {
        name = std::move(candidate);
        remember();
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  void remember() {
    pending.directory = dir;
    std::strncpy(pending.name, name.c_str(), sizeof pending.name - 1);
    pending.active = 1;
  }

  // Gives the file its owner and mode. Returns 0 or the errno.
  int set_owner_and_mode(uid_t uid, gid_t gid, mode_t mode, bool change_owner) {
    if (change_owner && fchown(fd, uid, gid) != 0) return EPERM;
    return fchmod(fd, mode) == 0 ? 0 : errno;
  }

  // Flushes the written file to disk, with its owner and mode: some flash
  // file systems (UBIFS) may put a rename on flash before an inode change
  // that was not flushed. An unnamed file gets them first, as nobody can
  // open it; a named one keeps mode 0600 and the caller until it is
  // renamed. Returns 0, or the errno (EIO for a failing flush).
  int flush(uid_t uid, gid_t gid, mode_t mode, bool change_owner) {
    if (name.empty())
      if (const int error = set_owner_and_mode(uid, gid, mode, change_owner); error != 0)
        return error;
    return fsync(fd) == 0 ? 0 : EIO;
  }

  // Gives the unnamed file a name beside |target|, then renames it over
  // |target|; a named one gets its owner and mode, flushed, and is
  // renamed. Returns 0 or the errno.
  int commit(const std::string &target, uid_t uid, gid_t gid, mode_t mode, bool change_owner,
             const struct stat *judged) {
    const signals_held held;
    if (!name.empty()) {
      if (const int error = set_owner_and_mode(uid, gid, mode, change_owner); error != 0)
        return error;
      if (fsync(fd) != 0) return EIO;
    } else {
      std::string candidate = temporary_name(target);
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      // AT_EMPTY_PATH needs a capability (without it: ENOENT); /proc works
      // for everyone.
      if (linkat(fd, "", dir, candidate.c_str(), AT_EMPTY_PATH) != 0 &&
          (errno != ENOENT ||
           linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) != 0))
        return errno;
      name = std::move(candidate);
      remember();
    }
    if (const int error = rename_judged(dir, name.c_str(), target, judged); error != 0)
      return error;
    name.clear();
    pending.active = 0;
    return 0;
  }
};

}  // namespace

replaced replace_file(const place &at, std::string_view content, int new_mode, mode_t keep,
                      const struct stat *expected) {
  if (at.name == "." || at.name == "..") return replaced::refused;
  struct stat holder {
  }, original{};
  if (fstat(at.dir, &holder) != 0) return from_errno(errno);
  const bool exists = fstatat(at.dir, at.name.c_str(), &original, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return from_errno(errno);
  if (at.foreign) return replaced::foreign;
  if (exists) {
    // locate followed every link: one here is new, the name changed under
    // the run, and skipping it silently would leave what was planted.
    if (S_ISLNK(original.st_mode)) return replaced::foreign;
    if (const replaced allowed = may_replace(at, holder, original); allowed != replaced::whole)
      return allowed;
    if (expected != nullptr &&
        (original.st_dev != expected->st_dev || original.st_ino != expected->st_ino))
      return replaced::foreign;
    // The rename needs only the directory's permission; the caller must
    // also be allowed to write the file itself.
    fd_closer probe{
        openat(at.dir, at.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
    if (probe.fd < 0) return from_errno(errno);
  } else if (new_mode < 0 || expected != nullptr) {
    return expected != nullptr ? replaced::foreign : replaced::refused;
  }

  temporary out(at.dir);
  if (const int error = out.create(at.name); error != 0) return from_errno(error);
  if (!write_all(out.fd, content.data(), content.size())) return replaced::failed;
  struct stat created {};
  if (fstat(out.fd, &created) != 0) return replaced::failed;
  const bool change_owner =
      exists && (created.st_uid != original.st_uid || created.st_gid != original.st_gid);
  const mode_t mode = exists ? original.st_mode & keep : new_mode & ~current_umask() & 07777;
  int error = out.flush(original.st_uid, original.st_gid, mode, change_owner);
  if (error == 0)
    error = out.commit(at.name, original.st_uid, original.st_gid, mode, change_owner,
                       exists ? &original : nullptr);
  if (error != 0) return error == EPERM && change_owner ? replaced::foreign : from_errno(error);
  return replaced::whole;
}

bool sync_directory(int dir) {
  fd_closer opened{openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return opened.fd >= 0 && fsync(opened.fd) == 0;
}

void clean_up_on_signals() {
  struct sigaction action {};
  action.sa_handler = stop_cleanly;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : stopping_signals) sigaction(s, &action, nullptr);
}
