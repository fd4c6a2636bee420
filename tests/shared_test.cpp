// SPDX-License-Identifier: Apache-2.0
// Root's run against other local users: links and files planted in shared
// directories, a container swapped during the run, and signals that stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "fixtures.hpp"
#include "other_users.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

// The call to freeze a run at, found in a reference trace of the same run:
// its name and how many calls of that name strace let through up to it
// (only those on the paths |filter| names, -P PATH, if any). The freeze
// follows the code when the order of its calls changes.
struct call_point {
  std::vector<std::string> filter;
  std::string syscall;
  int when = 0;
};

// The first call of a run of |args|, traced with the calls |traced| lists
// (strace's -e trace=), whose line holds |needle|, after the first line
// that holds |after|, if given.
call_point first_call(const std::vector<std::string> &args, const std::vector<std::string> &filter,
                      const std::string &traced, const std::string &needle,
                      const std::string &after = "") {
  scratch dir;
  std::vector<std::string> options{"-o", (dir / "trace").string(), "-e", "trace=" + traced};
  options.insert(options.end(), filter.begin(), filter.end());
  run(args, under_strace(options));
  std::map<std::string, int> seen;
  bool started = after.empty();
  std::ifstream in(dir / "trace");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    const std::string name = line.substr(0, line.find('('));
    ++seen[name];
    if (!started) {
      started = line.find(after) != std::string::npos;
    } else if (line.find(needle) != std::string::npos) {
      return {filter, name, seen[name]};
    }
  }
  ADD_FAILURE() << "no call holds " << needle;
  return {};
}

// Runs |args| stopped right after the call |at|, runs |act| while it is
// stopped, and lets it finish.
result frozen_at(const std::vector<std::string> &args, const call_point &at,
                 const std::function<void()> &act) {
  scratch traced;
  std::vector<std::string> filter = at.filter;
  filter.insert(filter.end(), {"-e", "trace=" + at.syscall});
  const process p =
      start(args, under_strace(stop_after_call(filter, at.syscall, at.when, traced / "trace")));
  const pid_t tool = wait_until_stopped(p, traced / "trace");
  EXPECT_GT(tool, 0);
  if (tool > 0) {
    act();
    kill(tool, SIGCONT);
  }
  return finish(p);
}

// What another user plants in a shared output directory is neither
// followed nor written: the run fails after the report. The caller's own
// link and file there are replaced as anywhere.
TEST(SharedDirectory, PlantedLinksAndFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const struct {
    const char *name;
    const char *planted;  // run by the other user, in the shared directory
    const char *path;     // what it made, which must stay as it is
  } cases[] = {
      {"a link to root's file", "ln -s ../victim client.crt.3", "client.crt.3"},
      {"a file for the key", ": > client.key.3; chmod 666 client.key.3", "client.key.3"},
      {"a link on the way to the output directory", "ln -s .. out", "out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shared_setup s;
    write_file(s.dir / "client.p12.3", dev3_container(""));
    as_other_user("cd " + s.shared.string() + " && " + c.planted);
    const struct stat before = status_of(s.shared / c.path);
    const fs::path out = std::string(c.path) == "out" ? s.shared / "out" : s.shared;
    const result r = run({(s.dir / "client.p12.3").string(), out.string()});
    EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(s.victim), bytes(64, 'v'));
    const struct stat after = status_of(s.shared / c.path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(fs::exists(s.dir / "client.key.3"));
    EXPECT_TRUE(temporaries_in(s.shared).empty());
  }

  shared_setup s;
  write_file(s.dir / "client.p12.3", dev3_container(""));
  fs::create_directory(s.dir / "mine");
  write_file(s.dir / "mine" / "cert.pem", bytes(10, 'c'));
  fs::create_symlink(s.dir / "mine" / "cert.pem", s.shared / "client.crt.3");
  write_file(s.shared / "client.key.3", bytes(10, 'k'));
  const result r = run({(s.dir / "client.p12.3").string(), s.shared.string()});
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_TRUE(fs::is_symlink(s.shared / "client.crt.3"));
  EXPECT_EQ(text(s.dir / "mine" / "cert.pem"), pem(own_certificate()));
  EXPECT_EQ(text(s.shared / "client.key.3"), pem_rsa_key(rsa_key()));
}

// A link another user planted as the container is not followed through a
// shared directory: the kernel's own protection would refuse to open it.
TEST(SharedDirectory, PlantedContainerLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  shared_setup s;
  write_file(s.dir / "real.p12", dev3_container("secret"));
  chmod((s.dir / "real.p12").c_str(), 0644);
  as_other_user("ln -s ../real.p12 " + (s.shared / "client.p12.3").string());
  const bytes before = read_file(s.dir / "real.p12");
  const result r = run({(s.shared / "client.p12.3").string(), (s.dir / "out").string(), "secret"});
  EXPECT_EQ(r.out, "Unable to file\n0\n");
  EXPECT_EQ(read_file(s.dir / "real.p12"), before);
}

// The container's name swapped while the run derives its keys, for a link
// to root's file or for another container: nothing is overwritten.
TEST(SharedDirectory, ContainerSwappedDuringTheRun) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  for (const bool to_link : {true, false}) {
    SCOPED_TRACE(to_link ? "a link to root's file" : "a newer container");
    scratch dir;
    const fs::path container = dir / "client.p12.3";
    write_file(container, dev3_container("secret"));
    write_file(dir / "victim", bytes(64, 'v'));
    // The run stops once it has read the container and closed it: the
    // first close of it after a read, in a run of a copy.
    scratch copy;
    write_file(copy / "client.p12.3", dev3_container("secret"));
    call_point closed =
        first_call({(copy / "client.p12.3").string(), (copy / "out").string(), "secret"},
                   {"-P", (copy / "client.p12.3").string()}, "read,close", "close(", "read(");
    ASSERT_GT(closed.when, 0);
    closed.filter = {"-P", container.string()};
    const result r = frozen_at({container.string(), (dir / "out").string(), "secret"}, closed, [&] {
      fs::rename(container, dir / "moved.p12");
      if (to_link) {
        fs::create_symlink(dir / "victim", container);
      } else {
        write_file(dir / "newer", bytes(64, 'n'));
        fs::rename(dir / "newer", container);
      }
    });
    EXPECT_EQ(r.out, "Can't open new file\n0\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "victim"), bytes(64, 'v'));
    EXPECT_EQ(fs::is_symlink(container), to_link);
    if (!to_link) {
      EXPECT_EQ(read_file(container), bytes(64, 'n'));
    }
    EXPECT_TRUE(temporaries_in(dir.path).empty());
  }
}

// After the password is gone the container is a key in the clear: others
// lose their permissions on it; owner, group and the rest stay.
TEST(SharedDirectory, RewrittenContainerLosesOtherReaders) {
  scratch dir;
  const fs::path container = dir / "client.p12.3";
  write_file(container, dev3_container("secret"));
  chmod(container.c_str(), 0664);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(container.c_str(), 0, 65534), 0);
  }
  const result r = run({container.string(), (dir / "out").string(), "secret"});
  EXPECT_EQ(r.out, dev3_report);
  const struct stat st = status_of(container);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// An empty DIRECTORY names no directory: nothing is written, least of all
// into the root directory.
TEST(SharedDirectory, EmptyDirectoryIsNone) {
  scratch dir;
  write_file(dir / "client.p12.987654", dev3_container(""));
  const result r = run({(dir / "client.p12.987654").string(), ""});
  EXPECT_EQ(r.out, dev3_report);
  EXPECT_EQ(r.status, 0);
  for (const char *name : {"client.key.987654", "client.crt.987654", "ca.crt.987654"})
    EXPECT_FALSE(fs::exists(fs::path("/") / name)) << name;
}

// Errors other than a place the caller cannot use fail the run: a
// read-only file system under the output directory.
TEST(SharedDirectory, ReadOnlyOutputFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  scratch dir;
  fs::create_directory(dir / "out");
  if (shell("mount -t tmpfs -o ro,size=64k none " + (dir / "out").string()) != 0)
    GTEST_SKIP() << "cannot mount here";
  write_file(dir / "client.p12.3", dev3_container(""));
  const result r = run({(dir / "client.p12.3").string(), (dir / "out").string()});
  shell("umount " + (dir / "out").string());
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
}

// A supervisor's SIGTERM, or a SIGHUP, at every call that writes, flushes
// or names a file, counted in a whole run first: the run ends by that
// signal, never with status 0, no temporary is left, and every path holds
// its old or its whole new content. The same where the file system has no
// unnamed files (EOPNOTSUPP at the container's or at the key's unnamed
// open): the named temporary, under no password or the key in the clear,
// is removed before the signal ends the process.
TEST(Signals, StopCleanlyAtEveryCall) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  const bytes original = dev3_container("secret");
  const auto prepare = [&](const scratch &dir) {
    write_file(dir / "client.p12.3", original);
    fs::create_directory(dir / "out");
    return std::vector<std::string>{(dir / "client.p12.3").string(), (dir / "out").string(),
                                    "secret"};
  };
  const auto calls_of = [](const traced_run &t, const std::string &name) {
    std::vector<std::string> found;
    for (const std::string &line : t.calls)
      if (line.starts_with(name + "(")) found.push_back(line);
    return found;
  };
  scratch probe;
  const traced_run opens = run_traced(prepare(probe), {"-e", "trace=openat"});
  std::vector<int> unnamed;  // the container's, then each output file's
  const std::vector<std::string> openats = calls_of(opens, "openat");
  for (size_t i = 0; i < openats.size(); ++i)
    if (openats[i].find("O_TMPFILE") != std::string::npos)
      unnamed.push_back(static_cast<int>(i) + 1);
  ASSERT_GE(unnamed.size(), 2u);

  const struct {
    const char *name;
    std::vector<std::string> fallback;  // strace's options that force it
    const char *named;                  // the name the fallback gives, or null
  } kinds[] = {
      {"unnamed temporaries", {}, nullptr},
      {"the container's named temporary",
       {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed[0])},
       ".client.p12.3."},
      {"the key's named temporary",
       {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(unnamed[1])},
       ".client.key.3."},
  };
  const std::vector<std::string> names{"write", "fsync", "linkat", "renameat2"};
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.name);
    scratch whole;
    std::vector<std::string> counting = kind.fallback;
    counting.insert(counting.end(), {"-e", "trace=openat,write,fsync,linkat,renameat2"});
    const traced_run counted = run_traced(prepare(whole), counting);
    ASSERT_EQ(counted.r.out, dev3_report);
    if (kind.named != nullptr) {
      // The fallback ran: the temporary had a name before its rename.
      bool named = false;
      for (const std::string &line : calls_of(counted, "renameat2"))
        named = named || line.find(kind.named) != std::string::npos;
      ASSERT_TRUE(named);
    }
    for (const std::string &name : names) {
      const size_t count = calls_of(counted, name).size();
      for (size_t n = 1; n <= count; ++n) {
        for (const std::string signal : {"TERM", "HUP"}) {
          if (signal == "HUP" && kind.named != nullptr) continue;
          SCOPED_TRACE(name + " " + std::to_string(n) + " of " + std::to_string(count) + " " +
                       signal);
          scratch dir;
          const std::vector<std::string> args = prepare(dir);
          std::vector<std::string> options{"-o", "/dev/null"};
          options.insert(options.end(), kind.fallback.begin(), kind.fallback.end());
          options.insert(options.end(), {"-e", "inject=" + name + ":signal=" + signal +
                                                   ":when=" + std::to_string(n)});
          const result r = run(args, under_strace(options));
          EXPECT_EQ(r.status, 128 + (signal == "TERM" ? SIGTERM : SIGHUP)) << r.out << r.err;
          EXPECT_TRUE(temporaries_in(dir.path).empty());
          EXPECT_TRUE(temporaries_in(dir / "out").empty());
          for (const auto &entry : fs::directory_iterator(whole / "out")) {
            const fs::path written = dir / "out" / entry.path().filename();
            EXPECT_TRUE(!fs::exists(written) || read_file(written) == read_file(entry.path()))
                << written;
          }
          EXPECT_TRUE(read_file(dir / "client.p12.3") == original ||
                      run({(dir / "client.p12.3").string(), (dir / "out").string()}).status == 0);
        }
      }
    }
  }
}

// The how-manieth call of |syscall| in a run is the first whose line holds
// |needle|.
int call_with(const scratch &dir, const std::string &syscall, const std::string &needle) {
  const fs::path trace = dir / "trace";
  const result r = run({(dir / "client.p12.3").string(), (dir / "out").string()},
                       under_strace({"-o", trace.string(), "-e", "trace=" + syscall}));
  EXPECT_EQ(r.out, dev3_report);
  const bytes log = read_file(trace);
  std::istringstream in(std::string(log.begin(), log.end()));
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(syscall + "(")) continue;
    ++n;
    if (line.find(needle) != std::string::npos) return n;
  }
  return 0;
}

int openat_with(const scratch &dir, const std::string &needle) {
  return call_with(dir, "openat", needle);
}

// A link put at an output file's name after the run found the name and
// before it replaces it: the name changed under the run, which fails
// rather than skip the file.
TEST(SharedDirectory, OutputNameChangedDuringTheRun) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  scratch probe;
  write_file(probe / "client.p12.3", dev3_container(""));
  fs::create_directory(probe / "out");
  const int looked = call_with(probe, "newfstatat", "\"client.crt.3\"");
  ASSERT_GT(looked, 0);
  scratch dir;
  write_file(dir / "client.p12.3", dev3_container(""));
  fs::create_directory(dir / "out");
  write_file(dir / "victim", bytes(64, 'v'));
  // The run stops once it has looked the name up.
  scratch traced;
  const process p =
      start({(dir / "client.p12.3").string(), (dir / "out").string()},
            under_strace(stop_after_call({"-e", "trace=newfstatat"}, "newfstatat", looked,
                                         traced / "trace")));
  const pid_t tool = wait_until_stopped(p, traced / "trace");
  EXPECT_GT(tool, 0);
  fs::create_symlink(dir / "victim", dir / "out" / "client.crt.3");
  if (tool > 0) kill(tool, SIGCONT);
  const result r = finish(p);
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "victim"), bytes(64, 'v'));
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "client.crt.3"));
}

// Making the key's temporary, or opening the output directory, fails: for
// lack of descriptors or memory the run fails after the report; where the file system has no
// unnamed files, a named one serves, and a kill then leaves it behind, mode 0600.
TEST(SharedDirectory, CreatingTheTemporary) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  scratch probe;
  write_file(probe / "client.p12.3", dev3_container(""));
  fs::create_directory(probe / "out");
  const int at = openat_with(probe, "O_TMPFILE");
  const int out = openat_with(probe, "\"out\", ");
  ASSERT_GT(at, 0);
  ASSERT_GT(out, 0);
  const std::string when = ":when=" + std::to_string(at);
  const struct {
    std::vector<std::string> inject;
    std::string out;
    int status;
    bool named_left;
  } cases[] = {
      {{"-e", "inject=openat:error=EMFILE" + when}, dev3_report + "A failure\n0\n", 1, false},
      {{"-e", "inject=openat:error=ENOMEM" + when}, dev3_report + "A failure\n0\n", 1, false},
      {{"-e", "inject=openat:error=EMFILE:when=" + std::to_string(out)},
       dev3_report + "A failure\n0\n",
       1,
       false},
      {{"-e", "inject=openat:error=EOPNOTSUPP" + when}, dev3_report, 0, false},
      {{"-e", "inject=openat:error=EOPNOTSUPP" + when, "-e", "inject=fsync:signal=KILL:when=1"},
       "",
       128 + SIGKILL,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.inject.back());
    scratch dir;
    write_file(dir / "client.p12.3", dev3_container(""));
    fs::create_directory(dir / "out");
    std::vector<std::string> prefix = under_strace({"-o", "/dev/null"});
    prefix.insert(prefix.end(), c.inject.begin(), c.inject.end());
    const result r = run({(dir / "client.p12.3").string(), (dir / "out").string()}, prefix);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> left = temporaries_in(dir / "out");
    // Killed at the key's flush, the first of the run: the key's named
    // temporary; the certificates' are still unnamed, and leave nothing.
    EXPECT_EQ(left.size(), c.named_left ? 1u : 0u);
    for (const std::string &name : left) {
      if (!name.starts_with(".client.key.3.")) continue;
      EXPECT_EQ(status_of(dir / "out" / name).st_mode & 07777, 0600u);
    }
    if (c.status == 0) {
      EXPECT_EQ(text(dir / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
    }
  }
}

// Root's run where another user acts during it: their application
// directory app/ (theirs, 0755) with their container in app/in, their
// output directories and their own key file in app/own, root's own link app/client.crt.3 to root's
// certificate file, a sticky shared/, root's victim, and root's secrets/
// (0700: a container of root's own, an earlier key, the certificate file),
// and the same container of root's in a file everyone may write.
struct walk_layout {
  scratch dir;
  fs::path app = dir / "app", shared = dir / "shared", victim = dir / "victim",
           secrets = dir / "secrets";
  bytes secret_container;
  walk_layout() {
    static const Owned<X509> secret =
        make_certificate({.subject = {{"CN", "root secret"}}, .key = rsa_key(2)});
    secret_container =
        make_container({.key = rsa_key(2), .certificate = secret.get(), .ca = {}, .password = ""});
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    write_file(victim, bytes(64, 'v'));
    chmod(victim.c_str(), 0600);
    fs::create_directories(secrets / "out");
    chmod(secrets.c_str(), 0700);
    write_file(secrets / "client.p12.3", secret_container);
    write_file(secrets / "out" / "client.key.3", bytes(8, 'k'));
    write_file(secrets / "client.crt.3", bytes(8, 'c'));
    write_file(dir / "client.p12.3", dev3_container(""));
    fs::create_directory(app);
    EXPECT_EQ(chown(app.c_str(), 65534, 65534), 0);
    as_other_user("cd " + app.string() +
                  " && mkdir in out mid mid/out own && echo old > own/client.key.3");
    write_file(app / "in" / "client.p12.3", dev3_container(""));
    EXPECT_EQ(chown((app / "in" / "client.p12.3").c_str(), 65534, 65534), 0);
    fs::create_symlink(secrets / "client.crt.3", app / "client.crt.3");
    // Root's container that everyone may read and write, which
    // protected_hardlinks=1 lets them link to.
    write_file(dir / "public.p12", secret_container);
    chmod((dir / "public.p12").c_str(), 0666);
  }
};

// Another user swaps a name right after the walk first looks it up, found
// in a reference run: their container for a hard link to root's, a
// directory for a link to root's, root's own link for one of theirs, a
// directory made where there was none, a directory at an output name once
// its temporary is linked, that temporary removed, their own file for
// another once it is judged.
// The run uses what it judged, never what took its place; nothing is
// written through or into what they made, and a failure after the report
// is said.
TEST(SharedDirectory, NamesSwappedDuringTheWalk) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const struct {
    const char *name;
    std::function<std::vector<std::string>(const walk_layout &)> args;
    const char *needle;  // in the line of the call to stop after
    const char *after;   // in a line before it
    std::function<std::string(const walk_layout &)> act;  // run by the other user
    std::string out;
    std::function<void(const walk_layout &)> expect;
  } cases[] = {
      {"their container's directory, for a link to root's",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.app / "in" / "client.p12.3").string(),
                                         (l.app / "out").string()};
       },
       "\"in\"", "",
       [](const walk_layout &l) {
         return "cd " + l.app.string() + " && mv in in.x && ln -s " + l.secrets.string() + " in";
       },
       dev3_report,
       [](const walk_layout &l) {
         EXPECT_EQ(text(l.app / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
       }},
      {"their container, for a hard link to root's",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.app / "in" / "client.p12.3").string(),
                                         (l.app / "out").string()};
       },
       "\"client.p12.3\"", "",
       [](const walk_layout &l) {
         return "cd " + l.app.string() + "/in && ln -f " + (l.dir / "public.p12").string() +
                " client.p12.3";
       },
       "Unable to file\n0\n",
       [](const walk_layout &l) { EXPECT_TRUE(fs::is_empty(l.app / "out")); }},
      {"a directory on the output directory's path, for a link to root's",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.dir / "client.p12.3").string(),
                                         (l.app / "mid" / "out").string()};
       },
       "\"mid\"", "",
       [](const walk_layout &l) {
         return "cd " + l.app.string() + " && mv mid mid.x && ln -s " + l.secrets.string() + " mid";
       },
       dev3_report,
       [](const walk_layout &l) {
         EXPECT_EQ(text(l.app / "mid.x" / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
       }},
      {"root's own link, for theirs to root's victim",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.dir / "client.p12.3").string(), l.app.string()};
       },
       "\"client.crt.3\"", "",
       [](const walk_layout &l) {
         return "cd " + l.app.string() + " && ln -s " + l.victim.string() +
                " new && mv -T new client.crt.3";
       },
       dev3_report,
       [](const walk_layout &l) {
         EXPECT_EQ(text(l.secrets / "client.crt.3"), pem(own_certificate()));
         EXPECT_EQ(fs::read_symlink(l.app / "client.crt.3"), l.victim);
       }},
      {"the output directory, made once the walk found none",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.dir / "client.p12.3").string(),
                                         (l.shared / "prov").string()};
       },
       "\"prov\"", "",
       [](const walk_layout &l) {
         return "cd " + l.shared.string() +
                " && mkdir prov && : > prov/client.key.3 && chmod 644 prov/client.key.3";
       },
       dev3_report,
       [](const walk_layout &l) {
         EXPECT_EQ(status_of(l.shared / "prov" / "client.key.3").st_size, 0);
         EXPECT_EQ(status_of(l.shared / "prov" / "client.key.3").st_uid, 65534u);
       }},
      {"a directory at the key's name, once its temporary is flushed",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.dir / "client.p12.3").string(), l.shared.string()};
       },
       "fsync(", "\"client.crt.3\"",
       [](const walk_layout &l) { return "cd " + l.shared.string() + " && mkdir client.key.3"; },
       dev3_report + "A failure\n0\n",
       [](const walk_layout &l) {
         EXPECT_TRUE(fs::is_empty(l.shared / "client.key.3"));
         EXPECT_EQ(status_of(l.shared / "client.key.3").st_uid, 65534u);
       }},
      {"the key's temporary, removed once linked",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.dir / "client.p12.3").string(),
                                         (l.app / "own").string()};
       },
       "\".client.key.3.", "",
       [](const walk_layout &l) { return "cd " + l.app.string() + "/own && rm .client.key.3.*"; },
       dev3_report + "A failure\n0\n",
       [](const walk_layout &l) {
         EXPECT_EQ(text(l.app / "own" / "client.key.3"), "old\n");
         EXPECT_FALSE(fs::exists(l.app / "own" / "client.crt.3"));
       }},
      {"their own key file, for another of theirs once judged",
       [](const walk_layout &l) {
         return std::vector<std::string>{(l.dir / "client.p12.3").string(),
                                         (l.app / "own").string()};
       },
       "O_TMPFILE", "\"client.key.3\"",
       [](const walk_layout &l) {
         return "cd " + l.app.string() + "/own && echo new > x && mv x client.key.3";
       },
       dev3_report + "A failure\n0\n",
       [](const walk_layout &l) {
         EXPECT_EQ(text(l.app / "own" / "client.key.3"), "new\n");
         EXPECT_EQ(status_of(l.app / "own" / "client.key.3").st_uid, 65534u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const walk_layout reference;
    const call_point at = first_call(c.args(reference), {}, "%file,fsync", c.needle, c.after);
    ASSERT_GT(at.when, 0);
    const walk_layout l;
    const result r = frozen_at(c.args(l), at, [&] { as_other_user(c.act(l)); });
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out == dev3_report ? 0 : 1);
    EXPECT_EQ(r.err, "");
    c.expect(l);
    EXPECT_EQ(read_file(l.victim), bytes(64, 'v'));
    EXPECT_EQ(read_file(l.secrets / "client.p12.3"), l.secret_container);
    EXPECT_EQ(read_file(l.secrets / "out" / "client.key.3"), bytes(8, 'k'));
    for (const fs::path &d : {l.shared, l.app, l.app / "own"})
      EXPECT_TRUE(temporaries_in(d).empty()) << d;
  }
}

// Where the file system takes no flags for a rename (EINVAL: JFFS2 has no
// exchange, NFS neither), the entry is checked right before a plain
// rename: the run replaces the existing files and the container, and makes
// the new ones, as anywhere (a few new files are linked at their names,
// which needs no flags).
TEST(SharedDirectory, RenameWithoutFlags) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  scratch dir;
  write_file(dir / "client.p12.3", dev3_container("secret"));
  fs::create_directory(dir / "out");
  write_file(dir / "out" / "client.key.3", bytes(3, 'k'));
  const traced_run t =
      run_traced({(dir / "client.p12.3").string(), (dir / "out").string(), "secret"},
                 {"-e", "trace=renameat,renameat2", "-e", "inject=renameat2:error=EINVAL"});
  EXPECT_EQ(t.r.out, dev3_report);
  EXPECT_EQ(t.r.status, 0);
  size_t plain = 0;
  for (const std::string &line : t.calls) plain += line.starts_with("renameat(") ? 1 : 0;
  EXPECT_EQ(plain, 2u);  // the container and the key
  EXPECT_EQ(text(dir / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
  EXPECT_EQ(text(dir / "out" / "client.crt.3"), pem(own_certificate()));
  EXPECT_EQ(run({(dir / "client.p12.3").string(), (dir / "out").string()}).out, dev3_report);
  EXPECT_TRUE(temporaries_in(dir.path).empty());
  EXPECT_TRUE(temporaries_in(dir / "out").empty());
}

// The old file, exchanged out of its name, cannot be removed once the new
// name is on the storage: the new file stays, and the run fails after the
// report; the next run removes the old one.
TEST(SharedDirectory, OldFileThatCannotBeRemoved) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  const auto prepare = [](const scratch &dir) {
    write_file(dir / "client.p12.3", dev3_container(""));
    fs::create_directory(dir / "out");
    write_file(dir / "out" / "client.key.3", bytes(3, 'k'));
    return std::vector<std::string>{(dir / "client.p12.3").string(), (dir / "out").string()};
  };
  scratch reference;
  const call_point removed = first_call(prepare(reference), {}, "unlinkat", "\".client.key.3.");
  ASSERT_GT(removed.when, 0);
  scratch dir;
  const result r =
      run(prepare(dir),
          under_strace({"-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                        "inject=unlinkat:error=EIO:when=" + std::to_string(removed.when)}));
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(text(dir / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
  const std::vector<std::string> left = temporaries_in(dir / "out");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_file(dir / "out" / left.front()), bytes(3, 'k'));
  EXPECT_EQ(run({(dir / "client.p12.3").string(), (dir / "out").string()}).out, dev3_report);
  EXPECT_TRUE(temporaries_in(dir / "out").empty());
}

// Where others may rename (a 0777 directory), another user gives the key's
// temporary name a file of their own once the run has linked it, just
// before its exchange: what lands at the key's name would be theirs. The
// run fails after the report, and the key's name keeps root's earlier key.
TEST(SharedDirectory, RenameLandsOnlyTheFileWritten) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const auto prepare = [](const scratch &dir) {
    fs::permissions(dir.path, fs::perms(0755));
    write_file(dir / "client.p12.3", dev3_container(""));
    fs::create_directory(dir / "out");
    chmod((dir / "out").c_str(), 0777);
    write_file(dir / "out" / "client.key.3", bytes(3, 'k'));
    chmod((dir / "out" / "client.key.3").c_str(), 0600);
    return std::vector<std::string>{(dir / "client.p12.3").string(), (dir / "out").string()};
  };
  scratch reference;
  const call_point named = first_call(prepare(reference), {}, "linkat", "\".client.key.3.");
  ASSERT_GT(named.when, 0);
  scratch dir;
  const result r = frozen_at(prepare(dir), named, [&] {
    as_other_user("cd " + (dir / "out").string() +
                  " && echo theirs > x && mv -f x .client.key.3.*");
  });
  EXPECT_EQ(r.out, dev3_report + "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "out" / "client.key.3"), bytes(3, 'k'));
  EXPECT_EQ(status_of(dir / "out" / "client.key.3").st_uid, 0u);
  // Their file is theirs to remove; no file of the run's is left.
  for (const std::string &name : temporaries_in(dir / "out"))
    EXPECT_EQ(text(dir / "out" / name), "theirs\n") << name;
}

// The container in a 0777 directory: once the run has exchanged the new
// container in, another user removes what came out, the old one, so the
// run cannot exchange it back. It fails before the report; the new
// container, under no password, is what stands at the name, and the same
// command, run again, completes.
TEST(SharedDirectory, ExchangeBackThatCannotRestore) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const auto prepare = [](const scratch &dir) {
    fs::permissions(dir.path, fs::perms(0755));
    fs::create_directory(dir / "box");
    chmod((dir / "box").c_str(), 0777);
    write_file(dir / "box" / "client.p12.3", dev3_container("secret"));
    return std::vector<std::string>{(dir / "box" / "client.p12.3").string(), (dir / "out").string(),
                                    "secret"};
  };
  scratch reference;
  const call_point exchanged = first_call(prepare(reference), {}, "renameat2", "\"client.p12.3\"");
  ASSERT_GT(exchanged.when, 0);
  scratch dir;
  const std::vector<std::string> args = prepare(dir);
  const result r = frozen_at(args, exchanged, [&] {
    as_other_user("rm -f " + (dir / "box").string() + "/.client.p12.3.*");
  });
  EXPECT_EQ(r.out, "A failure\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(temporaries_in(dir / "box").empty());
  const result again = run(args);
  EXPECT_EQ(again.out, dev3_report);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(run({args[0], args[1]}).out, dev3_report);
}

// One call of an strace -y trace: its name, the how-manieth call of that
// name it is (as strace's when= counts them), the path of the descriptor it
// works on, the strings it names, and the path of the descriptor it returns.
struct traced_call {
  std::string name;
  int ordinal = 0;
  std::string path, returned;
  std::vector<std::string> strings;
  bool unnamed = false;  // an open of an unnamed file (O_TMPFILE)
};

std::vector<traced_call> parsed(const std::vector<std::string> &lines) {
  std::vector<traced_call> calls;
  std::vector<std::pair<std::string, int>> counts;
  for (const std::string &line : lines) {
    const size_t open = line.find('(');
    if (open == std::string::npos || line.starts_with("+++") || line.starts_with("---")) continue;
    traced_call c;
    c.name = line.substr(0, open);
    auto count = std::find_if(counts.begin(), counts.end(),
                              [&](const auto &seen) { return seen.first == c.name; });
    if (count == counts.end()) count = counts.insert(counts.end(), {c.name, 0});
    c.ordinal = ++count->second;
    c.unnamed = line.find("O_TMPFILE") != std::string::npos;
    size_t at = open + 1;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at < line.size() && line[at] == '<')
      c.path = line.substr(at + 1, line.find('>', at) - at - 1);
    const size_t end = std::min(line.rfind(") = "), line.size());
    for (size_t i = open; i < end; ++i) {
      if (line[i] != '"') continue;
      std::string quoted;
      for (++i; i < end && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < end) quoted += line[i++];
        quoted += line[i];
      }
      c.strings.push_back(quoted);
    }
    if (end != line.size()) {
      const size_t lt = line.find('<', end);
      if (lt != std::string::npos) c.returned = line.substr(lt + 1, line.find('>', lt) - lt - 1);
    }
    calls.push_back(c);
  }
  return calls;
}

bool names(const traced_call &c, const std::string &name) {
  return std::find(c.strings.begin(), c.strings.end(), name) != c.strings.end();
}

// The calls that make one file's temporary, from the open at |open| up to
// its rename: those on its descriptor, those that name it, and flushes of
// a whole file system.
std::vector<traced_call> calls_on_temporary(const std::vector<traced_call> &calls, size_t open) {
  const std::string fd = calls[open].returned;
  std::string name = calls[open].strings.front();
  if (name == ".") name.clear();  // unnamed until linked
  std::vector<traced_call> on;
  for (size_t i = open; i < calls.size(); ++i) {
    const traced_call &c = calls[i];
    if (name.empty() && c.name.starts_with("link") && c.path == fd) name = c.strings.back();
    if (i != open && c.path != fd && (name.empty() || !names(c, name)) && c.name != "syncfs")
      continue;
    on.push_back(c);
    if (c.name.starts_with("rename") && !name.empty() && c.strings.front() == name) break;
  }
  return on;
}

// The unnamed open of the container's temporary (the one in |home|) or of
// the key's (the one the key is then written into), or -1.
long unnamed_open(const std::vector<traced_call> &calls, const std::string &home, bool key) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const traced_call &c = calls[i];
    if (c.name != "openat" || !c.unnamed || c.returned.empty() || !names(c, ".") ||
        c.strings.size() != 1 || (!key && c.path != home))
      continue;
    if (!key) return static_cast<long>(i);
    const auto written = std::find_if(
        calls.begin() + static_cast<long>(i), calls.end(),
        [&](const traced_call &w) { return w.name == "write" && w.path == c.returned; });
    if (written != calls.end() && !written->strings.empty() &&
        written->strings.front().starts_with("-----BEGIN RSA PRIVATE KEY"))
      return static_cast<long>(i);
  }
  return -1;
}

// Where the file system has no unnamed files (JFFS2, vfat, some FUSE),
// forced here with EOPNOTSUPP at the container's or at the key's unnamed
// open, a named temporary serves, and it is the unnamed one's equal: the
// file keeps its owner, group and mode (0640, a group of its own); these
// reach the disk, flushed, before the rename; each call on the temporary
// failing in turn ends the run as the same failure does on an unnamed one,
// with the file as it was and no temporary left; and a caller who is not
// root, replacing another user's writable file, leaves no temporary.
TEST(SharedDirectory, NamedTemporaryAsTheUnnamedOne) {
  if (const char *why = strace_unusable()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user";
  const bytes original = dev3_container("secret");
  const bytes earlier = {'o', 'l', 'd', '\n'};
  const struct {
    const char *name;
    const char *file;   // the file replaced through the temporary
    const char *named;  // the fallback's name for it
    bool key;
  } kinds[] = {
      {"the container's", "client.p12.3", ".client.p12.3.", false},
      {"the key's", "out/client.key.3", ".client.key.3.", true},
  };
  // Root's run: the container and the key belong to another user and a
  // group of their own.
  const auto prepare = [&](const scratch &dir) {
    fs::create_directory(dir / "out");
    write_file(dir / "client.p12.3", original);
    write_file(dir / "out" / "client.key.3", earlier);
    for (const char *file : {"client.p12.3", "out/client.key.3"}) {
      EXPECT_EQ(chown((dir / file).c_str(), 65534, 4242), 0);
      chmod((dir / file).c_str(), 0640);
    }
    return std::vector<std::string>{(dir / "client.p12.3").string(), (dir / "out").string(),
                                    "secret"};
  };
  const auto trace_of = [&](const std::vector<std::string> &options) {
    scratch dir;
    std::vector<std::string> traced{"-y", "-e", "trace=%desc,%file"};
    traced.insert(traced.end(), options.begin(), options.end());
    const traced_run t = run_traced(prepare(dir), traced);
    EXPECT_EQ(t.r.out, dev3_report);
    return std::pair{parsed(t.calls), fs::canonical(dir.path).string()};
  };
  const auto [unnamed_calls, unnamed_home] = trace_of({});
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.name);
    const long unnamed_at = unnamed_open(unnamed_calls, unnamed_home, kind.key);
    ASSERT_GE(unnamed_at, 0);
    const int tmpfile = unnamed_calls[static_cast<size_t>(unnamed_at)].ordinal;
    const std::vector<traced_call> on_unnamed =
        calls_on_temporary(unnamed_calls, static_cast<size_t>(unnamed_at));
    const std::vector<std::string> fallback{
        "-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(tmpfile)};

    // Kept: owner, group and mode, and the new content.
    scratch whole;
    std::vector<std::string> counting{"-y", "-e", "trace=%desc,%file"};
    counting.insert(counting.end(), fallback.begin(), fallback.end());
    const traced_run counted = run_traced(prepare(whole), counting);
    ASSERT_EQ(counted.r.out, dev3_report);
    const struct stat st = status_of(whole / kind.file);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(run({(whole / "client.p12.3").string(), (whole / "other").string()}).out,
              dev3_report);
    EXPECT_EQ(text(whole / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
    EXPECT_TRUE(temporaries_in(whole.path).empty());
    EXPECT_TRUE(temporaries_in(whole / "out").empty());

    // The fallback ran, and its file was flushed once it had its owner and
    // mode, before its rename.
    const std::vector<traced_call> calls = parsed(counted.calls);
    const auto named_open = std::find_if(calls.begin(), calls.end(), [&](const traced_call &c) {
      return c.name == "openat" && !c.strings.empty() && c.strings[0].starts_with(kind.named);
    });
    ASSERT_NE(named_open, calls.end());
    const std::vector<traced_call> on_named =
        calls_on_temporary(calls, static_cast<size_t>(named_open - calls.begin()));
    ASSERT_TRUE(on_named.back().name.starts_with("rename")) << on_named.back().name;
    const auto last_change =
        std::find_if(on_named.rbegin(), on_named.rend(),
                     [](const traced_call &c) { return c.name == "fchmod" || c.name == "fchown"; });
    ASSERT_NE(last_change, on_named.rend());
    EXPECT_NE(std::find_if(on_named.rbegin(), last_change,
                           [](const traced_call &c) {
                             return c.name == "fsync" || c.name == "fdatasync" ||
                                    c.name == "syncfs";
                           }),
              last_change)
        << "no flush between the owner and mode and the rename";

    // Each call on the named temporary failing, beside the same failure of
    // the unnamed one's call of that name (its own open for the open).
    std::vector<std::string> seen;
    for (const traced_call &call : on_named) {
      if (call.name == "close") continue;
      const long nth = std::count(seen.begin(), seen.end(), call.name);
      seen.push_back(call.name);
      std::vector<const traced_call *> same;
      for (const traced_call &u : on_unnamed)
        if (u.name == call.name) same.push_back(&u);
      SCOPED_TRACE(call.name + " " + std::to_string(nth + 1) + " on the named temporary");
      ASSERT_FALSE(same.empty()) << "the unnamed temporary has no such call";
      const traced_call &counterpart = *same[std::min<size_t>(nth, same.size() - 1)];
      const auto failing = [&](const std::vector<std::string> &inject) {
        scratch dir;
        const std::vector<std::string> args = prepare(dir);
        std::vector<std::string> options{"-o", "/dev/null"};
        options.insert(options.end(), inject.begin(), inject.end());
        const result r = run(args, under_strace(options));
        EXPECT_EQ(read_file(dir / kind.file), kind.key ? earlier : original);
        const struct stat kept = status_of(dir / kind.file);
        EXPECT_EQ(kept.st_mode & 07777, 0640u);
        EXPECT_EQ(kept.st_uid, 65534u);
        EXPECT_TRUE(temporaries_in(dir.path).empty());
        EXPECT_TRUE(temporaries_in(dir / "out").empty());
        return r;
      };
      const std::string error = ":error=EIO:when=";
      const result unnamed =
          failing({"-e", "inject=" + call.name + error + std::to_string(counterpart.ordinal)});
      // Both the unnamed open and the named one fail.
      const result named =
          call.name == "openat"
              ? failing({"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(tmpfile) +
                                   ".." + std::to_string(call.ordinal)})
              : failing({fallback[0], fallback[1], "-e",
                         "inject=" + call.name + error + std::to_string(call.ordinal)});
      EXPECT_EQ(unnamed.status, 1);
      EXPECT_EQ(named.out, unnamed.out);
      EXPECT_EQ(named.status, unnamed.status);
      EXPECT_EQ(named.err, "");
    }
  }

  // A caller who is not root replaces root's file that everyone may write:
  // its owner cannot be kept, the replacement is refused, and the named
  // temporary goes with it.
  for (const auto &kind : kinds) {
    SCOPED_TRACE(std::string(kind.name) + ", an owner that cannot be kept");
    const bytes container = kind.key ? dev3_container("") : original;
    const auto prepare_foreign = [&](const scratch &dir) {
      fs::permissions(dir.path, fs::perms(0755));
      fs::create_directory(dir / "out");
      EXPECT_EQ(chown((dir / (kind.key ? "out" : ".")).c_str(), 65534, 65534), 0);
      write_file(dir / "client.p12.3", container);
      write_file(dir / "out" / "client.key.3", earlier);
      chmod((dir / kind.file).c_str(), 0666);
      chmod((dir / "client.p12.3").c_str(), 0666);
      return std::vector<std::string>{(dir / "client.p12.3").string(), (dir / "out").string(),
                                      kind.key ? "" : "secret"};
    };
    scratch log;
    const auto traced_as_the_caller = [&](const std::vector<std::string> &options) {
      scratch dir;
      const std::vector<std::string> args = prepare_foreign(dir);
      std::vector<std::string> traced{"-y", "-o", (log / "trace").string()};
      traced.insert(traced.end(), options.begin(), options.end());
      // strace as root: the tool, not dumpable, hides its memory from a
      // tracer of its own user.
      std::vector<std::string> prefix = under_strace(traced);
      const std::vector<std::string> caller = unprivileged();
      prefix.insert(prefix.end(), caller.begin(), caller.end());
      traced_run t{run(args, prefix), {}};
      const bytes trace = read_file(log / "trace");
      std::istringstream in(std::string(trace.begin(), trace.end()));
      for (std::string line; std::getline(in, line);) t.calls.push_back(line);
      EXPECT_EQ(t.r.out, kind.key ? dev3_report + "A failure\n0\n" : "Can't open new file\n0\n");
      EXPECT_EQ(t.r.status, 1);
      EXPECT_EQ(read_file(dir / kind.file), kind.key ? earlier : container);
      EXPECT_EQ(status_of(dir / kind.file).st_uid, 0u);
      EXPECT_TRUE(temporaries_in(dir.path).empty());
      EXPECT_TRUE(temporaries_in(dir / "out").empty());
      return std::pair{parsed(t.calls), fs::canonical(dir.path).string()};
    };
    const auto [calls, home] = traced_as_the_caller({"-e", "trace=openat,write"});
    const long at = unnamed_open(calls, home, kind.key);
    ASSERT_GE(at, 0);
    const auto [named_calls, named_home] =
        traced_as_the_caller({"-e", "trace=openat", "-e",
                              "inject=openat:error=EOPNOTSUPP:when=" +
                                  std::to_string(calls[static_cast<size_t>(at)].ordinal)});
    // The fallback ran.
    EXPECT_TRUE(std::any_of(named_calls.begin(), named_calls.end(), [&](const traced_call &c) {
      return c.name == "openat" && !c.strings.empty() && c.strings[0].starts_with(kind.named) &&
             !c.returned.empty();
    }));
  }
}

}  // namespace
