// SPDX-License-Identifier: Apache-2.0
// Writes the fuzzers' seed corpus into DIR/run, DIR/run-no-legacy,
// DIR/rc2 and DIR/time: containers of the shapes the end-to-end tests use
// (under RC2 for the run without the legacy module, their password before
// them), the RC2 provider's steps, and validity-time texts.
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.hpp"

using namespace fixtures;

namespace {

// One input of the RC2 target, in the layout fuzz/rc2_fuzzer.cpp reads.
struct rc2_seed {
  const char *name;
  int cipher;  // 0 RC2-CBC, 1 RC2-40-CBC, 2 RC2-64-CBC
  bool encrypt, with_iv = true, padding = true, one_shot = false;
  // The default -1 means no copy. A value of 0 or more sets bit 6 of the flags byte and adds one
  // byte after the splits.
  int copy_after = -1;  // the update after which the context is copied
  // Has to lie between 1 and 256, because encoded() stores it less one in a single byte.
  size_t key_length = 16;
  int bits_mode = 0;          // 0 none, 1 40/64/128, 2 up to 1024, 3 beyond
  unsigned bits_choice = 0;   // its byte (mode 2: the value)
  int parameters_mode = 0;    // 0 none, 1 version and IV, 2 any bytes
  unsigned version_kind = 0;  // 0xa0, 0x78, 0x3a by 0, 1, 2
  size_t parameter_length = 8;
  std::vector<unsigned> splits = {};
  size_t data_length = 37;

  // Builds the input front to back, with optional fields left out entirely rather than zeroed, so
  // a reader must take the fields in this order. For "bits-63" that gives 1 flags byte, 1 length
  // byte, 16 key bytes, 1 mode byte, 2 for the bits, 8 fixed bytes, 1 parameters mode, 1 split
  // count and 8 data bytes, 39 in all.
  bytes encoded() const {
    bytes out;
    // The cipher fills bits 0 and 1, so a value above 3 would spill into the encrypt bit. "copied"
    // gives 1 + 4 + 8 + 16 + 64 = 0x5d.
    out.push_back(static_cast<unsigned char>(cipher | encrypt << 2 | with_iv << 3 | padding << 4 |
                                             one_shot << 5 | (copy_after >= 0) << 6));
    // Storing the length less one lets 256 fit in a byte: 16 becomes 15 and 128 becomes 127. A
    // length of 0 would wrap to 255 with no key bytes behind it.
    out.push_back(static_cast<unsigned char>(key_length - 1));
    for (size_t i = 0; i < key_length; ++i) out.push_back(static_cast<unsigned char>(0x31 * i + 7));
    out.push_back(static_cast<unsigned char>(bits_mode));
    if (bits_mode == 2) {
      // Mode 2 needs two bytes, high one first, as its values go past 255: 1024 is written as 04
      // 00 and 63 as 00 3f.
      out.push_back(static_cast<unsigned char>(bits_choice >> 8));
      out.push_back(static_cast<unsigned char>(bits_choice));
    } else if (bits_mode != 0) {
      out.push_back(static_cast<unsigned char>(bits_choice));
    }
    // Eight bytes, one RC2 block, written even when with_iv is false, so the switch changes one
    // flag bit and moves nothing behind it.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(0xa5 ^ i));
    out.push_back(static_cast<unsigned char>(parameters_mode));
    if (parameters_mode == 1) out.push_back(static_cast<unsigned char>(version_kind));
    if (parameters_mode != 0) {
      out.push_back(static_cast<unsigned char>(parameter_length));
      // Mode 2's bytes: an RC2-CBC-Parameter of RC2-40, then what the
      // length leaves of it.
      const bytes any = {0x30, 0x0e, 0x02, 0x02, 0x00, 0xa0, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
      // Mode 1 writes the counting bytes 0, 1, 2 and so on. Mode 2 copies from the sample, which
      // is 16 bytes long: 2 of header and the 14 that 0x0e announces. A shorter length cuts it
      // off, and a longer one continues with the counter.
      for (size_t i = 0; i < parameter_length; ++i)
        out.push_back(parameters_mode == 2 && i < any.size() ? any[i]
                                                             : static_cast<unsigned char>(i));
    }
    out.push_back(static_cast<unsigned char>(splits.size()));
    for (unsigned split : splits) out.push_back(static_cast<unsigned char>(split));
    if (copy_after >= 0) out.push_back(static_cast<unsigned char>(copy_after));
    // The data carries no length of its own, so it must stay last and runs to the end of the
    // input.
    for (size_t i = 0; i < data_length; ++i) out.push_back(static_cast<unsigned char>(i * 13));
    return out;
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_corpus DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Directories that already exist are accepted, so the same DIR can be used again. A failure
  // throws and ends the program.
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directories(dir / "time");
  std::filesystem::create_directories(dir / "run-no-legacy");
  std::filesystem::create_directories(dir / "rc2");

  // Few iterations keep each run cheap, so the fuzzer runs many.
  protection fast_modern = modern, fast_legacy = legacy, no_mac = modern;
  fast_modern.iterations = fast_modern.mac_iterations = 16;
  fast_legacy.iterations = fast_legacy.mac_iterations = 16;
  no_mac.iterations = 16;
  no_mac.mac = nullptr;

  // The container specs below hold raw pointers from get(), so these owners must live until the
  // last make_container call.
  Owned<X509> own = make_certificate({.subject = {{"C", "DE"}, {"O", "Example"}, {"CN", "dev3"}}});
  Owned<X509> ca = make_certificate({.subject = {{"CN", "Test CA"}}, .key = rsa_key(3)});
  // The names hold characters that a printed form may use as separators or escapes. The start,
  // half past midnight at +0130, falls on 31 December 1949 in UTC, and the end is one second past
  // the largest signed 32-bit time.
  Owned<X509> odd = make_certificate({.subject = {{"O", "x/y+z"}, {"CN", "a\\/b"}, {"+OU", "u"}},
                                      .time_type = V_ASN1_GENERALIZEDTIME,
                                      .not_before = "19500101000000.5+0130",
                                      .not_after = "20380119031408Z"});
  Owned<X509> ec = make_certificate({.subject = {{"CN", "ec"}}, .key = ec_key()});
  pbmac1_parameters fast_pbmac1;
  fast_pbmac1.iterations = 16;
  // Copied only after fast_modern has its low counts, so both inherit them.
  protection pbmac1 = fast_modern, scrypt = fast_modern;
  // Only the address is kept, so fast_pbmac1 must outlive the containers built from it. Its own
  // count was lowered separately above.
  pbmac1.pbmac1 = &fast_pbmac1;
  // The scrypt cost N must be a power of two greater than 1.
  scrypt.scrypt_n = 16;
  const struct {
    const char *name;
    // Written as the input's first byte, 1 or 0. It has to agree with the spec: the entries with
    // false set an empty password, those with true keep the default of container_spec.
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
    content.insert(content.begin(), seed.password ? 1 : 0);
    write_file(dir / "run" / seed.name, content);
  }

  // RC2 in each way a container has it, the password before each.
  protection rc2_pbes2 = fast_modern, rc2_both = fast_modern, rc2_128 = fast_legacy;
  // A bare cipher NID asks for PBES2 with that cipher, while the NID_pbe names below are complete
  // PKCS 12 schemes. Here the key keeps the scheme of fast_modern, and only the certificates use
  // RC2.
  rc2_pbes2.cert_pbe = NID_rc2_cbc;
  rc2_both.cert_pbe = NID_rc2_40_cbc;
  rc2_both.key_pbe = NID_rc2_64_cbc;
  rc2_128.cert_pbe = NID_pbe_WithSHA1And128BitRC2_CBC;
  rc2_128.key_pbe = NID_pbe_WithSHA1And128BitRC2_CBC;
  const struct {
    const char *name;
    // Must be the password the container is made with. Entries that set none in the spec rely on
    // its default being this same text.
    std::string password;
    container_spec wanted;
  } rc2_containers[] = {
      {"rc2-40-certificates",
       "secret",
       {.key = rsa_key(), .certificate = own.get(), .ca = {ca.get()}, .algorithms = fast_legacy}},
      {"pbes2-rc2-certificates",
       "secret",
       {.key = rsa_key(), .certificate = own.get(), .ca = {ca.get()}, .algorithms = rc2_pbes2}},
      {"pbes2-rc2-40-certificates-rc2-64-key",
       "secret",
       {.key = rsa_key(), .certificate = own.get(), .ca = {}, .algorithms = rc2_both}},
      {"rc2-128-certificates-and-key",
       "secret",
       {.key = rsa_key(), .certificate = own.get(), .ca = {ca.get()}, .algorithms = rc2_128}},
      {"rc2-40-certificates-only-empty-password",
       "",
       {.ca = {ca.get(), own.get()}, .password = "", .algorithms = fast_legacy}},
  };
  for (const auto &seed : rc2_containers) {
    bytes content = make_container(seed.wanted);
    // The password goes in first and its length then in front of it, so "secret" yields 06, six
    // letters, then the container, and the empty password just 00. One length byte allows at most
    // 255.
    content.insert(content.begin(), seed.password.begin(), seed.password.end());
    content.insert(content.begin(), static_cast<unsigned char>(seed.password.size()));
    write_file(dir / "run-no-legacy" / seed.name, content);
  }

  // Designated initializers must follow the order of the fields. RC2 works on blocks of 8 bytes,
  // so the default 37 bytes end in a partial block, which padding fills when encrypting. The
  // decrypting seeds use whole blocks, except "no-padding-partial", whose 20 bytes leave 4 over.
  const rc2_seed steps[] = {
      {.name = "encrypt-128", .cipher = 0, .encrypt = true, .splits = {3, 13}},
      {.name = "decrypt-128", .cipher = 0, .encrypt = false, .splits = {8, 9}, .data_length = 40},
      {.name = "encrypt-40", .cipher = 1, .encrypt = true, .key_length = 5, .splits = {1}},
      {.name = "decrypt-40", .cipher = 1, .encrypt = false, .key_length = 5, .data_length = 24},
      {.name = "encrypt-64", .cipher = 2, .encrypt = true, .key_length = 8, .splits = {16}},
      {.name = "decrypt-64", .cipher = 2, .encrypt = false, .key_length = 8, .data_length = 16},
      {.name = "no-padding", .cipher = 0, .encrypt = true, .padding = false, .data_length = 32},
      {.name = "no-padding-partial",
       .cipher = 0,
       .encrypt = false,
       .padding = false,
       .data_length = 20},
      {.name = "no-iv", .cipher = 0, .encrypt = true, .with_iv = false},
      {.name = "one-shot", .cipher = 0, .encrypt = false, .one_shot = true, .data_length = 48},
      {.name = "copied",
       .cipher = 1,
       .encrypt = true,
       .copy_after = 1,
       .key_length = 5,
       .splits = {5, 11, 2}},
      // PBES2's way: the version for the bits and the IV, a key of their length.
      {.name = "parameters-40",
       .cipher = 0,
       .encrypt = false,
       .key_length = 5,
       .parameters_mode = 1,
       .version_kind = 0,
       .data_length = 32},
      {.name = "parameters-64",
       .cipher = 0,
       .encrypt = true,
       .key_length = 8,
       .parameters_mode = 1,
       .version_kind = 1},
      {.name = "parameters-short-iv",
       .cipher = 0,
       .encrypt = true,
       .parameters_mode = 1,
       .version_kind = 2,
       .parameter_length = 7},
      {.name = "parameters-any",
       .cipher = 2,
       .encrypt = false,
       .parameters_mode = 2,
       .parameter_length = 16,
       .data_length = 16},
      {.name = "bits-40", .cipher = 0, .encrypt = true, .bits_mode = 1, .bits_choice = 0},
      {.name = "bits-63",
       .cipher = 0,
       .encrypt = false,
       .bits_mode = 2,
       .bits_choice = 63,
       .data_length = 8},
      {.name = "bits-1024-long-key",
       .cipher = 0,
       .encrypt = true,
       .key_length = 128,
       .bits_mode = 2,
       .bits_choice = 1024},
      {.name = "bits-0", .cipher = 0, .encrypt = true, .bits_mode = 3, .bits_choice = 0},
      {.name = "bits-1025", .cipher = 0, .encrypt = true, .bits_mode = 3, .bits_choice = 1},
  };
  for (const rc2_seed &seed : steps) write_file(dir / "rc2" / seed.name, seed.encoded());

  // The first letter is a tag and not part of the time: U for UTCTime, G for GeneralizedTime. Some
  // texts are malformed on purpose: "G2021020304055" is one digit short of full seconds, and the
  // offset in "U2012031445-013" lacks its last digit. Years 49 and 69 lie on either side of the
  // UTCTime pivot, meaning 2049 and 1969 in certificates.
  const char *const times[] = {"U200131235959Z",   "U2012031445+0130", "U201203144533.5Z",
                               "U491231235959Z",   "U691231235959Z",   "G20210203040506.123Z",
                               "G20380119031408Z", "G2021020304055",   "U2012031445-013"};
  int n = 0;
  for (const char *t : times) {
    const std::string text = t + 1;
    bytes content(text.begin(), text.end());
    // The tag letter becomes a leading byte, 1 for U and 0 for G. "U491231235959Z" gives 14 bytes:
    // 01 and the 13 characters, with no terminating NUL.
    content.insert(content.begin(), t[0] == 'U' ? 1 : 0);
    // Files are numbered by position, so a text inserted in the middle renames all seeds after it.
    write_file(dir / "time" / ("seed-" + std::to_string(n++)), content);
  }
  return 0;
}
