#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "quorvel.hpp"

namespace {

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

using c_string = std::unique_ptr<char, decltype(&std::free)>;

c_string resolved(const char *path) { return c_string(realpath(path, nullptr), &std::free); }

bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Errors that mean the storage let the write down, not that the path is
// one the caller cannot use.
bool storage_failed(int error) { return error == ENOSPC || error == EDQUOT || error == EIO; }

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Where |path| really is: the file a symbolic link names, or for a file that
// does not exist yet, its name in its directory's real path. Empty when
// there is no such place: no directory, a dangling link, a path too long.
std::string target_of(const std::string &path, bool may_be_new) {
  if (c_string real = resolved(path.c_str())) return real.get();
  struct stat link {};
  if (errno != ENOENT || !may_be_new || lstat(path.c_str(), &link) == 0) return {};
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  c_string real = resolved(parent.c_str());
  if (!real || base.empty() || base == "." || base == "..") return {};
  const std::string directory = real.get();
  return directory == "/" ? "/" + base : directory + "/" + base;
}

}  // namespace

replaced replace_file(const std::string &path, std::string_view content, int new_mode,
                      std::string &directory) {
  const std::string target = target_of(path, new_mode >= 0);
  if (target.empty()) return replaced::refused;
  struct stat original {};
  const bool exists = stat(target.c_str(), &original) == 0;
  if (exists) {
    if (!S_ISREG(original.st_mode)) return replaced::refused;
    // The rename needs only the directory's permission; the caller must
    // also be allowed to write the file itself.
    if (fd_closer probe{open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)}; probe.fd < 0)
      return replaced::refused;
  } else if (new_mode < 0) {
    return replaced::refused;
  }

  const size_t slash = target.rfind('/');
  directory = target.substr(0, slash == 0 ? 1 : slash);
  // Beside the target, so that the rename stays within one file system; cut
  // so that a long name still leaves room for the suffix.
  std::string temporary =
      target.substr(0, slash + 1) + "." + target.substr(slash + 1, NAME_MAX - 8) + ".XXXXXX";
  fd_closer out{mkostemp(temporary.data(), O_CLOEXEC)};
  if (out.fd < 0) return storage_failed(errno) ? replaced::failed : replaced::refused;

  struct stat created {};
  if (fstat(out.fd, &created) != 0) {
    unlink(temporary.c_str());
    return replaced::failed;
  }
  if (exists && (created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
      fchown(out.fd, original.st_uid, original.st_gid) != 0) {
    unlink(temporary.c_str());
    return replaced::foreign;
  }
  const mode_t mode = exists ? original.st_mode & 07777 : new_mode & ~current_umask() & 07777;
  const bool written = fchmod(out.fd, mode) == 0 &&
                       write_all(out.fd, content.data(), content.size()) && fsync(out.fd) == 0;
  const int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0 || !written || rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return replaced::failed;
  }
  return replaced::whole;
}

bool sync_directory(const std::string &directory) {
  fd_closer dir{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return dir.fd >= 0 && fsync(dir.fd) == 0;
}
