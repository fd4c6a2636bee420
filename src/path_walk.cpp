// SPDX-License-Identifier: Apache-2.0
// Where a path may lead a root process. Every path the tool opens (the
// container, the output directory, each output file) is walked here, one
// component at a time, so that another local user's links, directories and
// files cannot lead a run to read or write what they chose.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel.hpp"

namespace {

// A directory others may write: /tmp and its kind, a spool its group
// writes, a directory an ACL opens (the group bits then show the ACL's
// mask). Without the sticky bit anyone who may write it may also rename
// what is there, which is why every entry is used through the handle it was
// judged by.
bool shared(const struct stat &directory) { return (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether |entry| in |directory| belongs to the caller or to the directory's
// owner. In a shared directory only those are followed or replaced, as the
// kernel's fs.protected_symlinks and fs.protected_regular=2 would have it,
// whatever they are set to: rename and the links the tool reads itself
// bypass them.
bool owned_there(const struct stat &directory, const struct stat &entry) {
  return entry.st_uid == geteuid() || entry.st_uid == directory.st_uid;
}

// Another user's directory inside a shared one is theirs: nothing under it
// is the caller's to write.
bool foreign_directory(const struct stat &directory, const struct stat &entry) {
  return shared(directory) && S_ISDIR(entry.st_mode) && !owned_there(directory, entry);
}

// A link an unprivileged user keeps in their own directory may lead only to
// what is theirs: it confines the rest of the walk to that user.
std::optional<uid_t> confinement(const struct stat &directory, const struct stat &link) {
  if (directory.st_uid == 0 || directory.st_uid == geteuid() || link.st_uid != directory.st_uid)
    return std::nullopt;
  return directory.st_uid;
}

// The next component of |path| from |pos|, skipping slashes.
std::string next_component(const std::string &path, size_t &pos) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  const size_t end = path.find('/', pos);
  std::string component =
      path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  pos = end == std::string::npos ? path.size() : end;
  return component;
}

int reopen(int dir, const char *name) {
  return openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The root directory. qemu-user, which runs the device's build in the
// tests, maps "/" to its own sysroot; /proc/self/root is the process's
// real root wherever /proc is mounted.
int open_root() {
  const int root = reopen(AT_FDCWD, "/proc/self/root");
  return root >= 0 ? root : reopen(AT_FDCWD, "/");
}

// The errors that mean a path is no place the caller can use, which are
// skipped silently; every other error is the storage or the system failing.
bool unusable_place(int error) {
  switch (error) {
    case ENOENT:        // no such directory or file
    case ENOTDIR:       // a file on the way where a directory should be
    case EACCES:        // permission denied
    case EPERM:         // the same, for a file the caller may not change
    case ENAMETOOLONG:  // a name too long
    case EINVAL:        // a name the file system refuses
    case EILSEQ:        // the same, for its character set
    case ELOOP:         // links that lead nowhere
    case EISDIR:        // a directory where a file should be
      return true;
    default:
      return false;
  }
}

}  // namespace

replaced from_errno(int error) {
  return unusable_place(error) ? replaced::refused : replaced::failed;
}

place::~place() {
  if (dir >= 0) close(dir);
}

place::place(place &&other) noexcept
    : dir(std::exchange(other.dir, -1)),
      name(std::move(other.name)),
      foreign(std::exchange(other.foreign, false)),
      device(std::exchange(other.device, 0)),
      inode(std::exchange(other.inode, 0)) {}

place &place::operator=(place &&other) noexcept {
  if (this != &other) {
    if (dir >= 0) close(dir);
    dir = std::exchange(other.dir, -1);
    name = std::move(other.name);
    foreign = std::exchange(other.foreign, false);
    device = std::exchange(other.device, 0);
    inode = std::exchange(other.inode, 0);
  }
  return *this;
}

namespace {

// The walk of |path|: each component opened once, without following it,
// and judged and used only through that handle, so that a name changed
// meanwhile changes nothing. With |directory| the path must end in a
// directory, which |found| then holds as "."; otherwise |found| is the
// directory that holds the last component and its name there.
replaced walk(int from, const std::string &path, bool directory, place &found) {
  if (path.empty()) return replaced::refused;
  std::string rest = path;
  if (path[0] != '/' && from == AT_FDCWD) {
    // Relative to the working directory: walked from the root as its
    // absolute form is, so "." or ".." passes every directory it would.
    const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) return from_errno(errno);
    rest = std::string(cwd.get()) + "/" + path;
  }
  int links = 0;
  bool through_final_link = false;  // what is left is where the last link points
  bool foreign = false;             // under another user's directory
  std::optional<uid_t> confined;    // to the user whose link was followed
  fd_closer dir{rest[0] == '/' ? open_root() : reopen(from, ".")};
  if (dir.fd < 0) return from_errno(errno);
  const auto arrive = [&](std::string name) {
    found.dir = std::exchange(dir.fd, -1);
    found.name = std::move(name);
    found.foreign = foreign;
    return replaced::whole;
  };
  size_t pos = 0;
  while (true) {
    std::string component = next_component(rest, pos);
    size_t after = pos;
    const bool last = next_component(rest, after).empty();
    // The path ends in a slash, or is "/": the directory itself.
    if (component.empty()) return arrive(".");
    struct stat holder {}, entry{};
    if (fstat(dir.fd, &holder) != 0) return from_errno(errno);
    fd_closer handle{openat(dir.fd, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (handle.fd < 0) {
      // A file may be new, but not at the end of a link: that one dangles.
      if (errno == ENOENT && last && !through_final_link && !directory) return arrive(component);
      return from_errno(errno);
    }
    if (fstat(handle.fd, &entry) != 0) return from_errno(errno);
    if (confined && entry.st_uid != *confined) return replaced::foreign;
    if (S_ISLNK(entry.st_mode)) {
      if (shared(holder) && !owned_there(holder, entry)) return replaced::foreign;
      if (!confined) confined = confinement(holder, entry);
      if (++links > 40) return replaced::refused;
      if (last) through_final_link = true;
      std::vector<char> target(PATH_MAX + 1);
      // The text of the link judged, not of whatever has its name now.
      const ssize_t n = readlinkat(handle.fd, "", target.data(), PATH_MAX);
      if (n <= 0) return from_errno(n == 0 ? ENOENT : errno);
      std::string link(target.data(), static_cast<size_t>(n));
      rest = link + (pos < rest.size() ? rest.substr(pos) : std::string());
      pos = 0;
      if (link[0] == '/') {
        fd_closer root{open_root()};
        struct stat top {};
        if (root.fd < 0 || fstat(root.fd, &top) != 0) return from_errno(errno);
        if (confined && top.st_uid != *confined) return replaced::foreign;
        std::swap(dir.fd, root.fd);
      }
      continue;
    }
    if (foreign_directory(holder, entry)) foreign = true;
    if (last && !directory) {
      found.device = entry.st_dev;
      found.inode = entry.st_ino;
      return arrive(component);
    }
    if (!S_ISDIR(entry.st_mode)) return replaced::refused;
    std::swap(dir.fd, handle.fd);
  }
}

// The same file, of the same kind and owner, as the one judged.
bool same_entry(const struct stat &now, const struct stat &judged) {
  return now.st_dev == judged.st_dev && now.st_ino == judged.st_ino &&
         (now.st_mode & S_IFMT) == (judged.st_mode & S_IFMT) && now.st_uid == judged.st_uid;
}

// Where the file system has no such rename flags (JFFS2 and NFS have no
// RENAME_EXCHANGE, kernels before 3.15 no renameat2).
bool flags_unsupported(int error) { return error == EINVAL || error == ENOSYS; }

}  // namespace

replaced locate(int from, const std::string &path, place &found) {
  return walk(from, path, false, found);
}

replaced open_directory(int from, const std::string &path, place &found) {
  place held;
  if (const replaced r = walk(from, path, true, held); r != replaced::whole) return r;
  if (held.foreign) return replaced::foreign;
  found = std::move(held);
  return replaced::whole;
}

namespace {

// Whether |name| in |dir| is the file |written| (device and inode).
bool holds(int dir, const char *name, const struct stat &written) {
  struct stat now {};
  return fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == written.st_dev &&
         now.st_ino == written.st_ino;
}

}  // namespace

int rename_judged(int dir, const char *temporary, const std::string &target,
                  const struct stat *judged, const struct stat &written, bool &exchanged) {
  exchanged = false;
  const char *name = target.c_str();
  struct stat now {};
  if (judged == nullptr) {
    // Nothing was there: whatever is there now was planted. A temporary
    // gone is a name changed under the run too.
    if (renameat2(dir, temporary, dir, name, RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) return ESTALE;
      if (!flags_unsupported(errno)) return errno;
      if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
      if (renameat(dir, temporary, dir, name) != 0) return errno == ENOENT ? ESTALE : errno;
    }
    // Where others may rename, the temporary's name may have been given
    // another file: that one goes back where it came from.
    if (holds(dir, name, written)) return 0;
    renameat2(dir, name, dir, temporary, RENAME_NOREPLACE);
    return ESTALE;
  }
  if (renameat2(dir, temporary, dir, name, RENAME_EXCHANGE) != 0) {
    // The judged entry is gone: the name changed under the run.
    if (errno == ENOENT) return ESTALE;
    if (!flags_unsupported(errno)) return errno;
    // Checked right before a plain rename: in a sticky directory nobody
    // else may move the judged entry meanwhile, and elsewhere what took
    // its place would be replaced, never written through.
    if (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ESTALE : errno;
    if (!same_entry(now, *judged)) return ESTALE;
    if (renameat(dir, temporary, dir, name) != 0) return errno;
    return holds(dir, name, written) ? 0 : ESTALE;
  }
  // The new file has the name; what had it is now at the temporary's name.
  // Both must be what the run wrote and what it judged, or everything goes
  // back. The judged entry stays there for the caller, who frees it once
  // the new name is on the storage.
  int error = 0;
  if (!holds(dir, name, written))
    error = ESTALE;
  else if (fstatat(dir, temporary, &now, AT_SYMLINK_NOFOLLOW) != 0)
    error = errno;
  else if (!same_entry(now, *judged))
    error = ESTALE;
  else {
    exchanged = true;
    return 0;
  }
  renameat2(dir, temporary, dir, name, RENAME_EXCHANGE);
  return error;
}

int rename_judged(int dir, const char *temporary, const std::string &target,
                  const struct stat *judged) {
  struct stat written {};
  if (fstatat(dir, temporary, &written, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ESTALE : errno;
  bool exchanged = false;
  if (const int error = rename_judged(dir, temporary, target, judged, written, exchanged);
      error != 0 || !exchanged)
    return error;
  if (unlinkat(dir, temporary, 0) == 0) return 0;
  const int error = errno;
  renameat2(dir, temporary, dir, target.c_str(), RENAME_EXCHANGE);
  return error;
}

replaced may_replace(const place &at, const struct stat &directory, const struct stat &entry) {
  if (at.foreign) return replaced::foreign;
  if (shared(directory)) {
    // Another user's entry of any kind there is theirs, not a name to skip;
    // and a file with other links may be anybody's.
    if (!owned_there(directory, entry)) return replaced::foreign;
    if (S_ISREG(entry.st_mode) && entry.st_nlink > 1) return replaced::foreign;
  }
  return S_ISREG(entry.st_mode) ? replaced::whole : replaced::refused;
}
