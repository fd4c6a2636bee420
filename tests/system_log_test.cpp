// SPDX-License-Identifier: Apache-2.0
// The cause of each failure in the system log. The tool runs in a mount
// namespace of its own where /dev/log is the test's socket, so that
// neither the machine's log nor a hook in the tool is needed.
#include <fcntl.h>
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

// A file the tool inherits as its log descriptor, numbered high so that it
// is no standard one; what the tool wrote there is read back.
class log_file {
 public:
  explicit log_file(const fs::path &path) : path_(path) {
    const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fd_ = fcntl(opened, F_DUPFD, 40);  // without FD_CLOEXEC: inherited
    close(opened);
  }
  ~log_file() { close(fd_); }
  log_file(const log_file &) = delete;
  log_file &operator=(const log_file &) = delete;
  std::string variable() const { return "QUORVEL_LOG_FD=" + std::to_string(fd_); }
  std::string text() const {
    const bytes got = read_file(path_);
    return {got.begin(), got.end()};
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The message of a line as the system log got it: what follows the
// identity and PID.
std::string message_of(const std::string &datagram) {
  const size_t at = datagram.find("]: ");
  return at == std::string::npos ? "" : datagram.substr(at + 3);
}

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
    std::string also = "";                     // a further part of it
  } cases[] = {
      {"one argument",
       [](const scratch &dir) {
         return run_setup{dir / "client.p12.3", {}, {}, ""};
       },
       "Argument count failed\n0\n", "arguments", "1 given, CONTAINER and DIRECTORY needed"},
      {"no open descriptor", with(good(), {}, {"QUORVEL_PASSWORD_FD=250"}),
       "Cannot parse PKCS 12\n0\n", "password", "QUORVEL_PASSWORD_FD names no open descriptor"},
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
      // MD4 is only in the module: the MAC cannot be checked at all.
      {"an MD4 MAC without the legacy module",
       [](const scratch &dir) {
         fs::create_directory(dir / "no-modules");
         protection md4 = modern;
         md4.mac = [] { return EVP_get_digestbyname("MD4"); };
         write_file(dir / "client.p12.3", with_mac(good(), password, md4));
         return run_setup{dir / "client.p12.3",
                          {(dir / "out").string(), password},
                          {"OPENSSL_MODULES=" + (dir / "no-modules").string()},
                          ""};
       },
       "Cannot parse PKCS 12\n0\n", "loading",
       "the MAC's digest MD4 is not available: OpenSSL says unsupported", true,
       "OpenSSL's legacy module (legacy.so) is missing"},
      {"another user's directory holds the container",
       [](const scratch &dir) {
         const fs::path theirs = shared_in(dir) / "theirs";
         fs::create_directory(theirs);
         EXPECT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
         write_file(theirs / "client.p12.3", good());
         return run_setup{theirs / "client.p12.3", {(dir / "out").string(), password}, {}, ""};
       },
       "Can't open new file\n0\n", "password change",
       "may not be rewritten: it stands under another user's directory in a shared one"},
      {"another user's container in a shared directory",
       [](const scratch &dir) {
         const fs::path theirs = shared_in(dir) / "client.p12.3";
         write_file(theirs, good());
         EXPECT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
         return run_setup{theirs, {(dir / "out").string(), password}, {}, ""};
       },
       "Can't open new file\n0\n", "password change",
       "may not be rewritten: it belongs to another user in a shared directory; it is unchanged"},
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
    const log_file descriptor(dir / "descriptor.log");
    run_setup s = c.setup(dir);
    s.variables.push_back(descriptor.variable());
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
    EXPECT_NE(line.find(c.also), std::string::npos) << line;
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    // The same line on the caller's descriptor.
    EXPECT_EQ(descriptor.text(), message_of(line) + "\n");
  }
}

// The log descriptor is refused where it would mix with the protocol or
// names nothing usable, and one that cannot be written changes nothing:
// standard output and the status are a run's without it.
TEST(SystemLog, LogDescriptorRefusedOrBroken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  int broken[2];
  ASSERT_EQ(pipe(broken), 0);
  close(broken[0]);                                   // a write there fails with EPIPE
  const int read_only = open("/dev/null", O_RDONLY);  // one there fails with EBADF
  const struct {
    std::string value;
    const char *refusal;  // the system log's warning; null when it is used
  } cases[] = {
      {"0", "names standard input, output or error"},
      {"1", "names standard input, output or error"},
      {"2", "names standard input, output or error"},
      {"x3", "is not a descriptor number"},
      {" 3", "is not a descriptor number"},
      {"", "is not a descriptor number"},
      {"250", "names no open descriptor"},
      {std::to_string(broken[1]), nullptr},
      {std::to_string(read_only), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("QUORVEL_LOG_FD=" + c.value);
    for (const bool opens : {true, false}) {
      scratch dir;
      const listener log(dir / "log");
      write_file(dir / "client.p12.3", good());
      const result r =
          run({(dir / "client.p12.3").string(), (dir / "out").string(), opens ? password : "wrong"},
              log.prefix({"QUORVEL_LOG_FD=" + c.value}));
      EXPECT_EQ(r.out, opens ? lines({"1", "0", "CN=Test CA", "CN=dev3", "dev3", "1577836800",
                                      "1893456000"})
                             : "Cannot parse PKCS 12\n0\n");
      EXPECT_EQ(r.status, opens ? 0 : 1);
      EXPECT_EQ(r.err, "");
      const std::vector<std::string> got = log.lines();
      ASSERT_EQ(got.size(), (c.refusal != nullptr ? 1u : 0u) + (opens ? 0u : 1u));
      if (c.refusal != nullptr) {
        // authpriv.warning
        EXPECT_TRUE(got[0].starts_with("<84>")) << got[0];
        EXPECT_NE(got[0].find(": log: QUORVEL_LOG_FD " + std::string(c.refusal)), std::string::npos)
            << got[0];
      }
    }
  }
  close(broken[1]);
  close(read_only);
}

// A container's name may hold anything: no name can start a line of its
// own or read like another name. The password put in the descriptor's
// variable by mistake is never logged, nor is any value of it.
TEST(SystemLog, NamesAndValuesEscapedOrLeftOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const struct {
    const char *name;
    std::string file;  // the container's base name
    std::vector<std::string> variables;
    std::string shown;   // a part of the line
    std::string hidden;  // never in the line
  } cases[] = {
      {"a newline",
       "client.p12.3\nquorvel[1]: forged",
       {},
       "client.p12.3\\012quorvel[1]: forged",
       "\n"},
      {"a backslash and digits, which read like an escaped newline",
       "client.p12.3\\012x",
       {},
       "client.p12.3\\134012x",
       "3\\012x"},
      {"bytes that are not UTF-8",
       "client.p12.3\xff\xfe\xc3",
       {},
       "client.p12.3\\377\\376\\303",
       "\xff"},
      {"an overlong slash", "client.p12.3\xc0\xaf", {}, "client.p12.3\\300\\257", "\xc0"},
      {"NEL, a C1 control", "client.p12.3\xc2\x85x", {}, "client.p12.3\\302\\205x", "\xc2"},
      {"DEL", "client.p12.3\x7f", {}, "client.p12.3\\177", "\x7f"},
      {"UTF-8 stays as it is",
       "client.p12.3-\xc3\xa9\xe2\x82\xac",
       {},
       "client.p12.3-\xc3\xa9\xe2\x82\xac",
       "\\303"},
      {"a password in QUORVEL_PASSWORD_FD",
       "client.p12.3",
       {"QUORVEL_PASSWORD_FD=s3cr3t"},
       "QUORVEL_PASSWORD_FD is not a descriptor number (decimal digits): 6 bytes",
       "s3cr3t"},
      {"a PIN in QUORVEL_PASSWORD_FD",
       "client.p12.3",
       {"QUORVEL_PASSWORD_FD=8675309"},
       "QUORVEL_PASSWORD_FD names no open descriptor",
       "8675309"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const listener log(dir / "log");
    const log_file descriptor(dir / "descriptor.log");
    std::vector<std::string> variables = c.variables;
    variables.push_back(descriptor.variable());
    const fs::path container = dir / c.file;
    const result r = run({container.string(), (dir / "out").string()}, log.prefix(variables));
    EXPECT_EQ(r.out, c.variables.empty() ? "Unable to file\n0\n" : "Cannot parse PKCS 12\n0\n");
    const std::vector<std::string> got = log.lines();
    ASSERT_EQ(got.size(), 1u);
    const std::string line = message_of(got[0]);
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find(c.hidden), std::string::npos) << line;
    EXPECT_EQ(descriptor.text(), line + "\n");
  }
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
  // The directory's warning first (others may write it), then the failure.
  std::vector<std::string> got = log.lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("shared directory: "), std::string::npos) << got[0];
  got.erase(got.begin());
  EXPECT_NE(got[0].find("password change: writing the new container beside it failed"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[0].find("the new container, under the empty password, stands at its name"),
            std::string::npos)
      << got[0];
}

// A directory whose entries the run does not trust (others may write it
// without the sticky bit) is said once, at authpriv.warning, with why and
// what to change, however many entries it judged there; the same directory
// with the sticky bit is not.
TEST(SystemLog, DirectoryOthersMayRenameSaidOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const struct {
    const char *name;
    gid_t group;
    mode_t mode;
    const char *why;  // empty: no line
  } cases[] = {
    {"writable by everyone", 0, 0777, "everyone may write it"},
    {"a group with another member", 65534, 02775, "its group nogroup is the primary group of"},
    {"writable by everyone, sticky", 0, 01777, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch dir;
    const fs::path out = fs::canonical(dir.path) / "open";
    fs::create_directory(out);
    ASSERT_EQ(chown(out.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
    for (const char *name : {"client.key.3", "client.crt.3", "ca.crt.3"})
      write_file(out / name, bytes(1, 'x'));
    write_file(dir / "client.p12.3", good());
    const listener log(dir / "log");
    const result r = run({(dir / "client.p12.3").string(), out.string(), password}, log.prefix({}));
    ASSERT_NE(r.status, 99) << "the namespace could not be set up";
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> got = log.lines();
    if (*c.why == '\0') {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const std::string &line = got[0];
    EXPECT_TRUE(line.starts_with("<84>")) << line;
    EXPECT_NE(line.find(": shared directory: " + out.string() + ": "), std::string::npos) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find("set the sticky bit"), std::string::npos) << line;
  }
}

}  // namespace
