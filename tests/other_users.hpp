// SPDX-License-Identifier: Apache-2.0
// What the cases of root's run against other local users share: a small
// container, another user to act as, and a shared directory like /tmp.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace fixtures {

inline const std::string dev3_report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

inline X509 *own_certificate() {
  static const Owned<X509> own = make_certificate({.subject = {{"CN", "dev3"}}});
  return own.get();
}

inline bytes dev3_container(const std::string &password) {
  static const Owned<X509> ca =
      make_certificate({.subject = {{"CN", "ca 0"}}, .key = rsa_key(1), .serial = 10});
  return make_container(
      {.key = rsa_key(), .certificate = own_certificate(), .ca = {ca.get()}, .password = password});
}

inline std::string text(const std::filesystem::path &path) {
  const bytes content = read_file(path);
  return std::string(content.begin(), content.end());
}

inline struct stat status_of(const std::filesystem::path &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Runs |command| as another user, 65534 unless told, in no group but its
// own, or also in the groups |groups| lists ("G1,G2").
inline void as_other_user(const std::string &command, unsigned uid = 65534,
                          const std::string &groups = "") {
  const std::string id = std::to_string(uid);
  const std::string in = groups.empty() ? " --clear-groups" : " --groups=" + groups;
  EXPECT_EQ(shell("setpriv --reuid=" + id + " --regid=" + id + in + " sh -c '" + command + "'"), 0)
      << command;
}

// The prefix that runs the tool from the working directory |dir|.
inline std::vector<std::string> from_directory(const std::filesystem::path &dir) {
  return {"env", "-C", dir.string()};
}

inline std::vector<std::string> temporaries_in(const std::filesystem::path &dir) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string()[0] == '.') found.push_back(entry.path().filename());
  return found;
}

// A sticky directory everyone may write, like /tmp, with root's private
// file beside it.
struct shared_setup {
  scratch dir;
  std::filesystem::path shared = dir / "shared";
  std::filesystem::path victim = dir / "victim";
  shared_setup() {
    std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
    std::filesystem::create_directory(shared);
    chmod(shared.c_str(), 01777);
    write_file(victim, bytes(64, 'v'));
    chmod(victim.c_str(), 0600);
  }
};

}  // namespace fixtures
