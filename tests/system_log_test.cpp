// SPDX-License-Identifier: Apache-2.0
// The cause of each failure in the system log. The tool runs in a mount
// namespace of its own where /dev/log is the test's socket, so that
// neither the machine's log nor a hook in the tool is needed.
#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// Runs the case's own setup in the namespace (a small file system to
// fill), binds the test's socket over /dev/log, then runs the rest of its
// arguments. Where the machine has no /dev/log there is nothing to bind
// over: /dev becomes a tmpfs holding the machine's entries, bound one by
// one, and an empty file for the socket. All of it in the namespace only.
const char *const over_dev_log = R"(sock=$1; setup=$2; shift 2
eval "$setup" || exit 99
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

// A syslog daemon's socket, for one run: the datagrams the tool sent are
// queued here by the time it has exited.
class listener {
 public:
  explicit listener(const fs::path &path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }
  ~listener() { close(fd_); }
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> got;
    char datagram[16384];
    for (ssize_t n; (n = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;)
      got.emplace_back(datagram, static_cast<size_t>(n));
    return got;
  }

  // The prefix that runs the tool with this socket as /dev/log,
  // |variables| in its environment, after the shell commands |setup|.
  std::vector<std::string> prefix(const std::vector<std::string> &variables,
                                  const std::string &setup = "") const {
    std::vector<std::string> words{"env"};
    words.insert(words.end(), variables.begin(), variables.end());
    words.insert(words.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               over_dev_log, "sh", path_.string(), setup});
    return words;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

const std::string password = "Do-not-log-me-7";

X509 *certified(const certificate_spec &shape) {
  static std::vector<Owned<X509>> kept;
  kept.push_back(make_certificate(shape));
  return kept.back().get();
}

bytes container_of(EVP_PKEY *key, X509 *certificate) {
  return make_container({.key = key, .certificate = certificate, .ca = {}, .password = password});
}

bytes good() {
  static const bytes made = container_of(rsa_key(), certified({.subject = {{"CN", "dev3"}}}));
  return made;
}

bytes with_mac_count(const bytes &container, long count) {
  Owned<PKCS12> p12 = decode(container);
  const ASN1_INTEGER *iterations = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
  ASN1_INTEGER_set(const_cast<ASN1_INTEGER *>(iterations), count);
  return encode(p12.get());
}

// What one case sets up in its directory: the container's path, what
// follows it on the command line, and the tool's environment.
struct run_setup {
  fs::path container;
  std::vector<std::string> after;  // after CONTAINER
  std::vector<std::string> variables;
  std::string in_namespace;  // shell commands run there first
};

// A shared directory (sticky, writable by all) and one of another user
// inside it.
fs::path shared_in(const scratch &dir) {
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  return shared;
}

TEST(SystemLog, OneLinePerCause) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const std::function<run_setup(const scratch &)> in_place = [](const scratch &dir) {
    write_file(dir / "client.p12.3", good());
    return run_setup{dir / "client.p12.3", {(dir / "out").string(), password}, {}, ""};
  };
  const auto with = [](bytes content, std::vector<std::string> after_directory = {password},
                       std::vector<std::string> variables = {}, std::string name = "client.p12.3") {
    return [=](const scratch &dir) {
      write_file(dir / name, content);
      std::vector<std::string> after{(dir / "out").string()};
      after.insert(after.end(), after_directory.begin(), after_directory.end());
      return run_setup{dir / name, after, variables, ""};
    };
  };
  const struct {
    const char *name;
    std::function<run_setup(const scratch &)> setup;
    std::string message;  // the last lines on standard output
    std::string stage;
    std::string cause;  // a part of the line
    bool made_with_the_legacy_module = false;  // not where OpenSSL was built without it
  } cases[] = {
      {"one argument",
       [](const scratch &dir) {
         return run_setup{dir / "client.p12.3", {}, {}, ""};
       },
       "Argument count failed\n0\n", "arguments", "1 given, CONTAINER and DIRECTORY needed"},
      {"no open descriptor", with(good(), {}, {"QUORVEL_PASSWORD_FD=250"}),
       "Cannot parse PKCS 12\n0\n", "password", "QUORVEL_PASSWORD_FD=250 names no open descriptor"},
      {"a password over the bound",
       with(good(), {}, {"QUORVEL_PASSWORD=" + std::string(1025, 'p')}),
       "Cannot parse PKCS 12\n0\n", "password", "QUORVEL_PASSWORD has 1025 bytes, 1024 allowed"},
      {"no container",
       [](const scratch &dir) {
         return run_setup{dir / "client.p12.3", {(dir / "out").string(), password}, {}, ""};
       },
       "Unable to file\n0\n", "loading", "does not open for reading: No such file or directory"},
      {"not PKCS#12", with(bytes(100, 'x')), "No PKCS 12\n0\n", "loading",
       "the 100 bytes read are no DER-encoded PKCS#12 container"},
      {"over 1 MiB", with(bytes(1024 * 1024 + 1, 0x30)), "Cannot parse PKCS 12\n0\n", "loading",
       "more than 1048576 bytes, 1048576 allowed"},
      {"a wrong password", with(good(), {"wrong"}), "Cannot parse PKCS 12\n0\n", "loading",
       "the MAC does not verify under the password given"},
      {"a count over the bound", with(with_mac_count(good(), 10000001)),
       "Cannot parse PKCS 12\n0\n", "loading", "asks for more than 10000000 iterations"},
      // The MAC at the bound, twice for the password change, and the safes.
      {"over the run budget", with(with_mac_count(good(), 10000000)), "Cannot parse PKCS 12\n0\n",
       "loading",
       "20008192 derivation blocks asked (the password change counts twice), 20000000 allowed"},
      // RC2 opens without the module (the tool's own provider); DES does not.
      {"DES certificates without the legacy module",
       [](const scratch &dir) {
         fs::create_directory(dir / "no-modules");
         write_file(dir / "client.p12.3",
                    make_container({.key = rsa_key(),
                                    .certificate = certified({.subject = {{"CN", "dev3"}}}),
                                    .ca = {},
                                    .password = password,
                                    .algorithms = {.key_pbe = NID_aes_256_cbc,
                                                   .cert_pbe = NID_des_cbc}}));
         return run_setup{dir / "client.p12.3",
                          {(dir / "out").string(), password},
                          {"OPENSSL_MODULES=" + (dir / "no-modules").string()},
                          ""};
       },
       "Cannot parse PKCS 12\n0\n", "loading", "OpenSSL's legacy module (legacy.so) is missing",
       true},
      {"another user's directory holds the container",
       [](const scratch &dir) {
         const fs::path theirs = shared_in(dir) / "theirs";
         fs::create_directory(theirs);
         EXPECT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
         write_file(theirs / "client.p12.3", good());
         return run_setup{theirs / "client.p12.3", {(dir / "out").string(), password}, {}, ""};
       },
       "Can't open new file\n0\n", "password change", "may not be rewritten"},
      // A file system of one inode more than its root needs: no room for
      // the new container's temporary beside it.
      {"no inode for the new container",
       [](const scratch &dir) {
         fs::create_directory(dir / "small");
         write_file(dir / "client.p12.3", good());
         const std::string small = (dir / "small").string();
         return run_setup{dir / "small" / "client.p12.3",
                          {(dir / "out").string(), password},
                          {},
                          "mount -t tmpfs -o nr_inodes=2 tmpfs '" + small + "' && cp '" +
                              (dir / "client.p12.3").string() + "' '" + small + "'"};
       },
       "A failure\n0\n", "password change",
       "writing the new container beside it failed: No space left on device; it is unchanged"},
      {"no inode for the key file",
       [](const scratch &dir) {
         fs::create_directory(dir / "full");
         write_file(dir / "client.p12.3", good());
         return run_setup{dir / "client.p12.3",
                          {(dir / "full").string(), password},
                          {},
                          "mount -t tmpfs -o nr_inodes=1 tmpfs '" + (dir / "full").string() + "'"};
       },
       "A failure\n0\n", "export", "No space left on device writing "},
      {"no certificate", with(container_of(rsa_key(), nullptr)), "Another error\n0\n", "report",
       "holds no certificate"},
      {"no common name", with(container_of(rsa_key(), certified({.subject = {{"O", "Example"}}}))),
       "Cannot find CN\n0\n", "report", "subject /O=Example has no common name"},
      {"an empty common name",
       with(container_of(rsa_key(), certified({.subject = {{"O", "Example"}, {"CN", ""}}}))),
       "Cannot find thing after CN\n0\n", "report", "is empty"},
      {"an EC key",
       with(container_of(ec_key(), certified({.subject = {{"CN", "ec"}}, .key = ec_key()}))),
       "Unable to decode RSA key\n0\n", "export", "the key is id-ecPublicKey, not RSA"},
      {"another user's key file in a shared directory",
       [](const scratch &dir) {
         const fs::path shared = shared_in(dir);
         write_file(shared / "client.key.3", bytes(1, 'k'));
         EXPECT_EQ(chown((shared / "client.key.3").c_str(), 65534, 65534), 0);
         write_file(dir / "client.p12.3", good());
         return run_setup{dir / "client.p12.3", {shared.string(), password}, {}, ""};
       },
       "A failure\n0\n", "export", "another user's entry at "},
      {"no index", with(good(), {password}, {}, "client.p12.x"),
       "quorvel: Scan for certificate index failed\n", "export", "has no index"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made_with_the_legacy_module && !OSSL_PROVIDER_available(nullptr, "legacy")) continue;
    scratch dir;
    fs::create_directory(dir / "out");
    const listener log(dir / "log");
    const run_setup s = c.setup(dir);
    std::vector<std::string> args{s.container.string()};
    args.insert(args.end(), s.after.begin(), s.after.end());
    const result r = run(args, log.prefix(s.variables, s.in_namespace));
    ASSERT_NE(r.status, 99) << "the namespace could not be set up";
    EXPECT_TRUE(r.out.ends_with(c.message)) << r.out;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> got = log.lines();
    ASSERT_EQ(got.size(), 1u);
    const std::string &line = got[0];
    // authpriv.err, the identity and the PID, then the container's path
    // and the stage.
    EXPECT_TRUE(line.starts_with("<83>")) << line;
    EXPECT_NE(line.find(" quorvel["), std::string::npos) << line;
    EXPECT_NE(line.find("]: " + s.container.string() + ": " + c.stage + ": "), std::string::npos)
        << line;
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
    EXPECT_EQ(line.find(password), std::string::npos) << line;
  }
}

// A container's name may hold anything: a newline in it cannot start a
// line of its own.
TEST(SystemLog, ControlBytesEscaped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  scratch dir;
  const listener log(dir / "log");
  const fs::path container = dir / "client.p12.3\nquorvel[1]: forged";
  const result r = run({container.string(), (dir / "out").string()}, log.prefix({}));
  EXPECT_EQ(r.out, "Unable to file\n0\n");
  const std::vector<std::string> got = log.lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find('\n'), std::string::npos);
  EXPECT_NE(got[0].find("client.p12.3\\012quorvel[1]: forged"), std::string::npos) << got[0];
}

// A container in a 0777 directory: another user removes the old one as
// soon as the run has exchanged the new one in, so the exchange cannot be
// undone. The log says what stands at the name: the new container.
TEST(SystemLog, ExchangeBackThatCannotRestoreSaysWhatStands) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  const auto prepare = [](const scratch &dir) {
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directory(dir / "box");
    chmod((dir / "box").c_str(), 0777);
    write_file(dir / "box" / "client.p12.3", good());
    return std::vector<std::string>{(dir / "box" / "client.p12.3").string(), (dir / "out").string(),
                                    password};
  };
  scratch reference;
  const traced_run t = run_traced(prepare(reference), {"-e", "trace=renameat2"});
  int exchange = 0;
  for (size_t i = 0; i < t.calls.size() && exchange == 0; ++i)
    if (t.calls[i].find("\"client.p12.3\"") != std::string::npos)
      exchange = static_cast<int>(i) + 1;
  ASSERT_GT(exchange, 0);

  scratch dir;
  const std::vector<std::string> args = prepare(dir);
  const listener log(dir / "log");
  std::vector<std::string> prefix = log.prefix({});
  const std::vector<std::string> traced = under_strace(
      stop_after_call({"-e", "trace=renameat2"}, "renameat2", exchange, dir / "trace"));
  prefix.insert(prefix.end(), traced.begin(), traced.end());
  const process p = start(args, prefix);
  const pid_t tool = wait_until_stopped(p, dir / "trace");
  ASSERT_GT(tool, 0);
  EXPECT_EQ(shell("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'rm -f " +
                  (dir / "box").string() + "/.client.p12.3.*'"),
            0);
  kill(tool, SIGCONT);
  const result r = finish(p);
  EXPECT_EQ(r.out, "A failure\n0\n");
  const std::vector<std::string> got = log.lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("password change: writing the new container beside it failed"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[0].find("the new container, under the empty password, stands at its name"),
            std::string::npos)
      << got[0];
}

}  // namespace
