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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel.hpp"

namespace {

// A directory others may write, with the sticky bit: /tmp and its kind.
bool shared(const struct stat &directory) {
  return (directory.st_mode & S_ISVTX) && (directory.st_mode & (S_IWGRP | S_IWOTH));
}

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
      foreign(std::exchange(other.foreign, false)) {}

place &place::operator=(place &&other) noexcept {
  if (this != &other) {
    if (dir >= 0) close(dir);
    dir = std::exchange(other.dir, -1);
    name = std::move(other.name);
    foreign = std::exchange(other.foreign, false);
  }
  return *this;
}

replaced locate(int from, const std::string &path, place &found) {
  if (path.empty()) return replaced::refused;
  std::string rest = path;
  int links = 0;
  bool through_final_link = false;  // what is left is where the last link points
  bool foreign = false;             // under another user's directory
  std::optional<uid_t> confined;    // to the user whose link was followed
  fd_closer dir{path[0] == '/' ? open_root() : reopen(from, ".")};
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
    if (fstatat(dir.fd, component.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // A file may be new, but not at the end of a link: that one dangles.
      if (errno == ENOENT && last && !through_final_link) return arrive(component);
      return from_errno(errno);
    }
    if (confined && entry.st_uid != *confined) return replaced::foreign;
    if (S_ISLNK(entry.st_mode)) {
      if (shared(holder) && !owned_there(holder, entry)) return replaced::foreign;
      if (!confined) confined = confinement(holder, entry);
      if (++links > 40) return replaced::refused;
      if (last) through_final_link = true;
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = readlinkat(dir.fd, component.c_str(), target.data(), PATH_MAX);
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
    if (last) return arrive(component);
    if (!S_ISDIR(entry.st_mode)) return replaced::refused;
    fd_closer next{reopen(dir.fd, component.c_str())};
    if (next.fd < 0) return from_errno(errno);
    std::swap(dir.fd, next.fd);
  }
}

replaced open_directory(int from, const std::string &path, place &found) {
  place holder;
  if (const replaced r = locate(from, path, holder); r != replaced::whole) return r;
  if (holder.foreign) return replaced::foreign;
  found.dir =
      openat(holder.dir, holder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (found.dir < 0) return from_errno(errno);
  found.name = ".";
  return replaced::whole;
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
