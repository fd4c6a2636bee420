// SPDX-License-Identifier: Apache-2.0
// Writes the fuzzers' seed corpus into DIR/run and DIR/time: containers
// of the shapes the end-to-end tests use, and validity-time texts.
#include <cstdio>
#include <string>

#include "fixtures.hpp"

using namespace fixtures;

// Builds each input in memory and stores it with one selector byte in front, so a file is that
// byte followed by the raw container or time text. The protection settings come first, then the
// certificates, and the seed table borrows pointers to both, so these locals must stay alive until
// the first loop has written every container. The second loop needs none of them.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "time");

  // Few iterations keep each run cheap, so the fuzzer runs many.
  protection fast_modern = modern, fast_legacy = legacy, no_mac = modern;
  fast_modern.iterations = fast_modern.mac_iterations = 16;
  fast_legacy.iterations = fast_legacy.mac_iterations = 16;
  no_mac.iterations = 16;
  // Only the MAC is dropped; the encryption settings stay those of modern, with 16 iterations.
  no_mac.mac = nullptr;

  Owned<X509> own = make_certificate({.subject = {{"C", "DE"}, {"O", "Example"}, {"CN", "dev3"}}});
  Owned<X509> ca = make_certificate({.subject = {{"CN", "Test CA"}}, .key = rsa_key(3)});
  // Separators and a backslash inside the names, and times UTCTime cannot hold: a fraction with an
  // offset (19500101000000.5+0130 is 22:30:00.5 UTC on 31 December 1949) and one second past the
  // largest signed 32-bit time.
  Owned<X509> odd = make_certificate({.subject = {{"O", "x/y+z"}, {"CN", "a\\/b"}, {"+OU", "u"}},
                                      .time_type = V_ASN1_GENERALIZEDTIME,
                                      .not_before = "19500101000000.5+0130",
                                      .not_after = "20380119031408Z"});
  Owned<X509> ec = make_certificate({.subject = {{"CN", "ec"}}, .key = ec_key()});
  pbmac1_parameters fast_pbmac1;
  fast_pbmac1.iterations = 16;
  // Copied after the iteration counts are lowered, so both inherit 16; copying earlier would bring
  // back the slow counts.
  protection pbmac1 = fast_modern, scrypt = fast_modern;
  pbmac1.pbmac1 = &fast_pbmac1;
  // The scrypt cost must be a power of two above 1.
  scrypt.scrypt_n = 16;
  const struct {
    const char *name;
    bool password;
    container_spec wanted;
  } seeds[] = {
      {"modern",
       true,
       {.key = rsa_key(), .certificate = own.get(), .ca = {ca.get()}, .algorithms = fast_modern}},
      {"legacy",
       true,
       {.key = rsa_key(), .certificate = own.get(), .ca = {ca.get()}, .algorithms = fast_legacy}},
      {"no-mac",
       true,
       {.key = rsa_key(), .certificate = own.get(), .ca = {}, .algorithms = no_mac}},
      {"empty-password",
       false,
       {.key = rsa_key(),
        .certificate = own.get(),
        .ca = {ca.get()},
        .password = "",
        .algorithms = fast_modern}},
      {"certificates-only",
       false,
       {.ca = {ca.get(), own.get()}, .password = "", .algorithms = fast_legacy}},
      {"odd-names-and-times",
       false,
       {.key = rsa_key(),
        .certificate = odd.get(),
        .ca = {},
        .password = "",
        .algorithms = fast_modern}},
      {"ec-key",
       true,
       {.key = ec_key(), .certificate = ec.get(), .ca = {}, .algorithms = fast_modern}},
      {"pbmac1",
       true,
       {.key = rsa_key(), .certificate = own.get(), .ca = {ca.get()}, .algorithms = pbmac1}},
      {"scrypt-nested-keys",
       true,
       {.key = rsa_key(),
        .certificate = own.get(),
        .ca = {},
        .algorithms = scrypt,
        .more_keys = {rsa_key(1)},
        .nest_keys = true}},
  };
  for (const auto &seed : seeds) {
    bytes content = make_container(seed.wanted);
    // The flag must agree with the seed's password: 0 goes with the entries that set it to "", 1
    // with those that keep the default.
    content.insert(content.begin(), seed.password ? 1 : 0);
    write_file(dir / "run" / seed.name, content);
  }

  // The first letter is a tag, not part of the time. The last two are cut short: 13 digits leave
  // half a seconds field, and -013 lacks an offset digit.
  const char *const times[] = {"U200131235959Z",   "U2012031445+0130", "U201203144533.5Z",
                               "U491231235959Z",   "U691231235959Z",   "G20210203040506.123Z",
                               "G20380119031408Z", "G2021020304055",   "U2012031445-013"};
  int n = 0;
  for (const char *t : times) {
    const std::string text = t + 1;
    bytes content(text.begin(), text.end());
    // "U2012031445+0130" becomes byte 1, then 2012031445+0130; a G text gets byte 0.
    content.insert(content.begin(), t[0] == 'U' ? 1 : 0);
    // Numbered by position from seed-0, so a text inserted midway renames the later ones.
    write_file(dir / "time" / ("seed-" + std::to_string(n++)), content);
  }
  return 0;
}
