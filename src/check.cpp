// SPDX-License-Identifier: Apache-2.0
// A check run (QUORVEL_CHECK=1): the stages read, verify and judge as a
// real run does, and write nothing; what a real run would write or change
// goes to the log instead.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "quorvel.hpp"

bool check_only = false;

replaced would_replace(const place &at, int new_mode, const struct stat *expected, bool &exists) {
  exists = false;
  if (at.name == "." || at.name == "..") return replaced::refused;
  struct stat holder {};
  if (fstat(at.dir, &holder) != 0) return from_errno(errno);
  struct stat original {};
  exists = fstatat(at.dir, at.name.c_str(), &original, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return from_errno(errno);
  if (at.foreign) return replaced::foreign;
  if (!exists) return new_mode < 0 ? replaced::refused : replaced::whole;
  if (S_ISLNK(original.st_mode)) return replaced::foreign;
  if (const replaced allowed = may_replace(at, holder, original); allowed != replaced::whole)
    return allowed;
  if (expected != nullptr &&
      (original.st_dev != expected->st_dev || original.st_ino != expected->st_ino))
    return replaced::foreign;
  return replaced::whole;
}
