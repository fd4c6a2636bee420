// SPDX-License-Identifier: Apache-2.0
// Replacing a file whole: the new content goes into a temporary beside it,
// flushed and renamed over it, and a stopping signal removes a named
// temporary first. Many files are replaced as a batch: a few flushed one
// by one, many with a number of flushes that does not grow with theirs.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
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

// Every named temporary of the run, for the signal handler: a batch has
// one for each file between its naming and its rename. Changed only with
// the stopping signals held, so that the handler never sees it half done.
struct pending_entry {
  int directory;
  const char *name;  // the temporary's own string; null once it is gone
};
struct pending_temporaries {
  pending_entry *list = nullptr;
  size_t used = 0;  // slots handed out
  size_t capacity = 0;
  size_t live = 0;  // slots with a name
};
pending_temporaries pending;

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
  for (size_t i = 0; i < pending.used; ++i)
    if (pending.list[i].name != nullptr)
      unlinkat(pending.list[i].directory, pending.list[i].name, 0);
  // The handler was reset to the default on entry: the signal, delivered
  // once this returns, ends the process as it would have.
  raise(signal);
}

// Makes room for one more temporary, before it gets a name: the memory may
// run out, and a name must never be left unknown. The caller holds the
// signals.
void make_room() {
  if (pending.used < pending.capacity) return;
  const size_t capacity = pending.capacity == 0 ? 8 : pending.capacity * 2;
  auto *grown = new pending_entry[capacity];
  std::copy(pending.list, pending.list + pending.used, grown);
  delete[] pending.list;
  pending.list = grown;
  pending.capacity = capacity;
}

// Makes |name| in |directory| known to the handler, in the room made;
// returns its slot. The caller holds the signals.
size_t remember(int directory, const char *name) {
  pending.list[pending.used] = {directory, name};
  ++pending.live;
  return pending.used++;
}

// The same with signals held, once the name is gone.
void forget(size_t slot) {
  pending.list[slot].name = nullptr;
  if (--pending.live == 0) {
    delete[] pending.list;
    pending = {};
  }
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
std::string temporary_prefix(const std::string &name) {
  return "." + name.substr(0, NAME_MAX - 8) + ".";
}
std::string temporary_name(const std::string &name) {
  return temporary_prefix(name) + random_suffix();
}

// The name whose temporary |entry| is, as temporary_name gives it (cut),
// or empty.
std::string_view temporary_of(std::string_view entry) {
  if (entry.size() < 9 || entry[0] != '.' || entry[entry.size() - 7] != '.') return {};
  for (const char c : entry.substr(entry.size() - 6))
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return {};
  return entry.substr(1, entry.size() - 8);
}

// A file to write the new content into, in |dir|: unnamed where the file
// system allows it, so that a kill while it is written leaves nothing
// behind; else named, mode 0600, and known to the signal handler.
// Whether |dir|'s file system keeps a file's place (its first cluster and
// size) in its directory entry, as FAT does: the entry is written with the
// file, not with the directory.
bool place_in_entry(int dir) {
  struct statfs found {};
  if (fstatfs(dir, &found) != 0) return false;
  const auto type = static_cast<uint32_t>(found.f_type);
  return type == 0x4d44 || type == 0x2011BAB0;  // vfat (msdos), exFAT
}

// Flushes the file at |name| in |dir|, whatever it is; a failure is the
// next flush's to report.
void flush_named(int dir, const char *name) {
  const fd_closer opened{openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (opened.fd >= 0) fsync(opened.fd);
}

struct temporary {
  explicit temporary(int directory) : dir(directory) {}
  temporary(const temporary &) = delete;
  temporary &operator=(const temporary &) = delete;

  int dir;
  int fd = -1;
  std::string name;          // empty while unnamed
  size_t slot = 0;           // in pending, while |known|
  bool known = false;        // to the signal handler
  bool old_at_name = false;  // |name| holds the entry an exchange took out
  struct stat written {};    // the file written: what a rename must land

  ~temporary() {
    if (fd >= 0) close(fd);
    if (!name.empty()) {
      const signals_held held;
      // Only the run's own file (before it is written, the name is the
      // run's): where others may rename, another may stand at the name
      // now, and is theirs.
      struct stat now {};
      if (written.st_ino == 0 ||
          (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           ((now.st_dev == written.st_dev && now.st_ino == written.st_ino) || old_at_name)))
        unlinkat(dir, name.c_str(), 0);
      if (known) forget(slot);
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
      make_room();
      fd = openat(dir, candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                  0600);
      if (fd >= 0) {
        name = std::move(candidate);
        slot = remember(dir, name.c_str());
        known = true;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Gives the file its owner and mode. Returns 0 or the errno.
  int set_owner_and_mode(uid_t uid, gid_t gid, mode_t mode, bool change_owner) {
    if (change_owner && fchown(fd, uid, gid) != 0) return EPERM;
    return fchmod(fd, mode) == 0 ? 0 : errno;
  }

  // Links the open file at |as| in its directory. Returns 0 or the errno.
  int link_as(const char *as) {
    // AT_EMPTY_PATH needs a capability (without it: ENOENT); /proc works
    // for everyone.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(fd, "", dir, as, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    return linkat(AT_FDCWD, self.c_str(), dir, as, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }

  // Gives an unnamed file its hidden name beside |target|; a named one has
  // it already. Returns 0 or the errno.
  int link(const std::string &target) {
    if (!name.empty()) return 0;
    const signals_held held;
    std::string candidate = temporary_name(target);
    make_room();
    if (const int error = link_as(candidate.c_str()); error != 0) return error;
    name = std::move(candidate);
    slot = remember(dir, name.c_str());
    known = true;
    return 0;
  }

  // Closes the written file: a batch holds no descriptor per file. Returns
  // 0 or the errno.
  int close_file() {
    const int error = close(std::exchange(fd, -1)) == 0 || errno == EINTR ? 0 : errno;
    return error;
  }

  // Puts the file at |target|, only while |target| is still the entry
  // |judged| (or nothing, when null), and only if what lands there is the
  // file written. An unnamed file over nothing is linked at |target| itself,
  // which fails if anything took the name, and is never named otherwise;
  // else its hidden name is renamed. What an exchange took out stays at the
  // hidden name until remove_old. Returns 0 or the errno.
  int commit(const std::string &target, const struct stat *judged) {
    if (name.empty() && judged == nullptr && fd >= 0) {
      if (const int error = link_as(target.c_str()); error != 0) return error;
      struct stat now {};
      if (fstatat(dir, target.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == written.st_dev && now.st_ino == written.st_ino)
        return 0;
      return ESTALE;
    }
    if (const int error = link(target); error != 0) return error;
    const signals_held held;
    bool exchanged = false;
    if (const int error = rename_judged(dir, name.c_str(), target, judged, written, exchanged);
        error != 0)
      return error;
    // The old file stays at the hidden name, known to the signal handler:
    // a stop removes it as it would the temporary.
    old_at_name = exchanged;
    if (exchanged && place_in_entry(dir)) {
      // On FAT each entry holds its file's first cluster and size and
      // reaches the disk with that file's own write, which the exchange
      // leaves for later: kept, the hidden name's entry on the disk would
      // still lead to the new file's clusters, and its removal (this run's
      // or the next's) free them. So the old file goes at once and the new
      // one is flushed with it (its entry and the FAT), then the directory,
      // where the removed entry may stand in another block: left to the
      // kernel's writeback, that block can reach the disk after the FAT.
      if (const int error = remove_old(); error != 0) return error;
      flush_named(dir, target.c_str());
      sync_directory(dir);
    }
    if (!exchanged) {
      name.clear();
      forget(slot);
      known = false;
    }
    return 0;
  }

  // Removes what the exchange took out. Returns 0 or the errno.
  int remove_old() {
    if (!old_at_name) return 0;
    old_at_name = false;
    const signals_held held;
    const int error = unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    name.clear();
    if (known) forget(slot);
    known = false;
    return error;
  }
};

// What the judgement of a file to replace found, for its temporary.
struct judgement {
  bool exists = false;
  struct stat original {};  // the entry judged, when it exists
  bool keep = false;        // its owner and mode go to the new file
};

// Whether the caller may replace the file at |at| (see replace_file), and
// what is there.
replaced judge(const place &at, int new_mode, const struct stat *expected, judgement &found) {
  if (at.name == "." || at.name == "..") return replaced::refused;
  struct stat holder {};
  if (fstat(at.dir, &holder) != 0) return from_errno(errno);
  found.exists = fstatat(at.dir, at.name.c_str(), &found.original, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found.exists && errno != ENOENT) return from_errno(errno);
  if (at.foreign) return replaced::foreign;
  if (found.exists) {
    const struct stat &original = found.original;
    // locate followed every link: one here is new, the name changed under
    // the run, and skipping it silently would leave what was planted.
    if (S_ISLNK(original.st_mode)) return replaced::foreign;
    if (const replaced allowed = may_replace(at, holder, original); allowed != replaced::whole)
      return allowed;
    found.keep = keeps_owner_and_mode(at, holder);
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
  return replaced::whole;
}

// Writes |content| into |out| and gives it the owner and mode of what it
// replaces (|keep|) or |new_mode|. Everything that fails from here on fails
// the replacement, whatever the errno: the run has decided to write it.
replaced fill(temporary &out, const judgement &j, std::string_view content, int new_mode,
              mode_t keep) {
  if (!write_all(out.fd, content.data(), content.size())) return replaced::failed;
  struct stat &created = out.written;
  if (fstat(out.fd, &created) != 0) return replaced::failed;
  const struct stat &original = j.original;
  const bool change_owner =
      j.keep && (created.st_uid != original.st_uid || created.st_gid != original.st_gid);
  // A file that keeps nothing is made as a new one; the container, which
  // is never new, as the key is.
  const mode_t mode = j.keep ? original.st_mode & keep
                             : (new_mode < 0 ? 0600 : new_mode) & ~current_umask() & 07777;
  // The owner and mode before any flush: some flash file systems (UBIFS)
  // may put a rename on flash before an inode change that was not flushed.
  if (const int error =
          out.set_owner_and_mode(original.st_uid, original.st_gid, mode, change_owner);
      error != 0)
    return error == EPERM && change_owner ? replaced::foreign : replaced::failed;
  return replaced::whole;
}

// A directory descriptor that syncfs and fsync take (an O_PATH one they do
// not), opened on |dir|.
int readable(int dir) { return openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Whether syncfs puts every dirty file of |dir|'s file system, and its
// metadata, on the storage: the kernel's own disk and flash file systems
// (and tmpfs, which has nothing to put). Elsewhere it may succeed and
// persist nothing (FUSE asks only virtiofs; network file systems, an
// unknown type): there each file is flushed itself.
bool flushed_whole_by_syncfs(int dir) {
  struct statfs found {};
  if (fstatfs(dir, &found) != 0) return false;
  switch (static_cast<uint32_t>(found.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x4d44:      // vfat (msdos)
    case 0x2011BAB0:  // exFAT, the kernel's
    case 0x24051905:  // UBIFS
    case 0x72b6:      // JFFS2
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// What stands at |at| after a failed replacement, as |j| judged it and
// |written| was written.
now_at_path standing(const place &at, const judgement &j, const struct stat &written) {
  const int error = errno;
  struct stat now {};
  now_at_path found = now_at_path::another_entry;
  if (fstatat(at.dir, at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    found = errno == ENOENT && !j.exists ? now_at_path::old_file : now_at_path::another_entry;
  else if (now.st_dev == written.st_dev && now.st_ino == written.st_ino)
    found = now_at_path::new_file;
  else if (j.exists && now.st_dev == j.original.st_dev && now.st_ino == j.original.st_ino &&
           now.st_uid == j.original.st_uid)
    found = now_at_path::old_file;
  errno = error;
  return found;
}

}  // namespace

replaced replace_file(const place &at, std::string_view content, int new_mode, mode_t keep,
                      const struct stat *expected, now_at_path *after_failure) {
  judgement j;
  if (const replaced allowed = judge(at, new_mode, expected, j); allowed != replaced::whole)
    return allowed;
  temporary out(at.dir);
  if (const int error = out.create(at.name); error != 0) return from_errno(error);
  if (const replaced filled = fill(out, j, content, new_mode, keep); filled != replaced::whole)
    return filled;
  // One file: its own flush before the rename; after it, the file once more
  // (vfat keeps its size and first cluster in the new directory entry,
  // which reaches the disk with the file, not with the directory) and its
  // directory; then the old file, which an exchange left at the hidden
  // name, is removed, and the directory flushed once more. A flush that
  // fails after the rename cannot undo it and is not reported.
  if (fsync(out.fd) != 0) return replaced::failed;
  if (const int error = out.commit(at.name, j.exists ? &j.original : nullptr); error != 0) {
    if (after_failure != nullptr) *after_failure = standing(at, j, out.written);
    errno = error;
    return replaced::failed;
  }
  fsync(out.fd);
  sync_directory(at.dir);
  if (out.old_at_name) {
    out.remove_old();
    sync_directory(at.dir);
  }
  return replaced::whole;
}

bool sync_directory(int dir) {
  fd_closer opened{readable(dir)};
  return opened.fd >= 0 && fsync(opened.fd) == 0;
}

struct file_batch::file {
  temporary out;
  std::string target;
  judgement judged;  // the entry at |target|, which the rename is to replace
  bool whole_fs_flush = false;  // its directory's file system: see flushed_whole_by_syncfs
  bool renamed = false;
  explicit file(int directory) : out(directory) {}
};

file_batch::file_batch() = default;

file_batch::~file_batch() {
  // Every temporary not renamed is removed, before its directory closes.
  files_.clear();
  for (const directory &d : directories_) close(d.fd);
}

int file_batch::directory_for(int dir) {
  struct stat seen {};
  if (fstat(dir, &seen) != 0) return -1;
  for (const directory &d : directories_)
    if (d.device == seen.st_dev && d.inode == seen.st_ino) return d.fd;
  // Opened before anything is written there: syncfs reports the write-back
  // errors of its file system since its descriptor was opened.
  const int fd = readable(dir);
  if (fd >= 0) directories_.push_back({fd, seen.st_dev, seen.st_ino, flushed_whole_by_syncfs(fd)});
  return fd;
}

const file_batch::directory &file_batch::directory_of(int fd) const {
  for (const directory &d : directories_)
    if (d.fd == fd) return d;
  return directories_.front();
}

int file_batch::name_and_close(file &f) {
  // Where syncfs does not reach the storage, each file is flushed before
  // its descriptor goes.
  if (!directory_of(f.out.dir).whole_fs_flush && fsync(f.out.fd) != 0) return errno;
  if (const int error = f.out.link(f.target); error != 0) return error;
  return f.out.close_file();
}

replaced file_batch::add(const place &at, std::string_view content, int new_mode, mode_t keep) {
  judgement j;
  if (const replaced allowed = judge(at, new_mode, nullptr, j); allowed != replaced::whole)
    return allowed;
  const int dir = directory_for(at.dir);
  if (dir < 0) return from_errno(errno);
  auto f = std::make_unique<file>(dir);
  f->target = at.name;
  f->judged = j;
  if (const int error = f->out.create(at.name); error != 0) return from_errno(error);
  if (const replaced filled = fill(f->out, j, content, new_mode, keep); filled != replaced::whole)
    return filled;
  // A few files keep their descriptors and stay unnamed until their
  // renames. Past that, each is named and closed at once: a batch of
  // thousands of files would run out of descriptors otherwise.
  if (few_ && files_.size() + 1 > few_files) {
    few_ = false;
    for (const auto &held : files_)
      if (name_and_close(*held) != 0) return replaced::failed;
  }
  if (!few_ && name_and_close(*f) != 0) return replaced::failed;
  files_.push_back(std::move(f));
  return replaced::whole;
}

replaced file_batch::flush_file_systems() {
  // Once for each file system where syncfs writes every file of it, each
  // directory elsewhere (its files were flushed one by one).
  for (size_t i = 0; i < directories_.size(); ++i) {
    const directory &d = directories_[i];
    if (!d.whole_fs_flush) {
      if (fsync(d.fd) != 0) return replaced::failed;
      continue;
    }
    bool seen = false;
    for (size_t k = 0; k < i; ++k)
      seen = seen || (directories_[k].whole_fs_flush && directories_[k].device == d.device);
    if (!seen && syncfs(d.fd) != 0) return replaced::failed;
  }
  return replaced::whole;
}

replaced file_batch::flush_directories() {
  for (const directory &d : directories_)
    if (fsync(d.fd) != 0) return replaced::failed;
  return replaced::whole;
}

replaced file_batch::commit() {
  if (few_) {
    // Each file flushed itself: a few files never wait for what other
    // processes have written to the same file system.
    for (const auto &f : files_)
      if (fsync(f->out.fd) != 0) return replaced::failed;
  } else if (flush_file_systems() != replaced::whole) {
    return replaced::failed;
  }
  for (const auto &f : files_) {
    if (f->out.commit(f->target, f->judged.exists ? &f->judged.original : nullptr) != 0)
      return replaced::failed;
    f->renamed = true;
  }
  return replaced::whole;
}

replaced file_batch::settle() {
  // The renames on the storage (on vfat the new directory entries, which
  // hold each file's size and first cluster and reach the disk with the
  // file's own flush), and only then the old files the exchanges took out
  // are removed: their space is never given back while a name on the
  // storage still leads to it. flush puts the removals on the storage.
  int error = 0;  // the first failure's, for the caller's message
  const auto failing = [&] {
    if (error == 0) error = errno != 0 ? errno : EIO;
  };
  if (few_) {
    for (const auto &f : files_)
      if (f->renamed && fsync(f->out.fd) != 0) failing();
    if (flush_directories() != replaced::whole) failing();
  } else if (flush_file_systems() != replaced::whole) {
    failing();
  }
  // Removed even when a flush failed: a disk that fails its flushes gains
  // nothing from the old files, and the run fails anyway.
  for (const auto &f : files_)
    if (f->out.remove_old() != 0) failing();
  errno = error;
  return error == 0 ? replaced::whole : replaced::failed;
}

replaced file_batch::flush() { return few_ ? flush_directories() : flush_file_systems(); }

bool file_batch::empty() const { return files_.empty(); }

bool temporary_stands_for(std::string_view base, std::string_view name) {
  return base == name.substr(0, NAME_MAX - 8);
}

replaced remove_leftovers(const place &at, const std::function<bool(std::string_view)> &ours,
                          const std::function<bool(std::string_view)> &stale) {
  // A check reads the directory without changing even its access time.
  int opened =
      check_only ? openat(at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME) : -1;
  if (opened < 0) opened = readable(at.dir);
  if (opened < 0)
    return from_errno(errno) == replaced::refused ? replaced::whole : replaced::failed;
  DIR *listing = fdopendir(opened);
  if (listing == nullptr) {
    close(opened);
    return replaced::failed;
  }
  struct stat holder {};
  if (fstat(opened, &holder) != 0) {
    closedir(listing);
    return replaced::failed;
  }
  replaced result = replaced::whole;
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = replaced::failed;
      break;
    }
    const std::string_view name = entry->d_name;
    const std::string_view base = temporary_of(name);
    const bool temporary = !base.empty() && ours(base);
    const bool old = !temporary && stale && stale(name);
    if (!temporary && !old) continue;
    struct stat found {};
    if (fstatat(opened, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) result = replaced::failed;
      continue;
    }
    const replaced allowed = may_replace(at, holder, found);
    if (allowed == replaced::foreign) {
      // Another user's, by the walk's rules: theirs to keep, and said.
      if (result == replaced::whole) result = replaced::foreign;
      continue;
    }
    bool remove = false;
    if (temporary) {
      // A temporary of an earlier run: a regular file with one link, the
      // caller's or with the owner the run gives the file it stands for.
      struct stat standing {};
      const std::string stands_for(base);
      const bool owner_known =
          fstatat(opened, stands_for.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(standing.st_mode);
      remove = allowed == replaced::whole && found.st_nlink == 1 &&
               (found.st_uid == geteuid() || (owner_known && found.st_uid == standing.st_uid));
    } else {
      // A name the run does not write any more: the file, or the link
      // itself, never what it leads to.
      remove = allowed == replaced::whole || S_ISLNK(found.st_mode);
    }
    if (remove && check_only)
      log_notice("check", "a real run would remove %s %s, left by an earlier run", entry->d_name,
                 at.name == "." ? "from the output directory" : "beside the container");
    else if (remove && unlinkat(opened, entry->d_name, 0) != 0 && errno != ENOENT)
      result = replaced::failed;
  }
  closedir(listing);
  return result;
}

void clean_up_on_signals() {
  struct sigaction action {};
  action.sa_handler = stop_cleanly;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : stopping_signals) sigaction(s, &action, nullptr);
}
