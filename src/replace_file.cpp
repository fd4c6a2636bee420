#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

bool write_all(int fd, const unsigned char *data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool replace_file(const char *path, const unsigned char *data, size_t length) {
  // A symbolic link stays; the file it names is replaced.
  std::unique_ptr<char, decltype(&std::free)> target(realpath(path, nullptr), &std::free);
  struct stat original {};
  if (!target || stat(target.get(), &original) != 0 || !S_ISREG(original.st_mode)) {
    std::printf("Can't open new file\n");
    return false;
  }
  // The rename needs only the directory's permission; the caller must also
  // be allowed to write the file itself.
  if (fd_closer probe{open(target.get(), O_WRONLY | O_CLOEXEC | O_NOCTTY)}; probe.fd < 0) {
    std::printf("Can't open new file\n");
    return false;
  }

  const std::string name = target.get();
  const size_t slash = name.rfind('/');
  const std::string directory = name.substr(0, slash == 0 ? 1 : slash);
  std::string temporary = name.substr(0, slash + 1) + "." + name.substr(slash + 1) + ".XXXXXX";
  fd_closer out{mkostemp(temporary.data(), O_CLOEXEC)};
  if (out.fd < 0) {
    std::printf("Can't open new file\n");
    return false;
  }
  struct stat created {};
  if (fstat(out.fd, &created) != 0 ||
      ((created.st_uid != original.st_uid || created.st_gid != original.st_gid) &&
       fchown(out.fd, original.st_uid, original.st_gid) != 0)) {
    unlink(temporary.c_str());
    std::printf("Can't open new file\n");
    return false;
  }
  const bool written = fchmod(out.fd, original.st_mode & 07777) == 0 &&
                       write_all(out.fd, data, length) && fsync(out.fd) == 0;
  const int fd = out.fd;
  out.fd = -1;
  if (close(fd) != 0 || !written || rename(temporary.c_str(), target.get()) != 0) {
    unlink(temporary.c_str());
    std::printf("A failure\n");
    return false;
  }
  // The new content is on disk; flushing the directory makes the rename
  // last too. Its failure cannot undo the rename, so it is not reported.
  if (fd_closer dir{open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; dir.fd >= 0)
    fsync(dir.fd);
  return true;
}

