// SPDX-License-Identifier: Apache-2.0
// The driver called in-process, as the run fuzzer calls it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "fixtures.hpp"
#include "quorvel.hpp"

using namespace fixtures;

namespace {

// Found by the run fuzzer: loading and unloading OpenSSL's legacy provider
// in every run made OpenSSL free a method twice at exit. Runs in one
// process now share one load; the process must also exit cleanly.
TEST(Driver, SeveralRunsInOneProcess) {
  scratch dir;
  Owned<X509> certificate = make_certificate({});
  const bytes container = make_container(
      {.key = rsa_key(), .certificate = certificate.get(), .ca = {}, .algorithms = legacy});
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  int statuses[3];
  for (int &status : statuses) {
    write_file(dir / "client.p12.1", container);
    std::string words[] = {"quorvel", (dir / "client.p12.1").string(), (dir / "out").string(),
                           "secret"};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), nullptr};
    status = run(4, argv);
    std::fflush(stdout);
  }
  dup2(saved, 1);
  close(saved);
  close(null);
  for (int status : statuses) EXPECT_EQ(status, 0);
}

}  // namespace
