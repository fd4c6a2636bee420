// SPDX-License-Identifier: Apache-2.0
// Containers that are damaged, hostile or odd: each gives one of the tool's
// own messages and the line "0", or a correct report; never a crash, never
// anything on standard error, and the container changes only when its
// password was replaced.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "fixtures.hpp"
#include "quorvel.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

const char *const kMessages[] = {
    "No PKCS 12",
    "Cannot parse PKCS 12",
    "Password replacement",
    "Can't open new file",
    "A failure",
    "Another error",
    "Cannot find CN",
    "Cannot find thing after CN",
    "Unable to decode RSA key",
};

// Whether |r| is an outcome the protocol allows.
::testing::AssertionResult well_formed(const result &r) {
  if (!r.err.empty()) return ::testing::AssertionFailure() << "stderr: " << r.err;
  if (r.status == 0 && r.out.starts_with("1\n")) return ::testing::AssertionSuccess();
  if (r.status == 1 && r.out.ends_with("\n0\n")) {
    const std::string before = r.out.substr(0, r.out.size() - 3);
    const std::string message = before.substr(before.rfind('\n') + 1);
    for (const char *known : kMessages)
      if (message == known) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "status " << r.status << ", output: " << r.out;
}

struct sample {
  Owned<X509> certificate = make_certificate({.subject = {{"CN", "dev3"}}});
  Owned<X509> ca = make_certificate({.subject = {{"CN", "Test CA"}}, .key = rsa_key(3)});
  bytes container(const protection &p, const std::string &password = "secret") const {
    return make_container({.key = rsa_key(),
                           .certificate = certificate.get(),
                           .ca = {ca.get()},
                           .password = password,
                           .algorithms = p});
  }
};
const sample &good() {
  static const sample s;
  return s;
}

// Runs with the password on |content| and checks the outcome; returns the
// output.
std::string try_damaged(const bytes &content) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  write_file(file, content);
  const result r = run({file.string(), (dir / "out").string(), "secret"});
  EXPECT_TRUE(well_formed(r));
  if (read_file(file) != content) {
    // Changed: then the password was replaced and the file opens without.
    const result again = run({file.string(), (dir / "out").string()});
    EXPECT_TRUE(again.out.starts_with("1\n") || again.out.starts_with("Another error") ||
                again.out.starts_with("Cannot find"))
        << again.out;
  }
  return r.out;
}

TEST(BadInput, TruncatedAtManyPoints) {
  for (const protection *p : {&modern, &legacy}) {
    const bytes whole = good().container(*p);
    for (size_t cut = 0; cut < whole.size(); cut += whole.size() / 37 + 1) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(try_damaged(bytes(whole.begin(), whole.begin() + cut)), "No PKCS 12\n0\n");
    }
  }
}

TEST(BadInput, FlippedBytes) {
  for (const protection *p : {&modern, &legacy}) {
    const bytes whole = good().container(*p);
    for (size_t at = 0; at < whole.size(); at += whole.size() / 53 + 1) {
      SCOPED_TRACE(at);
      bytes damaged = whole;
      damaged[at] ^= 0xff;
      try_damaged(damaged);
    }
  }
}

// Lengths that claim more or less than there is, at the outer structure and
// in the first length inside it.
TEST(BadInput, LengthsThatLie) {
  const bytes whole = good().container(modern);
  ASSERT_EQ(whole[0], 0x30);
  ASSERT_EQ(whole[1], 0x82);  // a two-byte length follows
  const size_t inner = 5;     // the length byte of the version INTEGER
  const struct {
    const char *name;
    size_t at;
    std::vector<unsigned char> with;
  } cases[] = {
      {"outer length one more",
       2,
       {static_cast<unsigned char>(whole[2]), static_cast<unsigned char>(whole[3] + 1)}},
      {"outer length one less",
       2,
       {static_cast<unsigned char>(whole[2]), static_cast<unsigned char>(whole[3] - 1)}},
      {"outer length 64 KiB", 2, {0xff, 0xff}},
      {"outer length zero", 2, {0x00, 0x00}},
      {"inner length 127", inner, {0x7f}},
      {"inner length indefinite", inner, {0x80}},
      {"inner length of four bytes", inner, {0x84}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes damaged = whole;
    std::copy(c.with.begin(), c.with.end(), damaged.begin() + static_cast<long>(c.at));
    EXPECT_EQ(try_damaged(damaged), "No PKCS 12\n0\n");
  }
  // The outer length as four bytes, claiming 2 GiB.
  bytes huge(whole.size() + 2);
  huge[0] = 0x30;
  huge[1] = 0x84;
  huge[2] = 0x7f;
  huge[3] = huge[4] = huge[5] = 0xff;
  std::copy(whole.begin() + 4, whole.end(), huge.begin() + 6);
  EXPECT_EQ(try_damaged(huge), "No PKCS 12\n0\n");
}

// Nothing that is not a regular file holds the run: a FIFO nobody writes
// reads as empty, and an endless device is cut at the size bound.
TEST(BadInput, NotAFile) {
  scratch dir;
  fs::create_directory(dir / "client.p12.1");
  ASSERT_EQ(mkfifo((dir / "client.p12.2").c_str(), 0600), 0);
  const struct {
    std::string path;
    const char *out;
  } cases[] = {
      {(dir / "client.p12.1").string(), "No PKCS 12\n0\n"},
      {(dir / "client.p12.2").string(), "No PKCS 12\n0\n"},
      {"/dev/null", "No PKCS 12\n0\n"},
      {"/dev/zero", "Cannot parse PKCS 12\n0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const result r = run({c.path, (dir / "out").string(), "secret"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
  }
}

// A certificate with a very long subject, and one with hundreds of CA
// certificates beside it.
TEST(BadInput, LargeButValid) {
  scratch dir;
  std::vector<std::pair<std::string, std::string>> subject{{"CN", "dev3"}};
  for (int i = 0; i < 40; ++i) subject.emplace_back("OU", std::string(1000, 'a' + i % 26));
  Owned<X509> wide = make_certificate({.subject = subject});
  write_file(
      dir / "client.p12.1",
      make_container({.key = rsa_key(), .certificate = wide.get(), .ca = {}, .password = ""}));
  result r = run({(dir / "client.p12.1").string(), (dir / "out").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("1\n0\nCN=Test CA\nCN=dev3, OU=aaaa"));
  EXPECT_TRUE(r.out.ends_with("\ndev3\n1577836800\n1893456000\n"));

  std::vector<Owned<X509>> many;
  std::vector<X509 *> list;
  for (int i = 0; i < 300; ++i) {
    many.push_back(make_certificate(
        {.subject = {{"CN", "ca " + std::to_string(i)}}, .key = rsa_key(3), .serial = 100 + i}));
    list.push_back(many.back().get());
  }
  fs::create_directory(dir / "out");
  write_file(dir / "client.p12.2", make_container({.key = rsa_key(),
                                                   .certificate = good().certificate.get(),
                                                   .ca = list,
                                                   .password = "secret"}));
  r = run({(dir / "client.p12.2").string(), (dir / "out").string(), "secret"});
  EXPECT_EQ(r.out, lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"}));
  const std::string last = pem(list[299]);
  EXPECT_EQ(read_file(dir / "out" / "ca.crt.2.299"), bytes(last.begin(), last.end()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 302);
}

// Rewrites the iteration count of one key derivation in |container|,
// without redoing it: the MAC's, or (for a container without a MAC) the
// certificate safe's or the key's.
enum class where { mac, certificates, key };

bytes with_count(const bytes &container, where w, long count) {
  Owned<PKCS12> p12 = decode(container);
  if (w == where::mac) {
    const ASN1_INTEGER *iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER *>(iterations), count);
  } else {
    Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
    PKCS7 *certificates = sk_PKCS7_value(safes.get(), 0);
    PKCS7 *keys = sk_PKCS7_value(safes.get(), 1);
    if (w == where::certificates) {
      set_count(certificates->d.encrypted->enc_data->algorithm, count);
    } else {
      Owned<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(keys));
      X509_ALGOR *alg = nullptr;
      X509_SIG_getm(
          const_cast<X509_SIG *>(PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags.get(), 0))),
          &alg, nullptr);
      set_count(alg, count);
      PKCS7 *repacked = PKCS12_pack_p7data(bags.get());
      PKCS7_free(keys);
      sk_PKCS7_set(safes.get(), 1, repacked);
    }
    PKCS12_pack_authsafes(p12.get(), safes.get());
  }
  return encode(p12.get());
}

// |count| encrypted safes of no bags, each at |iterations| (written at one
// and rewritten, so that making them derives nothing), under no MAC.
bytes many_safes(int count, long iterations) {
  Owned<STACK_OF(PKCS7)> safes(sk_PKCS7_new_null());
  Owned<STACK_OF(PKCS12_SAFEBAG)> none(sk_PKCS12_SAFEBAG_new_null());
  for (int i = 0; i < count; ++i) {
    PKCS7 *safe = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "", 0, nullptr, 0,
                                        1, none.get());
    set_count(safe->d.encrypted->enc_data->algorithm, iterations);
    sk_PKCS7_push(safes.get(), safe);
  }
  Owned<PKCS12> p12(PKCS12_init(NID_pkcs7_data));
  PKCS12_pack_authsafes(p12.get(), safes.get());
  return encode(p12.get());
}

// A count no producer uses would hold the device for hours; it is refused
// before any derivation runs. So is a run whose derivations add up to more
// than the run budget, each within the bound.
TEST(BadInput, EnormousIterationCounts) {
  protection no_mac = modern;
  no_mac.mac = nullptr;
  protection legacy_no_mac = legacy;
  legacy_no_mac.mac = nullptr;
  protection scrypt_no_mac = no_mac;
  scrypt_no_mac.scrypt_n = 1024;
  const struct {
    const char *name;
    bytes container;
  } cases[] = {
      {"MAC", with_count(good().container(modern), where::mac, 2147483647)},
      {"MAC, empty password", with_count(good().container(modern, ""), where::mac, 10000001)},
      {"PBES2 certificate safe",
       with_count(good().container(no_mac), where::certificates, 2147483647)},
      {"PBES2 key", with_count(good().container(no_mac), where::key, 2147483647)},
      {"PKCS#12 PBE certificate safe",
       with_count(good().container(legacy_no_mac), where::certificates, 2147483647)},
      {"PKCS#12 PBE key", with_count(good().container(legacy_no_mac), where::key, 10000001)},
      {"PBES2 key, one over", with_count(good().container(no_mac), where::key, 10000001)},
      // N 1024 and r 8: p 1025 is one over the work bound, 2^23.
      {"scrypt key, p just over", with_count(good().container(scrypt_no_mac), where::key, 1025)},
      {"scrypt key, p 2^31 - 1",
       with_count(good().container(scrypt_no_mac), where::key, 2147483647)},
      {"ten safes at the bound, empty password", many_safes(10, 10000000)},
      // 12 million within the budget to open, 24 million with the change
      {"three safes at 4,000,000 and a password change", many_safes(3, 4000000)},
  };
  // A refused count derives nothing: it costs less processor time than one
  // run that derives once at a tenth of the bound, measured here beside it,
  // on whatever platform; a loaded machine stretches neither. Were the
  // bound raised, the refused counts would derive ten times that and more,
  // and the processor limit would end them.
  protection one_tenth = no_mac;
  one_tenth.cert_pbe = -1;         // the key's the one derivation
  one_tenth.iterations = 1000000;  // a tenth of the bound, 10,000,000: not the constant
  scratch tenth;
  write_file(tenth / "client.p12.1", good().container(one_tenth, ""));
  const timed_result measure =
      run_timed({(tenth / "client.p12.1").string(), (tenth / "out").string()});
  ASSERT_EQ(measure.r.status, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    write_file(dir / "client.p12.1", c.container);
    const timed_result t =
        run_timed({(dir / "client.p12.1").string(), (dir / "out").string(),
                   std::string(c.name).ends_with("empty password") ? "" : "secret"},
                  cpu_limited(10 * measure.cpu));
    const result &r = t.r;
    EXPECT_LT(t.cpu, measure.cpu);
    EXPECT_EQ(r.out, "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(read_file(dir / "client.p12.1"), c.container);
  }
}

// An encrypted safe that carries no content at all.
TEST(BadInput, EncryptedSafeWithoutContent) {
  Owned<STACK_OF(PKCS7)> safes(sk_PKCS7_new_null());
  PKCS7 *empty = PKCS7_new();
  empty->type = OBJ_nid2obj(NID_pkcs7_encrypted);
  sk_PKCS7_push(safes.get(), empty);
  Owned<PKCS12> p12(PKCS12_add_safes(safes.get(), 0));
  ASSERT_TRUE(p12);
  const bytes container = encode(p12.get());
  scratch dir;
  write_file(dir / "client.p12.1", container);
  for (const char *password : {"", "secret"}) {
    const result r = run({(dir / "client.p12.1").string(), (dir / "out").string(), password});
    EXPECT_EQ(r.out, "Cannot parse PKCS 12\n0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Real producers' counts fit the run budget with room to spare: a
// password change of a container whose MAC, certificates and key are each
// at GnuTLS's and NSS's 600,000.
TEST(BadInput, RealCountsWithinTheBudget) {
  if (std::getenv("QUORVEL_WRAPPER") != nullptr) GTEST_SKIP() << "minutes under memcheck";
  protection heavy = modern;
  heavy.iterations = 600000;
  heavy.mac_iterations = 600000;
  scratch dir;
  write_file(dir / "client.p12.1", good().container(heavy));
  const result r = run({(dir / "client.p12.1").string(), (dir / "out").string(), "secret"});
  EXPECT_EQ(r.out, lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"}));
  EXPECT_EQ(run({(dir / "client.p12.1").string(), (dir / "out").string()}).status, 0);
}

bytes with_secret(const bytes &container, size_t size, const std::string &password);

// A file larger than 1 MiB is refused before it is parsed, whatever the
// header's constant says: a container of exactly 1,048,576 bytes opens, one
// of 1,048,577 does not. Trailing bytes after a container's DER are read
// past, as before, and count towards the size.
TEST(BadInput, SizeBound) {
  const bytes small = good().container(modern, "");
  // The container with a secret bag that makes it |size| bytes long.
  const auto exactly = [&](long size) {
    long secret = size - static_cast<long>(small.size()) - 64;
    for (int tries = 0; tries < 4; ++tries) {
      const bytes made = with_secret(small, static_cast<size_t>(secret), "");
      if (static_cast<long>(made.size()) == size) return made;
      secret += size - static_cast<long>(made.size());
    }
    ADD_FAILURE() << "no container of " << size << " bytes";
    return bytes{};
  };
  const auto padded = [&](long size) {
    bytes grown = small;
    grown.resize(static_cast<size_t>(size));
    return grown;
  };
  const std::string report =
      lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800", "1893456000"});
  const struct {
    const char *name;
    bytes container;
    std::string out;
  } cases[] = {
      {"a container of 1,048,576 bytes", exactly(1048576), report},
      {"a container of 1,048,577 bytes", exactly(1048577), "Cannot parse PKCS 12\n0\n"},
      {"a small one padded to 1,048,576", padded(1048576), report},
      {"a small one padded to 1,048,577", padded(1048577), "Cannot parse PKCS 12\n0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    write_file(dir / "client.p12.1", c.container);
    const result r = run({(dir / "client.p12.1").string(), (dir / "out").string()});
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(read_file(dir / "client.p12.1") == c.container);
  }
}

// |container| with a data safe of one secret bag of |size| bytes added, and
// its MAC made again under |password|.
bytes with_secret(const bytes &container, size_t size, const std::string &password) {
  Owned<PKCS12> p12 = decode(container);
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  Owned<STACK_OF(PKCS12_SAFEBAG)> bags(sk_PKCS12_SAFEBAG_new_null());
  const std::vector<unsigned char> value(size, 'x');
  sk_PKCS12_SAFEBAG_push(
      bags.get(), PKCS12_SAFEBAG_create_secret(NID_pkcs7_data, V_ASN1_OCTET_STRING, value.data(),
                                               static_cast<int>(size)));
  sk_PKCS7_push(safes.get(), PKCS12_pack_p7data(bags.get()));
  PKCS12_pack_authsafes(p12.get(), safes.get());
  PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 2048, EVP_sha256());
  return encode(p12.get());
}

// A run under an address-space limit of |kib| KiB, which prlimit sets
// before it executes the tool, in a directory of its own; and whether the
// tool reached main. Below some limit the dynamic loader fails (its message
// on standard error, status 127) or the kernel ends the exec, which is
// outside the tool and looks like no run of it at all. The tool's first
// call of its own, prctl(PR_SET_DUMPABLE), tells the two apart in strace's
// trace without changing anything the tool does or prints.
//
// Asked for |stages|, the trace also shows where memory first ran out: the
// call stack of the first mapping the kernel refused after main (malloc
// maps when the heap cannot grow, so every allocation that fails ends in
// one), which names the stage the run was in.
enum class ran_out { nowhere, elsewhere, loading, replacing, encoding };

struct limited_run {
  long kib = 0;
  result r;
  bool reached_main = false;
  bool changed = false;  // the container is no longer the original
  bool reopens = false;  // then: it opens without a password
  ran_out where = ran_out::nowhere;
};

ran_out where_memory_ran_out(const std::string &trace, size_t main) {
  const size_t refused = trace.find("ENOMEM", main);
  if (refused == std::string::npos) return ran_out::nowhere;
  // The refused call's line, then its stack, one frame a line.
  size_t end = trace.find('\n', refused);
  while (end != std::string::npos && trace.compare(end + 1, 3, " > ") == 0)
    end = trace.find('\n', end + 1);
  const std::string stack = trace.substr(refused, end - refused);
  const auto in = [&](const char *frame) { return stack.find(frame) != std::string::npos; };
  if (in("load_container(")) return ran_out::loading;
  // Encoding the new container has a message of its own; writing it is
  // told by the failing call.
  if (in("replace_password(") && !in("replace_file("))
    return in("i2d_PKCS12") ? ran_out::encoding : ran_out::replacing;
  return ran_out::elsewhere;
}

limited_run run_limited(const bytes &container, long kib, bool stages = false) {
  scratch dir;
  const fs::path file = dir / "client.p12.1";
  const fs::path trace = dir / "trace";
  write_file(file, container);
  limited_run l;
  l.kib = kib;
  // With seccomp-bpf, which needs -f, the tool stops for prctl alone.
  std::vector<std::string> options{"-f", "--seccomp-bpf", "-qq", "-o", trace.string()};
  if (stages)
    options.insert(options.end(), {"-k", "-e", "trace=prctl,mmap,mremap"});
  else
    options.insert(options.end(), {"-e", "trace=prctl"});
  options.insert(options.end(),
                 {"-e", "signal=none", "prlimit", "--as=" + std::to_string(kib << 10), "--"});
  l.r = run({file.string(), (dir / "out").string(), "secret"}, under_strace(options));
  const bytes log = read_file(trace);
  const std::string text(log.begin(), log.end());
  const size_t main = text.find("PR_SET_DUMPABLE");
  l.reached_main = main != std::string::npos;
  if (stages && l.reached_main) l.where = where_memory_ran_out(text, main);
  l.changed = read_file(file) != container;
  l.reopens = l.changed && run({file.string(), (dir / "out").string()}).status == 0;
  return l;
}

void expect_on_the_protocol(const limited_run &l) {
  SCOPED_TRACE(std::to_string(l.kib) + " KiB");
  if (!l.reached_main) {
    // The loader's failure: the tool never ran.
    EXPECT_EQ(l.r.out, "");
    EXPECT_FALSE(l.changed);
    return;
  }
  EXPECT_TRUE(well_formed(l.r));
  if (l.changed) {
    EXPECT_TRUE(l.reopens);
  }
  switch (l.where) {
    case ran_out::loading:
      EXPECT_TRUE(l.r.out == "Cannot parse PKCS 12\n0\n" || l.r.out == "No PKCS 12\n0\n")
          << l.r.out;
      break;
    case ran_out::replacing:
      EXPECT_EQ(l.r.out, "Password replacement\n0\n");
      break;
    case ran_out::encoding:
      EXPECT_EQ(l.r.out, "A failure\n0\n");
      break;
    default:
      break;
  }
}

// Runs |container| at limits from |from| KiB upwards in steps of |step|, a
// few at a time side by side, until one runs through or |to| is passed;
// checks each run and returns whether one ran through. Given |stages|, it
// also checks each run's message against the stage memory ran out in, and
// adds those stages to it.
bool scan_upwards(const bytes &container, long from, long step, long to,
                  std::vector<ran_out> *stages = nullptr) {
  const long side_by_side = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (long kib = from; kib <= to; kib += step * side_by_side) {
    std::vector<std::future<limited_run>> batch;
    for (long i = 0; i < side_by_side; ++i)
      batch.push_back(std::async(std::launch::async, run_limited, std::cref(container),
                                 kib + i * step, stages != nullptr));
    bool through = false;
    for (auto &f : batch) {
      const limited_run l = f.get();
      expect_on_the_protocol(l);
      if (stages != nullptr) stages->push_back(l.where);
      through = through || (l.reached_main && l.r.status == 0);
    }
    if (through) return true;
  }
  return false;
}

// Memory running out anywhere in the run ends it on the protocol, from the
// least limit at which the tool reaches main: before the container is read
// (the password's copy, an exception that cannot itself be allocated,
// OpenSSL's initialisation and providers), while it is loaded, replaced and
// exported. A small container is run at every page of limit up to where it
// runs through, a large one in coarser steps up to where it does. Where the
// run was when memory ran out, its message says: the loading's, or
// "Password replacement" once the container was opened.
TEST(BadInput, MemoryRunningOut) {
  if (wrapped()) GTEST_SKIP() << "the limit would bind the emulator or memcheck";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
#endif
#endif
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  const bytes small = good().container(modern);
  // The least limit that reaches main, by bisection: 1 MiB is too little
  // for the loader, 256 MiB more than any run needs.
  long below = 1 << 10, reaching = 256 << 10;
  ASSERT_FALSE(run_limited(small, below).reached_main);
  ASSERT_TRUE(run_limited(small, reaching).reached_main);
  while (reaching - below > 4) {
    const long middle = (below + reaching) / 2 / 4 * 4;
    (run_limited(small, middle).reached_main ? reaching : below) = middle;
  }
  // A few pages below it too, where the loader fails, told apart.
  EXPECT_TRUE(scan_upwards(small, reaching - 16, 4, reaching + (16 << 10)));
  const bytes large = with_secret(good().container(modern), 900000, "secret");
  EXPECT_TRUE(scan_upwards(large, reaching, 128, reaching + (32 << 10)));

  // The message names the stage memory ran out in. Under PBMAC1 a large
  // container's renewal holds its authSafe a second time while the opened
  // container is held, more than its loading ever does: from the least
  // limit that lets a run past the loading, memory runs out in the
  // replacement, until a limit lets it through.
  static const pbmac1_parameters mac;
  protection renewed = modern;
  renewed.pbmac1 = &mac;
  const bytes heavy = with_mac(large, "secret", renewed);
  const auto past_loading = [&](long kib) {
    const limited_run l = run_limited(heavy, kib);
    return l.reached_main && l.r.out != "Cannot parse PKCS 12\n0\n" && l.r.out != "No PKCS 12\n0\n";
  };
  long loading = reaching, past = reaching + (64 << 10);
  ASSERT_TRUE(past_loading(past));
  while (past - loading > 16) {
    const long middle = (loading + past) / 2 / 4 * 4;
    (past_loading(middle) ? past : loading) = middle;
  }
  std::vector<ran_out> stages;
  EXPECT_TRUE(scan_upwards(heavy, loading - 64, 16, past + (4 << 10), &stages));
  EXPECT_GT(std::count(stages.begin(), stages.end(), ran_out::loading), 0);
  EXPECT_GT(std::count(stages.begin(), stages.end(), ran_out::replacing), 0);
}

}  // namespace
