// SPDX-License-Identifier: Apache-2.0
// Root's run against other local users: links and files planted in shared
// directories, a container swapped during the run, and signals that stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "fixtures.hpp"
#include "other_users.hpp"

using namespace fixtures;
namespace fs = std::filesystem;

namespace {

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
    // The run stops once it has read the container and closed it.
    scratch traced;
    const process p = start(
        {container.string(), (dir / "out").string(), "secret"},
        under_strace(stop_after_call({"-P", container.string(), "-e", "trace=close"}, "close", 1,
                                     traced / "trace")));
    const pid_t tool = wait_until_stopped(p, traced / "trace");
    EXPECT_GT(tool, 0);
    fs::rename(container, dir / "moved.p12");
    if (to_link) {
      fs::create_symlink(dir / "victim", container);
    } else {
      write_file(dir / "newer", bytes(64, 'n'));
      fs::rename(dir / "newer", container);
    }
    if (tool > 0) kill(tool, SIGCONT);
    const result r = finish(p);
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
  const std::vector<std::string> names{"write", "fsync", "linkat", "renameat"};
  for (const auto &kind : kinds) {
    SCOPED_TRACE(kind.name);
    scratch whole;
    std::vector<std::string> counting = kind.fallback;
    counting.insert(counting.end(), {"-e", "trace=openat,write,fsync,linkat,renameat"});
    const traced_run counted = run_traced(prepare(whole), counting);
    ASSERT_EQ(counted.r.out, dev3_report);
    if (kind.named != nullptr) {
      // The fallback ran: the temporary had a name before its rename.
      bool named = false;
      for (const std::string &line : calls_of(counted, "renameat"))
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
      {{"-e", "inject=openat:error=EOPNOTSUPP" + when, "-e", "inject=syncfs:signal=KILL:when=1"},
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
    // Killed at the flush of all files: the key's named temporary and the
    // certificates' linked ones.
    EXPECT_EQ(left.size(), c.named_left ? 3u : 0u);
    for (const std::string &name : left) {
      if (!name.starts_with(".client.key.3.")) continue;
      EXPECT_EQ(status_of(dir / "out" / name).st_mode & 07777, 0600u);
    }
    if (c.status == 0) {
      EXPECT_EQ(text(dir / "out" / "client.key.3"), pem_rsa_key(rsa_key()));
    }
  }
}

}  // namespace
