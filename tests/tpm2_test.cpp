// SPDX-License-Identifier: Apache-2.0
// The TPM 2.0 key store against a software TPM of the test's own: swtpm on
// sockets the test listens on before it starts, so that a client connects
// at once and waits for nothing. The key files are read back through
// OpenSSL's tpm2 provider, as the device's TLS clients read them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

const std::string password = "secret";

// Why these cases cannot run here, or null.
const char *unusable() {
  if (shell("command -v swtpm >/dev/null && command -v tpm2_createprimary >/dev/null") != 0)
    return "swtpm or tpm2-tools is not installed";
  // The test runs where the tool does (under qemu-arm too): the tool finds
  // the libraries where this process does.
  void *esys = dlopen("libtss2-esys.so.0", RTLD_NOW | RTLD_LOCAL);
  if (esys == nullptr) return "the TSS2 libraries are not installed for the tool";
  dlclose(esys);
  if (shell(
          "dir=$(openssl version -m | sed 's/^[^\"]*\"//; s/\"$//') && test -e \"$dir/tpm2.so\"") !=
      0)
    return "OpenSSL's tpm2 provider is not installed";
  return nullptr;
}

// A socket on a port of the loopback address (0: any free one);
// listening unless told. fd is -1 when the port is taken.
struct tcp_socket {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit tcp_socket(bool listening = true, int wanted = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(wanted));
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (listening && listen(fd, 16) != 0)) {
      close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~tcp_socket() { close(fd); }
  tcp_socket(const tcp_socket &) = delete;
  tcp_socket &operator=(const tcp_socket &) = delete;
};

// Starts |words| with |in| and |out| as its standard input and output (and
// error), -1 for /dev/null; posix_spawn, which qemu-arm runs as the host
// does, where a child forked under it may not get to its exec.
pid_t spawn(std::vector<std::string> words, int in = -1, int out = -1) {
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << words[0];
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Whether something accepts on |port| of the loopback address now.
bool accepts(int port) {
  const tcp_socket probe(false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return connect(probe.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// A TPM of its own: swtpm with its state in a scratch directory, started
// and shut down with the object, and the usual storage key at 0x81000001
// made as the README says.
class soft_tpm {
 public:
  soft_tpm() {
    // The TCTI finds the control channel on the port after the TPM's. The
    // ports are free when chosen; should another program take one before
    // swtpm binds it, swtpm ends and two others are chosen.
    while (true) {
      {
        const tcp_socket server(false);
        const tcp_socket control(false, server.port + 1);
        if (control.fd < 0) continue;
        port_ = server.port;
      }
      // Not left running by a test that is killed.
      pid_ = spawn({"setpriv", "--pdeathsig", "TERM", "swtpm", "socket", "--tpm2", "--tpmstate",
                    "dir=" + state_.path.string(), "--server",
                    "type=tcp,port=" + std::to_string(port_), "--ctrl",
                    "type=tcp,port=" + std::to_string(port_ + 1), "--flags",
                    "not-need-init,startup-clear"});
      // Ready once both sockets accept; gone when swtpm could not bind.
      bool ended = false;
      while (!(accepts(port_ + 1) && accepts(port_))) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          ended = true;
          break;
        }
        sched_yield();
      }
      if (!ended) break;
    }
    EXPECT_EQ(tools("tpm2_createprimary -C o -g sha256 -G ecc256:aes128cfb -a "
                    "'restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth|"
                    "noda' -c srk.ctx && tpm2_evictcontrol -C o -c srk.ctx 0x81000001"),
              0);
  }
  ~soft_tpm() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  soft_tpm(const soft_tpm &) = delete;
  soft_tpm &operator=(const soft_tpm &) = delete;

  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

  // Runs tpm2-tools |commands| against this TPM in its state directory. With
  // no resource manager between them, what a tool leaves loaded is flushed.
  int tools(const std::string &commands) const {
    return shell("cd '" + state_.path.string() + "' && export TPM2TOOLS_TCTI='" + tcti() +
                 "' && (" + commands + ") >/dev/null 2>&1; status=$?; tpm2_flushcontext -t " +
                 ">/dev/null 2>&1; exit $status");
  }

  // Whether the key file at |key| signs on this TPM, the signature
  // verifying against |certificate|.
  bool signs(const fs::path &key, const fs::path &certificate) const {
    const fs::path dir = key.parent_path();
    return shell("cd '" + dir.string() + "' && printf 'to be signed' | openssl dgst -sha256 " +
                 "-binary >digest && TPM2OPENSSL_TCTI='" + tcti() +
                 "' openssl pkeyutl -sign -provider tpm2 -provider default -inkey '" +
                 key.string() + "' -in digest -pkeyopt digest:sha256 -out signature " +
                 ">/dev/null 2>&1 && openssl pkeyutl -verify -certin -inkey '" +
                 certificate.string() + "' -in digest -sigfile signature -pkeyopt " +
                 "digest:sha256 >/dev/null 2>&1") == 0;
  }

 private:
  scratch state_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Keys of the sizes the TPM is asked about, made once.
EVP_PKEY *key_of(int bits, unsigned exponent = 65537, int primes = 2) {
  static std::map<std::tuple<int, unsigned, int>, Owned<EVP_PKEY>> made;
  Owned<EVP_PKEY> &key = made[{bits, exponent, primes}];
  if (!key) {
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    Owned<BIGNUM> e(BN_new());
    EVP_PKEY *generated = nullptr;
    if (context && e && BN_set_word(e.get(), exponent) &&
        EVP_PKEY_keygen_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_primes(context.get(), primes) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) == 1)
      EVP_PKEY_keygen(context.get(), &generated);
    key.reset(generated);
  }
  EXPECT_TRUE(key);
  return key.get();
}

// The key's certificate, self-signed is not needed: the test's CA signs it.
struct credentials {
  EVP_PKEY *key;
  Owned<X509> certificate;
  bytes container;
  explicit credentials(EVP_PKEY *k)
      : key(k),
        certificate(make_certificate({.subject = {{"CN", "dev3"}}, .key = k})),
        container(make_container(
            {.key = k, .certificate = certificate.get(), .ca = {}, .password = password})) {}
};

const credentials &rsa(int bits, unsigned exponent = 65537) {
  static std::map<std::pair<int, unsigned>, std::unique_ptr<credentials>> made;
  auto &c = made[{bits, exponent}];
  if (!c) c = std::make_unique<credentials>(key_of(bits, exponent));
  return *c;
}

// What the tool prints for |c| without the key store: the report that must
// stay as it is.
std::string report_of(const credentials &c) {
  scratch dir;
  write_file(dir / "client.p12.3", c.container);
  fs::create_directory(dir / "out");
  const result r = run({(dir / "client.p12.3").string(), (dir / "out").string(), password});
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// The environment of a run with the key store on |tpm|.
std::vector<std::string> key_store(const soft_tpm &tpm, std::vector<std::string> more = {}) {
  std::vector<std::string> words{"env", "QUORVEL_KEY_STORE=tpm2", "QUORVEL_TPM_TCTI=" + tpm.tcti()};
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

std::vector<std::string> args(const scratch &dir) {
  return {(dir / "client.p12.3").string(), (dir / "out").string(), password};
}

// Whether |container| holds a key bag, at any depth of the safes it can
// open under |pass|.
bool has_key_bag(const bytes &container, const char *pass) {
  Owned<PKCS12> p12 = decode(container);
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  EXPECT_TRUE(safes);
  if (!safes) return true;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
    Owned<STACK_OF(PKCS12_SAFEBAG)> bags(OBJ_obj2nid(safe->type) == NID_pkcs7_data
                                             ? PKCS12_unpack_p7data(safe)
                                             : PKCS12_unpack_p7encdata(safe, pass, -1));
    EXPECT_TRUE(bags);
    for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
      const int nid = PKCS12_SAFEBAG_get_nid(sk_PKCS12_SAFEBAG_value(bags.get(), j));
      if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) return true;
    }
  }
  return false;
}

// The parent handle the key file names, read as an unsigned number.
uint64_t parent_of(const fs::path &key_file) {
  Owned<BIO> bio(BIO_new_file(key_file.c_str(), "r"));
  char *name = nullptr, *header = nullptr;
  unsigned char *der = nullptr;
  long length = 0;
  uint64_t parent = 0;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &der, &length)) {
    EXPECT_STREQ(name, "TSS2 PRIVATE KEY");
    const unsigned char *in = der;
    const std::unique_ptr<STACK_OF(ASN1_TYPE), void (*)(STACK_OF(ASN1_TYPE) *)> sequence(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &in, length),
        [](STACK_OF(ASN1_TYPE) * p) { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); });
    EXPECT_TRUE(sequence && sk_ASN1_TYPE_num(sequence.get()) == 5);
    if (sequence && sk_ASN1_TYPE_num(sequence.get()) == 5) {
      const ASN1_TYPE *oid = sk_ASN1_TYPE_value(sequence.get(), 0);
      char text[32] = "";
      OBJ_obj2txt(text, sizeof text, oid->value.object, 1);
      EXPECT_STREQ(text, "2.23.133.10.1.3");
      const ASN1_TYPE *number = sk_ASN1_TYPE_value(sequence.get(), 2);
      EXPECT_EQ(number->type, V_ASN1_INTEGER);  // positive, not negative
      ASN1_INTEGER_get_uint64(&parent, number->value.integer);
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return parent;
}

// RSA-2048 under the persistent storage key and RSA-3072 under a primary
// made from the owner hierarchy: each key file signs on its TPM, verifies
// against the certificate, names its parent, and the container is left
// with its certificate only. A retried run finds no key and leaves the key
// file alone; on a second TPM, or on its own once cleared, the key file does
// not load.
TEST(Tpm2, ImportedKeySignsOnItsTpmOnly) {
  if (const char *why = unusable()) GTEST_SKIP() << why;
  const struct {
    int bits;
    const char *parent;  // QUORVEL_TPM_PARENT, or null
    uint64_t handle;     // what the key file names
  } cases[] = {{2048, nullptr, 0x81000001}, {3072, "owner", 0x40000001}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    const credentials &made = rsa(c.bits);
    const std::string report = report_of(made);
    soft_tpm tpm;
    scratch dir;
    write_file(dir / "client.p12.3", made.container);
    fs::create_directory(dir / "out");
    std::vector<std::string> more;
    if (c.parent != nullptr) more.push_back(std::string("QUORVEL_TPM_PARENT=") + c.parent);
    const result r = run(args(dir), key_store(tpm, more));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, report);
    const fs::path key = dir / "out" / "client.key.3";
    const bytes blob = read_file(key);
    EXPECT_TRUE(
        std::string(blob.begin(), blob.end()).starts_with("-----BEGIN TSS2 PRIVATE KEY-----\n"));
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(parent_of(key), c.handle);
    const fs::path certificate = dir / "out" / "client.crt.3";
    EXPECT_TRUE(tpm.signs(key, certificate));
    const bytes rewritten = read_file(dir / "client.p12.3");
    EXPECT_FALSE(has_key_bag(rewritten, ""));
    EXPECT_EQ(PKCS12_verify_mac(decode(rewritten).get(), "", 0), 1);

    // The retried run: the same report, nothing rewritten.
    const result again = run(args(dir), key_store(tpm, more));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, report);
    EXPECT_EQ(read_file(key), blob);
    EXPECT_EQ(read_file(dir / "client.p12.3"), rewritten);
    EXPECT_FALSE(fs::exists(dir / "out" / "ca.crt.3"));

    // Bound to the TPM: another one's storage key cannot open it.
    const soft_tpm other;
    EXPECT_FALSE(other.signs(key, certificate));
    // Nor can its own once cleared, which changes the owner's seed.
    ASSERT_EQ(tpm.tools("tpm2_clear -c p"), 0);
    EXPECT_FALSE(tpm.signs(key, certificate));
  }
}

// A syslog daemon's socket for one run, bound over /dev/log in a mount
// namespace of the run's own (as the system log cases do).
const char *const over_dev_log = R"(sock=$1; shift
if [ ! -e /dev/log ]; then
  old=$(dirname "$sock")/dev; mkdir "$old" && mount --rbind /dev "$old" &&
    mount -t tmpfs -o mode=0755 tmpfs /dev || exit 99
  for e in "$old"/* "$old"/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    n=/dev/${e##*/}
    if [ -L "$e" ]; then cp -P "$e" "$n"
    elif [ -d "$e" ]; then mkdir "$n" && mount --rbind "$e" "$n"
    else touch "$n" && mount --bind "$e" "$n"; fi || exit 99
  done
  touch /dev/log || exit 99
fi
mount --bind "$sock" /dev/log || exit 99
exec "$@")";

struct log_socket {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  fs::path path;
  explicit log_socket(const fs::path &p) : path(p) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }
  ~log_socket() { close(fd); }
  log_socket(const log_socket &) = delete;
  log_socket &operator=(const log_socket &) = delete;
  std::vector<std::string> prefix(std::vector<std::string> environment) const {
    environment.insert(environment.end(), {"unshare", "--mount", "--propagation", "private", "sh",
                                           "-c", over_dev_log, "sh", path.string()});
    return environment;
  }
  std::string lines() const {
    std::string got;
    char datagram[16384];
    for (ssize_t n; (n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;)
      got.append(datagram, static_cast<size_t>(n)).append("\n");
    return got;
  }
};

// Every refusal comes before anything is written: the container as it
// was, the output directory empty, the cause in the system log. Never a
// key file in the clear instead.
TEST(Tpm2, RefusedBeforeAnythingIsWritten) {
  if (const char *why = unusable()) GTEST_SKIP() << why;
  const bool logged = geteuid() == 0;  // a mount namespace of the run's own
  const soft_tpm probe;
  const bool has_4096 = probe.tools("tpm2_testparms rsa4096") == 0;
  const tcp_socket refusing(false);  // a port where no TPM answers
  const std::string lock_out =
      "tpm2_createprimary -C o -G ecc256:aes128cfb -a "
      "'restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth' -c p.ctx && "
      "tpm2_evictcontrol -C o -c p.ctx 0x81000002 && tpm2_flushcontext -t && "
      "tpm2_dictionarylockout -s -n 1 -t 1000 -l 1000 && "
      "tpm2_createprimary -C o -G ecc256 -p right -c q.ctx && "
      "! tpm2_create -C q.ctx -P wrong -G rsa2048 -u a.pub -r a.priv";
  const struct {
    const char *name;
    EVP_PKEY *key;
    std::vector<std::string> environment;  // beyond the key store on the TPM
    std::string setup;                     // tpm2-tools commands first
    const char *ending;                    // what follows the report
    const char *cause;                     // in the system log
  } cases[] = {
      {"RSA-4096", has_4096 ? nullptr : key_of(4096), {}, "", "A failure\n0\n", "4096 bits failed"},
      {"exponent 3", key_of(2048, 3), {}, "", "A failure\n0\n", "exponent is not 65537"},
      {"three primes", key_of(2048, 65537, 3), {}, "", "A failure\n0\n", "more than two primes"},
      {"EC key", ec_key(), {}, "", "Unable to decode RSA key\n0\n", "not RSA"},
      {"no TPM",
       key_of(2048),
       {"QUORVEL_TPM_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(refusing.port)},
       "",
       "A failure\n0\n",
       "opening the TPM"},
      {"no such TCTI",
       key_of(2048),
       {"QUORVEL_TPM_TCTI=no-such-tcti"},
       "",
       "A failure\n0\n",
       "opening the TPM"},
      {"parent missing",
       key_of(2048),
       {"QUORVEL_TPM_PARENT=0x81000002"},
       "",
       "A failure\n0\n",
       "finding the storage key"},
      {"parent no handle",
       key_of(2048),
       {"QUORVEL_TPM_PARENT=0x1234"},
       "",
       "A failure\n0\n",
       "neither \"owner\" nor a persistent handle"},
      {"owner password set",
       key_of(2048),
       {"QUORVEL_TPM_PARENT=owner"},
       "tpm2_changeauth -c owner set",
       "A failure\n0\n",
       "authorization failure"},
      {"lockout",
       key_of(2048),
       {"QUORVEL_TPM_PARENT=0x81000002"},
       lock_out,
       "A failure\n0\n",
       "DA lockout"},
  };
  for (const auto &c : cases) {
    if (c.key == nullptr) continue;  // this TPM takes RSA-4096
    SCOPED_TRACE(c.name);
    const credentials made(c.key);
    const soft_tpm tpm;
    if (!c.setup.empty()) {
      ASSERT_EQ(tpm.tools(c.setup), 0);
    }
    scratch dir;
    write_file(dir / "client.p12.3", made.container);
    fs::create_directory(dir / "out");
    std::vector<std::string> environment = key_store(tpm, c.environment);
    const log_socket log(dir / "log");
    const result r = run(args(dir), logged ? log.prefix(environment) : environment);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("1\n") && r.out.ends_with("\n" + std::string(c.ending))) << r.out;
    EXPECT_EQ(r.err, "");  // the TSS2 libraries' own messages too
    EXPECT_EQ(read_file(dir / "client.p12.3"), made.container);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    if (logged) {
      EXPECT_NE(log.lines().find(c.cause), std::string::npos) << log.lines();
    }
  }
  // A key file that cannot be written is no skip: the key would be lost.
  {
    const soft_tpm tpm;
    scratch dir;
    write_file(dir / "client.p12.3", rsa(2048).container);
    const result r = run(args(dir), key_store(tpm));  // no output directory
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("\nA failure\n0\n")) << r.out;
    EXPECT_EQ(read_file(dir / "client.p12.3"), rsa(2048).container);
  }
  // A key store that is not there is refused before the container is read.
  scratch dir;
  write_file(dir / "client.p12.3", rsa(2048).container);
  fs::create_directory(dir / "out");
  const result r = run(args(dir), {"env", "QUORVEL_KEY_STORE=tpm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "A failure\n0\n");
  EXPECT_EQ(read_file(dir / "client.p12.3"), rsa(2048).container);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// The power lost at each flush, link and rename of a run, and at each of
// its connections to the TPM: at every point the key is in the container
// under its password or in a key file that signs, and the retried run
// completes with the same report.
TEST(Tpm2, PowerCutAnywhereThenRetried) {
  if (const char *why = unusable()) GTEST_SKIP() << why;
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  const credentials &made = rsa(2048);
  const std::string report = report_of(made);
  const soft_tpm tpm;
  const std::string calls = "connect,fsync,fdatasync,syncfs,linkat,renameat2,rename,renameat";
  std::map<std::string, int> counts;
  {
    scratch dir;
    write_file(dir / "client.p12.3", made.container);
    fs::create_directory(dir / "out");
    const result r =
        run(args(dir), key_store(tpm, under_strace({"-qq", "-o", (dir / "trace").string(), "-e",
                                                    "trace=" + calls})));
    ASSERT_EQ(r.status, 0);
    const bytes trace = read_file(dir / "trace");
    std::istringstream lines(std::string(trace.begin(), trace.end()));
    for (std::string line; std::getline(lines, line);)
      if (const size_t open = line.find('('); open != std::string::npos && !line.starts_with("+++"))
        ++counts[line.substr(0, open)];
  }
  // New files land by a link, the container by a rename.
  ASSERT_GT(counts["linkat"], 0);
  ASSERT_GT(counts["renameat2"] + counts["rename"] + counts["renameat"], 0);
  for (const auto &[name, count] : counts)
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(name + " " + std::to_string(n));
      scratch dir;
      write_file(dir / "client.p12.3", made.container);
      fs::create_directory(dir / "out");
      const result cut = run(
          args(dir), key_store(tpm, under_strace({"-o", "/dev/null", "-e", "trace=" + name, "-e",
                                                  "inject=" + name +
                                                      ":signal=KILL:when=" + std::to_string(n)})));
      EXPECT_EQ(cut.status, 128 + 9);
      // The power cut resets the TPM too: what the run had loaded is gone.
      tpm.tools("tpm2_flushcontext -t; tpm2_flushcontext -l; tpm2_flushcontext -s");
      const fs::path key = dir / "out" / "client.key.3";
      const fs::path certificate = dir / "certificate.pem";  // the files may not all be there
      write_pem(certificate, made.certificate.get());
      const bytes left = read_file(dir / "client.p12.3");
      if (left == made.container) {
        // The key under the old password; a key file, if any, is whole.
        if (fs::exists(key)) {
          EXPECT_TRUE(tpm.signs(key, certificate));
        }
      } else {
        EXPECT_FALSE(has_key_bag(left, ""));
        EXPECT_TRUE(tpm.signs(key, certificate));
      }
      const result retried = run(args(dir), key_store(tpm));
      EXPECT_EQ(retried.status, 0);
      EXPECT_EQ(retried.out, report);
      EXPECT_TRUE(tpm.signs(key, certificate));
      EXPECT_FALSE(has_key_bag(read_file(dir / "client.p12.3"), ""));
    }
}

// A program started with |words|, its standard input and output pipes of
// the test's, ended with the object.
class program {
 public:
  explicit program(std::vector<std::string> words) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = spawn(std::move(words), in[0], out[1]);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = fdopen(out[0], "r");
  }
  ~program() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    close(input_);
    if (output_ != nullptr) std::fclose(output_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  program(const program &) = delete;
  program &operator=(const program &) = delete;

  // The next line of its output; empty at the end.
  std::string line() {
    char buffer[4096];
    return output_ != nullptr && std::fgets(buffer, sizeof buffer, output_) != nullptr ? buffer
                                                                                       : "";
  }
  // The rest of its output, once it has ended.
  std::string rest() {
    std::string all;
    for (std::string l; !(l = line()).empty();) all += l;
    return all;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE *output_ = nullptr;
};

// End to end: a TLS 1.3 handshake with client authentication, the client
// signing through the key file the tool wrote. The tpm2 provider keeps
// several objects and digests in the TPM at once, which needs a resource
// manager: tpm2-abrmd, on a D-Bus session bus of the test's own.
TEST(Tpm2, TlsHandshakeThroughTheKeyFile) {
  if (const char *why = unusable()) GTEST_SKIP() << why;
  if (shell("command -v dbus-daemon >/dev/null && command -v tpm2-abrmd >/dev/null && "
            "command -v gdbus >/dev/null") != 0)
    GTEST_SKIP() << "dbus-daemon, tpm2-abrmd or gdbus is not installed";
  // The client is the host's openssl, which loads the TCTI from beside its
  // own libraries (also when the tool runs under qemu-arm).
  if (shell("dir=$(ldd \"$(command -v openssl)\" | sed -n 's/.*libcrypto[^ ]* => \\(.*\\)\\/[^/]*$/\\1/p' "
            "| head -n 1) && test -e \"$dir/libtss2-tcti-tabrmd.so.0\"") != 0)
    GTEST_SKIP() << "tpm2-abrmd's TCTI (libtss2-tcti-tabrmd0) is not installed";
  const credentials &made = rsa(2048);
  const soft_tpm tpm;
  scratch dir;
  write_file(dir / "client.p12.3", made.container);
  fs::create_directory(dir / "out");
  ASSERT_EQ(run(args(dir), key_store(tpm)).status, 0);

  // The bus prints its address once it listens; the resource manager's
  // name is on the bus once it serves.
  program bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
               "--address=unix:path=" + (dir / "bus").string()});
  std::string address = bus.line();
  ASSERT_FALSE(address.empty());
  address.pop_back();
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
  const std::string name = "org.quorvel.Test" + std::to_string(getpid());
  program manager(
      {"tpm2-abrmd", "--session", "--allow-root", "--tcti=" + tpm.tcti(), "--dbus-name=" + name});
  ASSERT_EQ(shell("gdbus wait --session --timeout 120 " + name), 0);

  const Owned<EVP_PKEY> server_key(EVP_RSA_gen(2048));
  ASSERT_TRUE(server_key);
  const Owned<X509> server_certificate =
      make_certificate({.subject = {{"CN", "server"}}, .key = server_key.get(), .serial = 2});
  write_pem(dir / "server.key", server_key.get());
  write_pem(dir / "server.crt", server_certificate.get());
  // Listening once it says where.
  program server({"openssl", "s_server", "-accept", "0", "-naccept", "1", "-tls1_3", "-Verify", "1",
                  "-cert", (dir / "server.crt").string(), "-key", (dir / "server.key").string()});
  std::string port, said_first;
  for (std::string l; port.empty() && !(l = server.line()).empty();) {
    said_first += l;
    if (l.starts_with("ACCEPT")) port = l.substr(l.rfind(':') + 1, l.size() - l.rfind(':') - 2);
  }
  ASSERT_FALSE(port.empty()) << said_first;
  const fs::path client_log = dir / "client.log";
  EXPECT_EQ(shell("cd '" + dir.path.string() + "' && echo Q | TPM2OPENSSL_TCTI='tabrmd:bus_name=" +
                  name + ",bus_type=session' openssl s_client -connect localhost:" + port +
                  " -tls1_3 -brief -provider tpm2 -provider default -key out/client.key.3 " +
                  "-cert out/client.crt.3 >'" + client_log.string() + "' 2>&1"),
            0);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const bytes log = read_file(client_log);
  const std::string said(log.begin(), log.end());
  EXPECT_NE(said.find("Protocol version: TLSv1.3"), std::string::npos) << said;
  const std::string heard = server.rest();
  EXPECT_NE(heard.find("subject=CN = dev3"), std::string::npos) << heard;
  EXPECT_NE(heard.find("1 server accepts that finished"), std::string::npos) << heard;
}

}  // namespace
