// SPDX-License-Identifier: Apache-2.0
// Containers as older producers and other OpenSSL builds leave them: RC2
// without OpenSSL's legacy module, passwords OpenSSL 1.0 encoded its own
// way, and a container a cut-off run had already rewritten.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures.hpp"
#include "quorvel.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

bytes unhex(const std::string &text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const bytes &b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Whether this build's OpenSSL has its legacy module where it looks for it
// (an OpenSSL built with no-legacy has none).
bool legacy_module() {
  static const bool present = [] {
    std::string dir;
    if (const char *set = std::getenv("OPENSSL_MODULES")) {
      dir = set;
    } else {
      // "MODULESDIR: "/usr/lib/x86_64-linux-gnu/ossl-modules""
      const std::string text = OpenSSL_version(OPENSSL_MODULES_DIR);
      const size_t open = text.find('"'), close = text.rfind('"');
      if (open != std::string::npos && close > open) dir = text.substr(open + 1, close - open - 1);
    }
    return !dir.empty() && fs::exists(fs::path(dir) / "legacy.so");
  }();
  return present;
}

// The tool's RC2 provider alone, in a library context of its own, kept for
// the whole process as the tool keeps its providers.
OSSL_LIB_CTX *rc2_only() {
  static OSSL_LIB_CTX *const context = [] {
    OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
    return c != nullptr && load_rc2_provider(c) != nullptr ? c : nullptr;
  }();
  return context;
}

// |in| through |name| from the tool's provider, with |bits| effective key
// bits (0: the cipher's own), fed |chunk| bytes at a time.
bytes rc2(const char *name, const bytes &key, size_t bits, const bytes &iv, const bytes &in,
          bool encrypt, bool padding = true, size_t chunk = 0) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(rc2_only(), name, nullptr);
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  bytes out(in.size() + 16);
  int length = 0, total = 0;
  bool ok = cipher != nullptr && ctx &&
            EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt, nullptr) &&
            EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  if (ok && bits != 0) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                           OSSL_PARAM_construct_end()};
    ok = EVP_CIPHER_CTX_set_params(ctx.get(), params);
  }
  ok = ok && EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), encrypt, nullptr);
  const size_t step = chunk == 0 ? std::max<size_t>(in.size(), 1) : chunk;
  for (size_t at = 0; ok && at < in.size(); at += step) {
    const int n = static_cast<int>(std::min(step, in.size() - at));
    ok = EVP_CipherUpdate(ctx.get(), out.data() + total, &length, in.data() + at, n);
    total += length;
  }
  ok = ok && EVP_CipherFinal_ex(ctx.get(), out.data() + total, &length);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  out.resize(ok ? static_cast<size_t>(total + length) : 0);
  return out;
}

// RFC 2268, section 5: one block each, which CBC with a zero IV encrypts
// alone.
TEST(Rc2, RfcVectors) {
  ASSERT_NE(rc2_only(), nullptr);
  const struct {
    const char *key;
    size_t bits;
    const char *plain, *sealed;
  } vectors[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
       "0000000000000000", "5b78d3a43dfff1f1"},
  };
  const bytes zero(8, 0);
  for (const auto &v : vectors) {
    SCOPED_TRACE(std::string(v.key) + " " + std::to_string(v.bits));
    const bytes key = unhex(v.key), plain = unhex(v.plain);
    EXPECT_EQ(hex(rc2("RC2-CBC", key, v.bits, zero, plain, true, false)), v.sealed);
    EXPECT_EQ(rc2("RC2-CBC", key, v.bits, zero, unhex(v.sealed), false, false), plain);
  }
}

// Each name and default key length, against the legacy provider of the
// system's openssl command: lengths around the block size, padding, and
// input in pieces of every size.
TEST(Rc2, AsTheLegacyProviderEncrypts) {
  ASSERT_NE(rc2_only(), nullptr);
  scratch dir;
  const struct {
    const char *name, *command;
    size_t key_length;
  } ciphers[] = {
      {"RC2-CBC", "rc2-cbc", 16}, {"RC2-40-CBC", "rc2-40-cbc", 5}, {"RC2-64-CBC", "rc2-64-cbc", 8}};
  for (const auto &c : ciphers) {
    for (size_t length : {0, 1, 7, 8, 9, 16, 63, 100}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
      bytes key(c.key_length), iv(8), plain(length);
      ASSERT_EQ(RAND_bytes(key.data(), static_cast<int>(key.size())), 1);
      ASSERT_EQ(RAND_bytes(iv.data(), 8), 1);
      if (length > 0) {
        ASSERT_EQ(RAND_bytes(plain.data(), static_cast<int>(length)), 1);
      }
      write_file(dir / "plain", plain);
      ASSERT_EQ(shell("openssl enc -e -" + std::string(c.command) + " -K " + hex(key) + " -iv " +
                      hex(iv) + " -provider legacy -provider default -in " +
                      (dir / "plain").string() + " -out " + (dir / "sealed").string()),
                0);
      const bytes theirs = read_file(dir / "sealed");
      EXPECT_EQ(rc2(c.name, key, 0, iv, plain, true), theirs);
      for (size_t chunk : {1, 3, 8, 13})
        EXPECT_EQ(rc2(c.name, key, 0, iv, theirs, false, true, chunk), plain) << chunk;
    }
  }
}

// The padding of a decryption's last block is checked whole: every one of
// its bytes, not only the last, must give its length; anything else is no
// plaintext, and the final call fails.
TEST(Rc2, PaddingCheckedWhole) {
  ASSERT_NE(rc2_only(), nullptr);
  const bytes key = unhex("00112233445566778899aabbccddeeff"), iv(8, 0x5a);
  const struct {
    const char *last;  // the last plaintext block, padding included
    bool sound;
  } blocks[] = {
      {"4142434445460202", true}, {"4142434445460502", false}, {"4142434445464102", false},
      {"0808080808080808", true}, {"0708080808080808", false}, {"4108080808080808", false},
      {"4142434445464701", true}, {"4142434445464700", false}, {"4142434445464709", false},
  };
  for (const auto &b : blocks) {
    SCOPED_TRACE(b.last);
    bytes plain = unhex("0001020304050607");
    const bytes last = unhex(b.last);
    plain.insert(plain.end(), last.begin(), last.end());
    const bytes sealed = rc2("RC2-CBC", key, 0, iv, plain, true, false);
    ASSERT_EQ(sealed.size(), 16u);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(rc2_only(), "RC2-CBC", nullptr);
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    unsigned char out[32];
    int length = 0, final_length = 0;
    ASSERT_TRUE(cipher != nullptr && ctx &&
                EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr) &&
                EVP_DecryptUpdate(ctx.get(), out, &length, sealed.data(), 16));
    EVP_CIPHER_free(cipher);
    const bool opened = EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) == 1;
    EXPECT_EQ(opened, b.sound);
    if (opened) {
      EXPECT_EQ(bytes(out, out + length + final_length),
                bytes(plain.begin(), plain.end() - plain.back()));
    }
  }
}

const std::string report =
    lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});

struct credentials {
  Owned<X509> certificate = make_certificate({.subject = {{"CN", "dev3"}}});
  Owned<X509> ca = make_certificate({.subject = {{"CN", "Test CA"}}, .key = ec_key(), .serial = 2});
};
const credentials &device() {
  static const credentials made;
  return made;
}

// The run wrote the key, its certificate and the CA certificate.
void expect_export(const fs::path &out) {
  const Owned<EVP_PKEY> key = read_key(out / "client.key.1");
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), rsa_key()), 1);
  const bytes certificate = read_file(out / "client.crt.1"), ca = read_file(out / "ca.crt.1");
  EXPECT_EQ(std::string(certificate.begin(), certificate.end()), pem(device().certificate.get()));
  EXPECT_EQ(std::string(ca.begin(), ca.end()), pem(device().ca.get()));
}

std::string rc2_version(const ASN1_TYPE *parameter) {
  long version = 0;
  unsigned char iv[8];
  return ASN1_TYPE_get_int_octetstring(const_cast<ASN1_TYPE *>(parameter), &version, iv, 8) == 8
             ? " version " + std::to_string(version)
             : "";
}

// The algorithm of each encrypted safe and key bag outside one, with a
// PBES2 bag's cipher and RC2's effective key bits: what a password change
// keeps.
std::string algorithms(const bytes &container) {
  const Owned<PKCS12> p12 = decode(container);
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  std::string out;
  const auto describe = [&out](const X509_ALGOR *alg) {
    out += OBJ_nid2sn(OBJ_obj2nid(alg->algorithm));
    if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
      auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
      if (pbe2)
        out += std::string(" ") + OBJ_nid2sn(OBJ_obj2nid(pbe2->encryption->algorithm)) +
               rc2_version(pbe2->encryption->parameter);
    }
    out += "; ";
  };
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
    if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
      out += "safe ";
      describe(safe->d.encrypted->enc_data->algorithm);
      continue;
    }
    Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(safe));
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
      const X509_ALGOR *alg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
      out += "key ";
      describe(alg);
    }
  }
  return out;
}

// A container made by the system's openssl command with its legacy module.
bytes made_by_openssl(const scratch &dir, const std::string &options) {
  write_pem(dir / "key.pem", rsa_key());
  write_pem(dir / "cert.pem", device().certificate.get());
  write_pem(dir / "ca.pem", device().ca.get());
  EXPECT_EQ(shell("cd " + dir.path.string() +
                  " && openssl pkcs12 -export -legacy -inkey key.pem -in cert.pem -certfile ca.pem"
                  " -out made.p12 -passout pass:secret " +
                  options),
            0);
  return read_file(dir / "made.p12");
}

// The tool as it runs where OpenSSL has no legacy module.
std::vector<std::string> module_hidden(const scratch &dir) {
  fs::create_directories(dir / "no-modules");
  return {"env", "OPENSSL_MODULES=" + (dir / "no-modules").string()};
}

// The PKCS#12 PBEs RC2-40 and RC2-128, and PBES2 with RC2 of 128, 64 and 40
// effective bits, for certificates and keys, open and are re-encrypted the
// same way without the module.
TEST(Rc2, ContainersOpenAndAreRewrittenWithoutTheModule) {
  const struct {
    const char *name, *options;
  } cases[] = {
      {"RC2-40 certificates", "-certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-3DES"},
      {"RC2-128 certificates", "-certpbe PBE-SHA1-RC2-128 -keypbe PBE-SHA1-3DES"},
      {"RC2-128 key, RC2-40 certificates", "-certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-RC2-128"},
      {"PBES2 rc2-cbc certificates", "-certpbe rc2-cbc -keypbe aes-256-cbc"},
      {"PBES2 RC2-40 certificates, RC2-64 key", "-certpbe rc2-40-cbc -keypbe rc2-64-cbc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    const bytes before = made_by_openssl(dir, c.options);
    write_file(file, before);
    fs::create_directory(dir / "out");
    const result r = run({file.string(), (dir / "out").string(), "secret"}, module_hidden(dir));
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_export(dir / "out");
    const bytes after = read_file(file);
    EXPECT_NE(after, before);
    EXPECT_EQ(algorithms(after), algorithms(before));
    EXPECT_EQ(shell("openssl pkcs12 -legacy -in " + file.string() +
                    " -passin pass: -nodes -out /dev/null 2>/dev/null"),
              0);
    const result again = run({file.string(), (dir / "out").string()}, module_hidden(dir));
    EXPECT_EQ(again.out, report);
  }
}

// The other ciphers only the module has are not in the tool's provider,
// nor PBKDF1, the key derivation of the PKCS#5 v1.5 PBEs (RC2 ones too):
// without it the container does not open, and is left as it was.
TEST(Rc2, OtherLegacyCiphersNeedTheModule) {
  for (const char *options :
       {"-certpbe des-cbc -keypbe aes-256-cbc", "-certpbe PBE-SHA1-RC4-128 -keypbe PBE-SHA1-3DES",
        "-certpbe PBE-SHA1-RC2-64 -keypbe PBE-SHA1-3DES"}) {
    SCOPED_TRACE(options);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    const bytes before = made_by_openssl(dir, options);
    write_file(file, before);
    const result hidden =
        run({file.string(), (dir / "out").string(), "secret"}, module_hidden(dir));
    EXPECT_EQ(hidden.out, "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(hidden.status, 1);
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Where this OpenSSL has the module, the tool loads it.
    const result r = run({file.string(), (dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, legacy_module() ? report : "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(r.status, legacy_module() ? 0 : 1);
  }
}

// Against an OpenSSL built without the legacy module, as the compat stage
// runs the suite there (and says so with QUORVEL_NO_LEGACY_BUILD), no
// legacy module loads from anywhere, and the tool meets what such a device
// does: DES refused, RC2-40 and 3DES opened. Elsewhere nothing is asserted:
// the other cases follow what the build has.
TEST(Rc2, NoLegacyBuild) {
  if (std::getenv("QUORVEL_NO_LEGACY_BUILD") == nullptr)
    GTEST_SKIP() << "not a build without the legacy module";
  OSSL_LIB_CTX *const probe = OSSL_LIB_CTX_new();
  ASSERT_NE(probe, nullptr);
  OSSL_PROVIDER *const module = OSSL_PROVIDER_try_load(probe, "legacy", 0);
  EXPECT_EQ(module, nullptr) << "a legacy module loads";
  if (module != nullptr) OSSL_PROVIDER_unload(module);
  OSSL_LIB_CTX_free(probe);
  EXPECT_FALSE(legacy_module());
  const struct {
    const char *name, *options;
    bool opens;
  } cases[] = {
      {"DES certificates", "-certpbe des-cbc -keypbe aes-256-cbc", false},
      {"RC2-40 certificates, 3DES key", "-certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-3DES", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    const bytes before = made_by_openssl(dir, c.options);
    write_file(file, before);
    fs::create_directory(dir / "out");
    const result r = run({file.string(), (dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, c.opens ? report : "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(r.status, c.opens ? 0 : 1);
    if (c.opens) {
      expect_export(dir / "out");
    } else {
      EXPECT_EQ(read_file(file), before);
    }
  }
}

// OpenSSL 1.0.2 and older took each byte of the password as one BMPString
// character; the same BMPString comes from the UTF-8 of those characters,
// which is how OpenSSL 3 is given it here.
std::string as_openssl10(const std::string &password) {
  std::string out;
  for (unsigned char b : password) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xc0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

bool is_pkcs12_pbe(int nid) { return EVP_get_cipherbynid(nid) == nullptr; }

// A container as OpenSSL 1.0 made it with |password|: the MAC and the
// PKCS#12-PBE bags keyed with its form, PBES2 bags with the bytes as given.
bytes openssl10_container(const std::string &password, int key_nid, int cert_nid,
                          int mac_iterations = 2048) {
  EXPECT_TRUE(providers_ready());
  const std::string form = as_openssl10(password);
  const auto password_for = [&](int nid) { return is_pkcs12_pbe(nid) ? form : password; };
  STACK_OF(PKCS12_SAFEBAG) *raw_certs = nullptr, *raw_keys = nullptr;
  STACK_OF(PKCS7) *raw_safes = nullptr;
  const bool bagged = PKCS12_add_cert(&raw_certs, device().certificate.get()) != nullptr &&
                      PKCS12_add_cert(&raw_certs, device().ca.get()) != nullptr &&
                      PKCS12_add_key(&raw_keys, rsa_key(), 0, 2048, key_nid,
                                     password_for(key_nid).c_str()) != nullptr;
  Owned<STACK_OF(PKCS12_SAFEBAG)> certs(raw_certs), keys(raw_keys);
  const bool packed =
      bagged &&
      PKCS12_add_safe(&raw_safes, certs.get(), cert_nid, 2048, password_for(cert_nid).c_str()) &&
      PKCS12_add_safe(&raw_safes, keys.get(), -1, 0, nullptr);
  Owned<STACK_OF(PKCS7)> safes(raw_safes);
  Owned<PKCS12> p12(packed ? PKCS12_add_safes(safes.get(), 0) : nullptr);
  EXPECT_TRUE(p12 &&
              PKCS12_set_mac(p12.get(), form.c_str(), -1, nullptr, 0, mac_iterations, EVP_sha1()));
  return p12 ? encode(p12.get()) : bytes{};
}

const std::string latin1_password = "D\xc3\xbcsseldorf \xc3\xa9t\xc3\xa9";  // UTF-8
const std::string multibyte_password =
    "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c \xe2\x82\xac \xf0\x9f\x94\x91";

// The fixture's form keys the derivation as OpenSSL 1.0's did: its
// OPENSSL_asc2uni, still in OpenSSL as PKCS12_key_gen_asc.
TEST(OpenSsl10Passwords, FixtureKeysAsOpenSsl10) {
  for (const std::string &password : {latin1_password, multibyte_password}) {
    unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8}, old_key[24], new_key[24];
    ASSERT_EQ(PKCS12_key_gen_asc(password.data(), static_cast<int>(password.size()), salt, 8,
                                 PKCS12_MAC_ID, 3, 24, old_key, EVP_sha1()),
              1);
    const std::string form = as_openssl10(password);
    ASSERT_EQ(PKCS12_key_gen_utf8(form.data(), static_cast<int>(form.size()), salt, 8,
                                  PKCS12_MAC_ID, 3, 24, new_key, EVP_sha1()),
              1);
    EXPECT_EQ(bytes(old_key, old_key + 24), bytes(new_key, new_key + 24));
  }
}

// Both kinds of bag open (openssl pkcs12 opens only containers without
// PBES2 ones); the container is rewritten under the empty password as any
// other, and one made the modern way with the same password opens too.
TEST(OpenSsl10Passwords, OpenWithEitherKindOfBag) {
  const int pbe_3des = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  const int pbe_rc2 = NID_pbe_WithSHA1And40BitRC2_CBC;
  const struct {
    const char *name;
    int key, certificates;
  } shapes[] = {
      {"PKCS#12 PBEs", pbe_3des, pbe_rc2},
      {"PBES2 key, PKCS#12-PBE certificates", NID_aes_256_cbc, pbe_rc2},
      {"PKCS#12-PBE key, PBES2 certificates", pbe_3des, NID_aes_128_cbc},
  };
  for (const std::string &password : {latin1_password, multibyte_password}) {
    for (const auto &shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", " + password);
      scratch dir;
      const fs::path file = dir / "client.p12.1";
      const bytes before = openssl10_container(password, shape.key, shape.certificates);
      write_file(file, before);
      fs::create_directory(dir / "out");
      const result r = run({file.string(), (dir / "out").string(), password});
      EXPECT_EQ(r.out, report);
      EXPECT_EQ(r.status, 0);
      expect_export(dir / "out");
      const bytes after = read_file(file);
      EXPECT_EQ(algorithms(after), algorithms(before));
      EXPECT_EQ(PKCS12_verify_mac(decode(after).get(), "", -1), 1);
      EXPECT_EQ(shell("openssl pkcs12 -legacy -in " + file.string() +
                      " -passin pass: -nodes -out /dev/null 2>/dev/null"),
                0);
    }
    SCOPED_TRACE("made the modern way, " + password);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    write_file(file, make_container({.key = rsa_key(),
                                     .certificate = device().certificate.get(),
                                     .ca = {device().ca.get()},
                                     .password = password}));
    const result r = run({file.string(), (dir / "out").string(), password});
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(PKCS12_verify_mac(decode(read_file(file)).get(), "", -1), 1);
  }
}

// The form is the password's, not any other: a wrong non-ASCII password
// fails in both forms.
TEST(OpenSsl10Passwords, WrongPasswordStillFails) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  const bytes before =
      openssl10_container(latin1_password, NID_aes_256_cbc, NID_pbe_WithSHA1And40BitRC2_CBC);
  write_file(file, before);
  const result r = run({file.string(), (dir / "out").string(), multibyte_password});
  EXPECT_EQ(r.out, "Cannot parse PKCS 12\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(file), before);
}

// The second form's try is charged: it is made only when what is left pays
// for it and for the rest of the run. With a MAC of 6,000,000 iterations it
// is (the run derives 18 million, within the 20 million of a run); with
// 7,000,000 it is not, and the run fails at once instead of after opening,
// when the password change would find the budget spent.
TEST(SlowOpenSsl10Passwords, SecondFormOnlyWhereTheBudgetPays) {
  for (const auto &[iterations, opens] :
       {std::pair{6'000'000, true}, std::pair{7'000'000, false}}) {
    SCOPED_TRACE(iterations);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    const bytes before = openssl10_container(latin1_password, NID_aes_256_cbc,
                                             NID_pbe_WithSHA1And40BitRC2_CBC, iterations);
    write_file(file, before);
    const result r = run({file.string(), (dir / "out").string(), latin1_password});
    EXPECT_EQ(r.out, opens ? report : "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(r.status, opens ? 0 : 1);
    EXPECT_EQ(read_file(file) == before, !opens);
  }
}

// A run cut off by a power loss right after the container's rename: the
// container is under the empty password, nothing is exported yet. The
// same command again finishes the job. Where strace cannot hold the tool
// (under qemu-arm or valgrind), a first run whose directory is not there
// yet leaves the same state.
TEST(RetriedRun, FinishesAfterTheContainersRename) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  write_file(file, make_container({.key = rsa_key(),
                                   .certificate = device().certificate.get(),
                                   .ca = {device().ca.get()}}));
  const std::vector<std::string> command{file.string(), (dir / "out").string(), "secret"};
  if (strace_unusable() != nullptr) {
    EXPECT_EQ(run(command).out, report);
    fs::create_directory(dir / "out");
  } else {
    fs::create_directory(dir / "out");
    // Held right after the rename returned, and killed there.
    scratch traced;
    const process p = start(
        command,
        under_strace(stop_after_call({"-e", "trace=renameat2"}, "renameat2", 1, traced / "trace")));
    const pid_t tool = wait_until_stopped(p, traced / "trace");
    ASSERT_GT(tool, 0);
    kill(tool, SIGKILL);
    const result cut = finish(p);
    EXPECT_NE(cut.status, 0);
    EXPECT_EQ(cut.out, "");
  }
  const bytes rewritten = read_file(file);
  ASSERT_EQ(PKCS12_verify_mac(decode(rewritten).get(), "", -1), 1);
  ASSERT_FALSE(fs::exists(dir / "out" / "client.key.1"));

  const result again = run(command);
  EXPECT_EQ(again.out, report);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  expect_export(dir / "out");
  EXPECT_EQ(read_file(file), rewritten);
}

// Any container the empty password opens is one without a password; one
// it does not open fails with the wrong password as before.
TEST(RetriedRun, WrongPasswordOnlyWhereTheEmptyOneOpens) {
  protection no_mac = modern;
  no_mac.mac = nullptr;
  const struct {
    const char *name;
    std::string password;
    bool null_password;
    protection algorithms;
    bool opens;
  } cases[] = {
      {"under the empty password", "", false, modern, true},
      {"under no password", "", true, modern, true},
      {"under the empty password, no MAC", "", false, no_mac, true},
      {"under another password", "other", false, modern, false},
      {"under another password, no MAC", "other", false, no_mac, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path file = dir / "client.p12.1";
    const bytes before = make_container({.key = rsa_key(),
                                         .certificate = device().certificate.get(),
                                         .ca = {device().ca.get()},
                                         .password = c.password,
                                         .algorithms = c.algorithms,
                                         .null_password = c.null_password});
    write_file(file, before);
    fs::create_directory(dir / "out");
    const result r = run({file.string(), (dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, c.opens ? report : "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(r.status, c.opens ? 0 : 1);
    EXPECT_EQ(read_file(file), before);
    if (c.opens) {
      expect_export(dir / "out");
    } else {
      EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
  }
}

}  // namespace
