// SPDX-License-Identifier: Apache-2.0
// cutfs: a FUSE file system that loses, at a power cut, what was not made
// durable, for the test suite's power cuts.
//
//   cutfs [--lose=all|data] [--plain-rename] BACKING MOUNTPOINT
//
// It loads the tree of BACKING (regular files and directories, hard links
// kept) into memory, mounts itself at MOUNTPOINT (which may be BACKING
// itself), says "mounted" on standard output and serves requests until:
//   SIGUSR1   a power cut: BACKING is rewritten with the durable state only,
//             the mount is detached and the process exits 0 at once; no
//             request is answered after the signal is taken;
//   SIGTERM, SIGINT, SIGHUP or an unmount
//             a clean shutdown, which like any unmount writes everything:
//             BACKING is rewritten with the whole live state.
//
// The model of durability, POSIX's strict reading, what a disk with a
// volatile cache keeps when nothing is written back on its own:
// - A file's data (content and size) is durable as it was at the last
//   fsync or fdatasync of that file; its owner and mode as at the last
//   fsync (fdatasync keeps only what is needed to read the data back). A
//   file never flushed is, durably, empty, with the owner and mode it was
//   created with. Closing a file makes nothing durable.
// - --lose=all (the default): a directory's entries (creates, renames,
//   exchanges, links, unlinks) are durable as they were at the last fsync
//   of that directory. A file's own fsync does not make its name durable.
// - --lose=data: every change to the names is durable at once, in order
//   (a file system that journals its metadata synchronously); only the
//   data and attributes above are lost. This is the cut that leaves a name
//   renamed over an old file with an empty file behind it.
// - syncfs and sync make nothing durable: the kernel does not pass them to
//   a FUSE file system (only virtiofs has them), and neither does this.
// - An unlink that removes a file's last name frees its space at once, as
//   a file system without a journal (FAT, exFAT) may put the freed space
//   on the storage before the entry's removal: a durable entry that still
//   names the file (its directory not flushed since) leads after the cut
//   to what the space became, here zeros of the file's durable size. A
//   file replaced by a rename is not freed: a tool cannot order that.
// A directory's own owner and mode are always the live ones (nothing here
// changes them). A directory reached twice by durable entries (a cut
// between the renames of a directory) is written once. Nodes are never
// freed, so inode numbers are never reused: an old durable entry can never
// name a newer file.
//
// O_TMPFILE is not offered: the kernel refuses it with EOPNOTSUPP, as on
// the FUSE file systems devices use. RENAME_EXCHANGE and RENAME_NOREPLACE
// are offered, or with --plain-rename refused with EINVAL, as file systems
// without them do.

#define FUSE_USE_VERSION 34
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct entry {
  char *name;
  fuse_ino_t ino;
};

struct entries {
  struct entry *at;
  size_t n, cap;
};

struct data {
  unsigned char *at;
  size_t n, cap;
};

struct attrs {
  mode_t mode;  // with the type bits
  uid_t uid;
  gid_t gid;
};

struct node {
  struct attrs live, durable;
  struct data live_data, durable_data;           // regular files
  struct entries live_entries, durable_entries;  // directories
  nlink_t nlink;                                 // live links, for files
  struct timespec atime, mtime, ctime;
  int freed;        // its last name unlinked
  unsigned stored;  // the store that wrote it last
};

static struct node **nodes;  // by inode number; 0 unused, 1 the root
static size_t node_count, node_cap;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int lose_names = 1;  // --lose=all
static int plain_rename;
static int backing = -1;
static const char *mountpoint;

static void fail(const char *what, const char *name) {
  fprintf(stderr, "cutfs: %s%s%s: %s\n", what, name ? " " : "", name ? name : "", strerror(errno));
  exit(1);
}

static void *grow(void *at, size_t *cap, size_t need, size_t size) {
  if (need <= *cap) return at;
  size_t cap2 = *cap ? *cap : 8;
  while (cap2 < need) cap2 *= 2;
  void *more = realloc(at, cap2 * size);
  if (!more) {
    errno = ENOMEM;
    fail("memory", NULL);
  }
  *cap = cap2;
  return more;
}

static void now(struct timespec *t) { clock_gettime(CLOCK_REALTIME, t); }

static fuse_ino_t new_node(mode_t mode, uid_t uid, gid_t gid) {
  nodes = grow(nodes, &node_cap, node_count + 2, sizeof *nodes);
  if (node_count == 0) nodes[node_count++] = NULL;
  struct node *n = calloc(1, sizeof *n);
  if (!n) fail("memory", NULL);
  n->live = n->durable = (struct attrs){mode, uid, gid};
  n->nlink = 1;
  now(&n->mtime);
  n->atime = n->ctime = n->mtime;
  nodes[node_count] = n;
  return node_count++;
}

static struct node *node_of(fuse_ino_t ino) {
  return ino > 0 && ino < node_count ? nodes[ino] : NULL;
}

static void set_data(struct data *to, const unsigned char *from, size_t n) {
  to->at = grow(to->at, &to->cap, n ? n : 1, 1);
  if (n) memcpy(to->at, from, n);
  to->n = n;
}

static void copy_entries(struct entries *to, const struct entries *from) {
  for (size_t i = 0; i < to->n; ++i) free(to->at[i].name);
  to->n = 0;
  to->at = grow(to->at, &to->cap, from->n ? from->n : 1, sizeof *to->at);
  for (size_t i = 0; i < from->n; ++i) {
    to->at[i].name = strdup(from->at[i].name);
    if (!to->at[i].name) fail("memory", NULL);
    to->at[i].ino = from->at[i].ino;
  }
  to->n = from->n;
}

static struct entry *find(struct node *dir, const char *name) {
  for (size_t i = 0; i < dir->live_entries.n; ++i)
    if (strcmp(dir->live_entries.at[i].name, name) == 0) return &dir->live_entries.at[i];
  return NULL;
}

static void add(struct entries *e, const char *name, fuse_ino_t ino) {
  e->at = grow(e->at, &e->cap, e->n + 1, sizeof *e->at);
  e->at[e->n].name = strdup(name);
  if (!e->at[e->n].name) fail("memory", NULL);
  e->at[e->n++].ino = ino;
}

static void drop(struct node *dir, struct entry *e) {
  free(e->name);
  *e = dir->live_entries.at[--dir->live_entries.n];
}

static void changed(struct node *n) { now(&n->ctime); }

static void modified(struct node *n) {
  now(&n->mtime);
  n->ctime = n->mtime;
}

static int is_dir(const struct node *n) { return S_ISDIR(n->live.mode); }

static void stat_of(fuse_ino_t ino, struct stat *st) {
  const struct node *n = nodes[ino];
  memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_mode = n->live.mode;
  st->st_uid = n->live.uid;
  st->st_gid = n->live.gid;
  st->st_nlink = is_dir(n) ? 2 : n->nlink;
  st->st_size = is_dir(n) ? 4096 : (off_t)n->live_data.n;
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_atim = n->atime;
  st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
}

static void reply_entry(fuse_req_t req, fuse_ino_t ino) {
  struct fuse_entry_param e;
  memset(&e, 0, sizeof e);
  e.ino = ino;
  stat_of(ino, &e.attr);
  // Nothing changes behind the kernel's back, but every lookup and stat
  // asking here keeps the kernel's view the model's.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

// Every request under the lock, which a cut takes for good.
#define LOCKED(body)             \
  do {                           \
    pthread_mutex_lock(&lock);   \
    body;                        \
    pthread_mutex_unlock(&lock); \
  } while (0)

static struct node *dir_of(fuse_req_t req, fuse_ino_t ino) {
  struct node *d = node_of(ino);
  if (!d) {
    fuse_reply_err(req, ENOENT);
    return NULL;
  }
  if (!is_dir(d)) {
    fuse_reply_err(req, ENOTDIR);
    return NULL;
  }
  return d;
}

static void do_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  struct node *d = dir_of(req, parent);
  if (!d) return;
  struct entry *e = find(d, name);
  if (!e) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  reply_entry(req, e->ino);
}
static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  LOCKED(do_lookup(req, parent, name));
}

static void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  (void)ino;
  (void)nlookup;
  fuse_reply_none(req);
}

static void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
  (void)count;
  (void)forgets;
  fuse_reply_none(req);
}

static void do_getattr(fuse_req_t req, fuse_ino_t ino) {
  if (!node_of(ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  stat_of(ino, &st);
  fuse_reply_attr(req, &st, 0);
}
static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)fi;
  LOCKED(do_getattr(req, ino));
}

static void do_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set) {
  struct node *n = node_of(ino);
  if (!n) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (is_dir(n)) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    const size_t size = (size_t)attr->st_size;
    n->live_data.at = grow(n->live_data.at, &n->live_data.cap, size ? size : 1, 1);
    if (size > n->live_data.n) memset(n->live_data.at + n->live_data.n, 0, size - n->live_data.n);
    n->live_data.n = size;
    modified(n);
  }
  if (to_set & FUSE_SET_ATTR_MODE) n->live.mode = (n->live.mode & S_IFMT) | (attr->st_mode & 07777);
  if (to_set & FUSE_SET_ATTR_UID) n->live.uid = attr->st_uid;
  if (to_set & FUSE_SET_ATTR_GID) n->live.gid = attr->st_gid;
  if (to_set & FUSE_SET_ATTR_ATIME) n->atime = attr->st_atim;
  if (to_set & FUSE_SET_ATTR_MTIME) n->mtime = attr->st_mtim;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) now(&n->atime);
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) now(&n->mtime);
  changed(n);
  do_getattr(req, ino);
}
static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                       struct fuse_file_info *fi) {
  (void)fi;
  LOCKED(do_setattr(req, ino, attr, to_set));
}

// A new node named |name| in |parent|, answered as create or mknod/mkdir.
static void do_make(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
                    struct fuse_file_info *fi) {
  struct node *d = dir_of(req, parent);
  if (!d) return;
  if (!S_ISREG(mode) && !S_ISDIR(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  if (find(d, name)) {
    fuse_reply_err(req, EEXIST);
    return;
  }
  const struct fuse_ctx *ctx = fuse_req_ctx(req);
  // The group of a set-group-ID directory, as the kernel's file systems do.
  const gid_t gid = d->live.mode & S_ISGID ? d->live.gid : ctx->gid;
  if (S_ISDIR(mode) && (d->live.mode & S_ISGID)) mode |= S_ISGID;
  const fuse_ino_t ino = new_node(mode, ctx->uid, gid);
  add(&d->live_entries, name, ino);
  modified(d);
  if (fi) {
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = ino;
    stat_of(ino, &e.attr);
    fi->fh = 0;
    fuse_reply_create(req, &e, fi);
  } else {
    reply_entry(req, ino);
  }
}
static void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
                      struct fuse_file_info *fi) {
  LOCKED(do_make(req, parent, name, (mode & ~S_IFMT) | S_IFREG, fi));
}
static void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev) {
  (void)rdev;
  LOCKED(do_make(req, parent, name, mode, NULL));
}
static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
  LOCKED(do_make(req, parent, name, (mode & ~S_IFMT) | S_IFDIR, NULL));
}

// The entry |e| of |d| goes: one link less for a file.
static void unlinked(struct node *d, struct entry *e) {
  struct node *n = nodes[e->ino];
  if (!is_dir(n)) --n->nlink;
  changed(n);
  drop(d, e);
  modified(d);
}

static void do_remove(fuse_req_t req, fuse_ino_t parent, const char *name, int dir) {
  struct node *d = dir_of(req, parent);
  if (!d) return;
  struct entry *e = find(d, name);
  if (!e) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct node *n = nodes[e->ino];
  if (dir && !is_dir(n)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  if (!dir && is_dir(n)) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if (dir && n->live_entries.n > 0) {
    fuse_reply_err(req, ENOTEMPTY);
    return;
  }
  unlinked(d, e);
  if (!dir && n->nlink == 0) n->freed = 1;
  fuse_reply_err(req, 0);
}
static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
  LOCKED(do_remove(req, parent, name, 0));
}
static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
  LOCKED(do_remove(req, parent, name, 1));
}

static void do_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
                      const char *newname, unsigned flags) {
  struct node *from = dir_of(req, parent);
  if (!from) return;
  struct node *to = dir_of(req, newparent);
  if (!to) return;
  if (flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE) || (flags && plain_rename)) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  struct entry *source = find(from, name);
  if (!source) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct entry *target = find(to, newname);
  if (source == target) {
    fuse_reply_err(req, 0);
    return;
  }
  if (flags & RENAME_EXCHANGE) {
    if (!target) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    const fuse_ino_t ino = source->ino;
    source->ino = target->ino;
    target->ino = ino;
    changed(nodes[source->ino]);
    changed(nodes[target->ino]);
    modified(from);
    modified(to);
    fuse_reply_err(req, 0);
    return;
  }
  const fuse_ino_t moving = source->ino;
  if (target) {
    struct node *old = nodes[target->ino];
    if (flags & RENAME_NOREPLACE) {
      fuse_reply_err(req, EEXIST);
      return;
    }
    if (is_dir(old) && !is_dir(nodes[moving])) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    if (!is_dir(old) && is_dir(nodes[moving])) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    if (is_dir(old) && old->live_entries.n > 0) {
      fuse_reply_err(req, ENOTEMPTY);
      return;
    }
    if (target->ino == moving) {  // two links of one file: POSIX says do nothing
      fuse_reply_err(req, 0);
      return;
    }
    unlinked(to, target);
    source = find(from, name);  // the list may have moved
  }
  drop(from, source);
  add(&to->live_entries, newname, moving);
  changed(nodes[moving]);
  modified(from);
  modified(to);
  fuse_reply_err(req, 0);
}
static void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
                      const char *newname, unsigned flags) {
  LOCKED(do_rename(req, parent, name, newparent, newname, flags));
}

static void do_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname) {
  struct node *n = node_of(ino);
  struct node *d = dir_of(req, newparent);
  if (!d) return;
  if (!n || is_dir(n)) {
    fuse_reply_err(req, !n ? ENOENT : EPERM);
    return;
  }
  if (find(d, newname)) {
    fuse_reply_err(req, EEXIST);
    return;
  }
  add(&d->live_entries, newname, ino);
  ++n->nlink;
  changed(n);
  modified(d);
  reply_entry(req, ino);
}
static void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname) {
  LOCKED(do_link(req, ino, newparent, newname));
}

static void do_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  struct node *n = node_of(ino);
  if (!n) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (is_dir(n)) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if (fi->flags & O_TRUNC) {
    n->live_data.n = 0;
    modified(n);
  }
  fi->fh = 0;
  fuse_reply_open(req, fi);
}
static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  LOCKED(do_open(req, ino, fi));
}

static void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  struct node *n = node_of(ino);
  if (!n) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const size_t at = (size_t)off < n->live_data.n ? (size_t)off : n->live_data.n;
  const size_t len = n->live_data.n - at < size ? n->live_data.n - at : size;
  fuse_reply_buf(req, len ? (const char *)n->live_data.at + at : NULL, len);
}
static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info *fi) {
  (void)fi;
  LOCKED(do_read(req, ino, size, off));
}

static void do_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off) {
  struct node *n = node_of(ino);
  if (!n) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const size_t end = (size_t)off + size;
  n->live_data.at = grow(n->live_data.at, &n->live_data.cap, end ? end : 1, 1);
  if ((size_t)off > n->live_data.n)
    memset(n->live_data.at + n->live_data.n, 0, off - n->live_data.n);
  memcpy(n->live_data.at + off, buf, size);
  if (end > n->live_data.n) n->live_data.n = end;
  modified(n);
  fuse_reply_write(req, size);
}
static void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
                     struct fuse_file_info *fi) {
  (void)fi;
  LOCKED(do_write(req, ino, buf, size, off));
}

// Closing makes nothing durable.
static void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)ino;
  (void)fi;
  fuse_reply_err(req, 0);
}
static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)ino;
  (void)fi;
  fuse_reply_err(req, 0);
}

static void do_fsync(fuse_req_t req, fuse_ino_t ino, int datasync) {
  struct node *n = node_of(ino);
  if (!n) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  set_data(&n->durable_data, n->live_data.at, n->live_data.n);
  if (!datasync) n->durable = n->live;
  fuse_reply_err(req, 0);
}
static void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi) {
  (void)fi;
  LOCKED(do_fsync(req, ino, datasync));
}

// A directory listing is taken whole when the directory is opened: the
// tool removes entries while it reads them.
struct listing {
  size_t n;
  struct entry *at;
};

static void do_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  struct node *d = dir_of(req, ino);
  if (!d) return;
  struct listing *l = calloc(1, sizeof *l);
  if (!l) fail("memory", NULL);
  l->n = d->live_entries.n;
  l->at = calloc(l->n ? l->n : 1, sizeof *l->at);
  if (!l->at) fail("memory", NULL);
  for (size_t i = 0; i < l->n; ++i) {
    l->at[i].name = strdup(d->live_entries.at[i].name);
    if (!l->at[i].name) fail("memory", NULL);
    l->at[i].ino = d->live_entries.at[i].ino;
  }
  fi->fh = (uint64_t)(uintptr_t)l;
  fuse_reply_open(req, fi);
}
static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  LOCKED(do_opendir(req, ino, fi));
}

static void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info *fi) {
  const struct listing *l = (const struct listing *)(uintptr_t)fi->fh;
  char *buf = malloc(size ? size : 1);
  if (!buf) fail("memory", NULL);
  size_t used = 0;
  // Offsets 0 and 1 are "." and "..", then the entries.
  for (size_t i = (size_t)off; i < l->n + 2; ++i) {
    struct stat st;
    memset(&st, 0, sizeof st);
    const char *name = i == 0 ? "." : i == 1 ? ".." : l->at[i - 2].name;
    st.st_ino = i < 2 ? ino : l->at[i - 2].ino;
    st.st_mode = i < 2 ? S_IFDIR : nodes[st.st_ino]->live.mode;
    const size_t need = fuse_add_direntry(req, buf + used, size - used, name, &st, (off_t)i + 1);
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf, used);
  free(buf);
}
static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info *fi) {
  LOCKED(do_readdir(req, ino, size, off, fi));
}

static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  (void)ino;
  struct listing *l = (struct listing *)(uintptr_t)fi->fh;
  for (size_t i = 0; i < l->n; ++i) free(l->at[i].name);
  free(l->at);
  free(l);
  fuse_reply_err(req, 0);
}

static void do_fsyncdir(fuse_req_t req, fuse_ino_t ino) {
  struct node *d = dir_of(req, ino);
  if (!d) return;
  copy_entries(&d->durable_entries, &d->live_entries);
  fuse_reply_err(req, 0);
}
static void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info *fi) {
  (void)datasync;
  (void)fi;
  LOCKED(do_fsyncdir(req, ino));
}

static void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  (void)ino;
  struct statvfs s;
  memset(&s, 0, sizeof s);
  s.f_bsize = s.f_frsize = 4096;
  s.f_blocks = s.f_bfree = s.f_bavail = 1 << 20;
  s.f_files = s.f_ffree = s.f_favail = 1 << 20;
  s.f_namemax = 255;
  fuse_reply_statfs(req, &s);
}

static const struct fuse_lowlevel_ops ops = {
    .lookup = op_lookup,
    .forget = op_forget,
    .forget_multi = op_forget_multi,
    .getattr = op_getattr,
    .setattr = op_setattr,
    .mknod = op_mknod,
    .mkdir = op_mkdir,
    .unlink = op_unlink,
    .rmdir = op_rmdir,
    .rename = op_rename,
    .link = op_link,
    .open = op_open,
    .read = op_read,
    .write = op_write,
    .flush = op_flush,
    .release = op_release,
    .fsync = op_fsync,
    .opendir = op_opendir,
    .readdir = op_readdir,
    .releasedir = op_releasedir,
    .fsyncdir = op_fsyncdir,
    .statfs = op_statfs,
    .create = op_create,
};

// The backing directory's tree, live and durable alike. Hard links are
// told by device and inode.
struct seen {
  dev_t dev;
  ino_t ino;
  fuse_ino_t node;
};
static struct seen *seen;
static size_t seen_count, seen_cap;

static void load(int dirfd, fuse_ino_t dir, const char *path) {
  const int again = dup(dirfd);
  DIR *d = again >= 0 ? fdopendir(again) : NULL;
  if (!d) fail("open", path);
  for (struct dirent *de; (errno = 0, de = readdir(d));) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat", de->d_name);
    fuse_ino_t ino = 0;
    for (size_t i = 0; i < seen_count && !ino; ++i)
      if (seen[i].dev == st.st_dev && seen[i].ino == st.st_ino) ino = seen[i].node;
    if (ino) {
      ++nodes[ino]->nlink;
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      ino = new_node(st.st_mode, st.st_uid, st.st_gid);
      struct node *n = nodes[ino];
      n->atime = st.st_atim;
      n->mtime = st.st_mtim;
      n->ctime = st.st_ctim;
      const int fd =
          openat(dirfd, de->d_name,
                 (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fail("open", de->d_name);
      if (S_ISDIR(st.st_mode)) {
        load(fd, ino, de->d_name);
        copy_entries(&n->durable_entries, &n->live_entries);
      } else {
        for (;;) {
          n->live_data.at = grow(n->live_data.at, &n->live_data.cap, n->live_data.n + 65536, 1);
          const ssize_t got = read(fd, n->live_data.at + n->live_data.n, 65536);
          if (got < 0) fail("read", de->d_name);
          if (got == 0) break;
          n->live_data.n += (size_t)got;
        }
        set_data(&n->durable_data, n->live_data.at, n->live_data.n);
        if (st.st_nlink > 1) {
          seen = grow(seen, &seen_cap, seen_count + 1, sizeof *seen);
          seen[seen_count++] = (struct seen){st.st_dev, st.st_ino, ino};
        }
      }
      close(fd);
    } else {
      errno = EINVAL;
      fail("neither a file nor a directory:", de->d_name);
    }
    add(&nodes[dir]->live_entries, de->d_name, ino);
  }
  if (errno) fail("read", path);
  closedir(d);
}

// Empties the directory |path| (relative to the backing directory).
static void clear(const char *path) {
  const int fd = openat(backing, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
  if (!d) fail("open", path);
  for (struct dirent *de; (errno = 0, de = readdir(d));) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    char *sub;
    if (asprintf(&sub, "%s/%s", path, de->d_name) < 0) fail("memory", NULL);
    struct stat st;
    if (fstatat(backing, sub, &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat", sub);
    if (S_ISDIR(st.st_mode)) clear(sub);
    if (unlinkat(backing, sub, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) fail("remove", sub);
    free(sub);
  }
  closedir(d);
}

static unsigned store_round;
struct written {
  fuse_ino_t node;
  char *path;
};
static struct written *written;
static size_t written_count, written_cap;

// Writes the entries of |dir| into |path|: the durable ones or the live
// ones, each file's durable or live content and attributes.
static void store(fuse_ino_t dir, const char *path, int durable_names, int durable_data) {
  const struct node *d = nodes[dir];
  const struct entries *list = durable_names ? &d->durable_entries : &d->live_entries;
  for (size_t i = 0; i < list->n; ++i) {
    struct node *n = nodes[list->at[i].ino];
    char *sub;
    if (asprintf(&sub, "%s/%s", path, list->at[i].name) < 0) fail("memory", NULL);
    const struct attrs *a = durable_data && !is_dir(n) ? &n->durable : &n->live;
    if (is_dir(n)) {
      if (n->stored == store_round) {  // met twice: written once
        free(sub);
        continue;
      }
      n->stored = store_round;
      if (mkdirat(backing, sub, 0700) != 0) fail("mkdir", sub);
      store(list->at[i].ino, sub, durable_names, durable_data);
    } else if (n->stored == store_round) {
      const char *first = NULL;
      for (size_t w = 0; w < written_count && !first; ++w)
        if (written[w].node == list->at[i].ino) first = written[w].path;
      if (linkat(backing, first, backing, sub, 0) != 0) fail("link", sub);
      free(sub);
      continue;
    } else {
      n->stored = store_round;
      const struct data *content = durable_data ? &n->durable_data : &n->live_data;
      const int fd =
          openat(backing, sub, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) fail("create", sub);
      if (durable_data && n->freed) {
        if (ftruncate(fd, (off_t)content->n) != 0) fail("write", sub);
      } else {
        for (size_t done = 0; done < content->n;) {
          const ssize_t put = write(fd, content->at + done, content->n - done);
          if (put <= 0) fail("write", sub);
          done += (size_t)put;
        }
      }
      close(fd);
      written = grow(written, &written_cap, written_count + 1, sizeof *written);
      written[written_count++] = (struct written){list->at[i].ino, strdup(sub)};
    }
    if (fchownat(backing, sub, a->uid, a->gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        fchmodat(backing, sub, a->mode & 07777, 0) != 0)
      fail("owner and mode of", sub);
    free(sub);
  }
}

static void store_all(int cut) {
  ++store_round;
  clear(".");
  store(FUSE_ROOT_ID, ".", cut && lose_names, cut);
  const struct attrs *root = &nodes[FUSE_ROOT_ID]->live;
  if (fchown(backing, root->uid, root->gid) != 0 || fchmod(backing, root->mode & 07777) != 0)
    fail("owner and mode of", ".");
}

// The signals, taken by a thread of their own: a cut or a shutdown stops
// every request at once (the lock is never given back) and ends the
// process, which aborts the connection.
static void *signals(void *set) {
  int sig = 0;
  sigwait(set, &sig);
  pthread_mutex_lock(&lock);
  umount2(mountpoint, MNT_DETACH);
  store_all(sig == SIGUSR1);
  _exit(0);
}

int main(int argc, char **argv) {
  int arg = 1;
  if (arg < argc && strncmp(argv[arg], "--lose=", 7) == 0) {
    if (strcmp(argv[arg], "--lose=all") == 0)
      lose_names = 1;
    else if (strcmp(argv[arg], "--lose=data") == 0)
      lose_names = 0;
    else
      arg = argc;
    ++arg;
  }
  if (arg < argc && strcmp(argv[arg], "--plain-rename") == 0) {
    plain_rename = 1;
    ++arg;
  }
  if (argc - arg != 2) {
    fprintf(stderr, "usage: cutfs [--lose=all|data] [--plain-rename] BACKING MOUNTPOINT\n");
    return 2;
  }
  mountpoint = argv[arg + 1];
  backing = open(argv[arg], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) fail("open", argv[arg]);
  struct stat st;
  if (fstat(backing, &st) != 0) fail("stat", argv[arg]);
  const fuse_ino_t root = new_node(st.st_mode, st.st_uid, st.st_gid);
  load(backing, root, argv[arg]);
  copy_entries(&nodes[root]->durable_entries, &nodes[root]->live_entries);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  pthread_t waiter;
  if (pthread_create(&waiter, NULL, signals, &set) != 0) fail("thread", NULL);

  char *fuse_argv[] = {argv[0], "-o", "default_permissions,allow_other,fsname=cutfs", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
  if (!se || fuse_session_mount(se, mountpoint) != 0) {
    fprintf(stderr, "cutfs: cannot mount %s\n", mountpoint);
    return 1;
  }
  printf("mounted\n");
  fflush(stdout);
  fuse_session_loop(se);
  // Unmounted from outside: a clean shutdown.
  pthread_mutex_lock(&lock);
  fuse_session_unmount(se);
  store_all(0);
  return 0;
}
