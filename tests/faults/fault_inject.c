// Preloaded into dat-tool by the injected-fault tests: makes one call of one I/O function fail
// the way a real system can, so every failure path of the tool can be reached on demand.
//
//   QM_FAULT=NAMES:N:HOW  the N-th call (counting from 1, all threads) of the functions NAMES
//                         (one name, or several joined by commas, counted together) fails; for
//                         "N+K" the N-th and the K after it, for "N+" every one from the N-th on
//                         (a disk that went bad);
//                         HOW is an errno name (EIO, ENOSPC, EINTR, ...) or "short": a read or
//                         write that moves one byte only, as a pipe or a signal can make it; or
//                         "hold": the call waits until another process opens the FIFO named by
//                         QM_FAULT_HOLD for writing, then goes ahead (open, rename, mkdir, the
//                         stat calls, lseek, readlink, fcntl), so a test can act mid-run; or
//                         "kill": the process is killed (SIGKILL) instead of making the call, as a
//                         crash or kill -9 at that step; or "int": SIGINT is raised in the caller,
//                         as an interrupt at that step, and the call goes ahead should the handler
//                         return; or "trace": nothing fails, every call is logged.
//   QM_FAULT_LOG=PATH     "NAME N\n" is appended there when the fault is injected (every call for
//                         "trace"), so a test tells a run the fault reached from one that made
//                         fewer calls.
//
// NAME is the function the tool calls: open, read, pread, write, pwrite, copy_file_range, close, fstat, lseek,
// rename, mkdir, fcntl, stat, lstat, readlink, fsync, fdatasync, unlink, ftruncate, fallocate,
// linkat, flock. The 64-bit and *at aliases count as their plain name; fstatat counts as lstat
// when it does not follow a link, else as stat.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum how { FAIL_ERRNO, FAIL_SHORT, FAIL_HOLD, FAIL_KILL, FAIL_INT, FAIL_TRACE };

static char g_names[256];  // ",name,name,": each name between commas
static long g_target = -1;
static long g_more;  // calls after the target that fail too; -1: every one
static enum how g_how = FAIL_ERRNO;
static int g_errno = EIO;
static atomic_long g_calls;

static const struct {
  const char* name;
  int value;
} k_errnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EACCES", EACCES},
                {"EMFILE", EMFILE}, {"ENOMEM", ENOMEM}, {"EDQUOT", EDQUOT}, {"EBADF", EBADF},
                {"EROFS", EROFS},   {"EXDEV", EXDEV},   {"EFBIG", EFBIG}};

__attribute__((constructor)) static void read_fault(void) {
  const char* setting = getenv("QM_FAULT");
  if (!setting) return;
  const char* colon = strchr(setting, ':');
  if (!colon || (size_t)(colon - setting) + 3 > sizeof g_names) return;
  g_names[0] = ',';
  memcpy(g_names + 1, setting, (size_t)(colon - setting));
  memcpy(g_names + 1 + (colon - setting), ",", 2);
  char* end;
  const long n = strtol(colon + 1, &end, 10);
  if (*end == '+') {
    const char* more = end + 1;
    g_more = strtol(more, &end, 10);
    if (end == more) g_more = -1;
  }
  if (*end != ':' || n < 1 || g_more < -1) return;
  const char* how = end + 1;
  if (strcmp(how, "short") == 0) {
    g_how = FAIL_SHORT;
  } else if (strcmp(how, "hold") == 0) {
    g_how = FAIL_HOLD;
  } else if (strcmp(how, "kill") == 0) {
    g_how = FAIL_KILL;
  } else if (strcmp(how, "int") == 0) {
    g_how = FAIL_INT;
  } else if (strcmp(how, "trace") == 0) {
    g_how = FAIL_TRACE;
  } else {
    size_t i = 0;
    while (i < sizeof k_errnos / sizeof k_errnos[0] && strcmp(k_errnos[i].name, how) != 0) ++i;
    if (i == sizeof k_errnos / sizeof k_errnos[0]) return;
    g_errno = k_errnos[i].value;
  }
  g_target = n;
}

// Written with raw system calls: the log must not pass through the functions being counted.
static void log_injection(const char* name, long n) {
  const char* path = getenv("QM_FAULT_LOG");
  if (!path) return;
  char line[64];
  const int len = snprintf(line, sizeof line, "%s %ld\n", name, n);
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, (size_t)len);
  syscall(SYS_close, fd);
}

static int counted(const char* name) {
  char key[34];
  const int len = snprintf(key, sizeof key, ",%s,", name);
  return len > 0 && (size_t)len < sizeof key && strstr(g_names, key) != NULL;
}

// 1 when this call is the one to fail. A kill ends the process here; an interrupt runs the
// program's handler here, which ends it or returns to make the call.
static int hit(const char* name) {
  if (g_target < 0 || !counted(name)) return 0;
  const long n = atomic_fetch_add(&g_calls, 1) + 1;
  if (g_how == FAIL_TRACE) {
    log_injection(name, n);
    return 0;
  }
  if (n < g_target || (g_more >= 0 && n > g_target + g_more)) return 0;
  if (n == g_target) log_injection(name, n);
  if (g_how == FAIL_KILL) syscall(SYS_kill, (long)getpid(), SIGKILL);
  if (g_how == FAIL_INT) {
    const int saved = errno;
    raise(SIGINT);
    errno = saved;
    return 0;
  }
  return 1;
}

static void* real(const char* symbol) { return dlsym(RTLD_NEXT, symbol); }

// Blocks in the open of the FIFO until a writer opens it; raw system calls, like the log.
static void hold(void) {
  const char* path = getenv("QM_FAULT_HOLD");
  if (!path) return;
  const int saved = errno;
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) syscall(SYS_close, fd);
  errno = saved;
}

// An errno failure, a hold, or for "short" (meaningless for this function) a normal call.
#define FAIL_OR_CALL(name, ret)             \
  if (hit(name)) {                          \
    if (g_how == FAIL_HOLD) hold();         \
    if (g_how == FAIL_ERRNO) {              \
      errno = g_errno;                      \
      return ret;                           \
    }                                       \
  }

// A call that has no "short" or "hold" form: an errno failure, else the call.
#define FAIL_ONLY(name, ret)                \
  if (hit(name) && g_how == FAIL_ERRNO) {   \
    errno = g_errno;                        \
    return ret;                             \
  }

static int open_mode_needed(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// The mode argument, present only when the flags create a file.
#define MODE_AFTER(flags)                 \
  mode_t mode = 0;                        \
  if (open_mode_needed(flags)) {          \
    va_list ap;                           \
    va_start(ap, flags);                  \
    mode = (mode_t)va_arg(ap, int);       \
    va_end(ap);                           \
  }

#define OPEN_LIKE(fn, symbol)                                                 \
  int fn(const char* path, int flags, ...) {                                  \
    MODE_AFTER(flags)                                                         \
    FAIL_OR_CALL("open", -1)                                                  \
    return ((int (*)(const char*, int, ...))real(symbol))(path, flags, mode); \
  }
OPEN_LIKE(open, "open")
OPEN_LIKE(open64, "open64")

#define OPENAT_LIKE(fn, symbol)                                                             \
  int fn(int dir, const char* path, int flags, ...) {                                       \
    MODE_AFTER(flags)                                                                       \
    FAIL_OR_CALL("open", -1)                                                                \
    return ((int (*)(int, const char*, int, ...))real(symbol))(dir, path, flags, mode);     \
  }
OPENAT_LIKE(openat, "openat")
OPENAT_LIKE(openat64, "openat64")

ssize_t read(int fd, void* buf, size_t count) {
  if (hit("read")) {
    if (g_how == FAIL_ERRNO) {
      errno = g_errno;
      return -1;
    }
    if (count > 1) count = 1;
  }
  return ((ssize_t(*)(int, void*, size_t))real("read"))(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
  if (hit("write")) {
    if (g_how == FAIL_ERRNO) {
      errno = g_errno;
      return -1;
    }
    if (count > 1) count = 1;
  }
  return ((ssize_t(*)(int, const void*, size_t))real("write"))(fd, buf, count);
}

// pread and pwrite, and their 64-bit names.
#define POSITIONED_LIKE(fn, symbol, name, buffer_t, offset_t)                                \
  ssize_t fn(int fd, buffer_t buf, size_t count, offset_t offset) {                         \
    if (hit(name)) {                                                                         \
      if (g_how == FAIL_ERRNO) {                                                             \
        errno = g_errno;                                                                     \
        return -1;                                                                           \
      }                                                                                      \
      if (count > 1) count = 1;                                                              \
    }                                                                                        \
    return ((ssize_t(*)(int, buffer_t, size_t, offset_t))real(symbol))(fd, buf, count, offset); \
  }
POSITIONED_LIKE(pread, "pread", "pread", void*, off_t)
POSITIONED_LIKE(pread64, "pread64", "pread", void*, off64_t)
POSITIONED_LIKE(pwrite, "pwrite", "pwrite", const void*, off_t)
POSITIONED_LIKE(pwrite64, "pwrite64", "pwrite", const void*, off64_t)

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t count, unsigned flags) {
  if (hit("copy_file_range")) {
    if (g_how == FAIL_ERRNO) {
      errno = g_errno;
      return -1;
    }
    if (count > 1) count = 1;
  }
  return ((ssize_t(*)(int, off64_t*, int, off64_t*, size_t, unsigned))real("copy_file_range"))(in, in_off, out, out_off,
                                                                                                count, flags);
}

int close(int fd) {
  // A failed close still closes the descriptor, as Linux's does.
  if (hit("close") && g_how == FAIL_ERRNO) {
    ((int (*)(int))real("close"))(fd);
    errno = g_errno;
    return -1;
  }
  return ((int (*)(int))real("close"))(fd);
}

#define STAT_LIKE(fn, symbol, name, first, record)                         \
  int fn(first arg, struct record* st) {                                  \
    FAIL_OR_CALL(name, -1)                                                \
    return ((int (*)(first, struct record*))real(symbol))(arg, st);       \
  }
STAT_LIKE(fstat, "fstat", "fstat", int, stat)
STAT_LIKE(fstat64, "fstat64", "fstat", int, stat64)
STAT_LIKE(stat, "stat", "stat", const char*, stat)
STAT_LIKE(stat64, "stat64", "stat", const char*, stat64)
STAT_LIKE(lstat, "lstat", "lstat", const char*, stat)
STAT_LIKE(lstat64, "lstat64", "lstat", const char*, stat64)

off_t lseek(int fd, off_t offset, int whence) {
  FAIL_OR_CALL("lseek", -1)
  return ((off_t(*)(int, off_t, int))real("lseek"))(fd, offset, whence);
}
off64_t lseek64(int fd, off64_t offset, int whence) {
  FAIL_OR_CALL("lseek", -1)
  return ((off64_t(*)(int, off64_t, int))real("lseek64"))(fd, offset, whence);
}

int rename(const char* from, const char* to) {
  FAIL_OR_CALL("rename", -1)
  return ((int (*)(const char*, const char*))real("rename"))(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAIL_OR_CALL("rename", -1)
  return ((int (*)(int, const char*, int, const char*))real("renameat"))(from_dir, from, to_dir, to);
}

int mkdir(const char* path, mode_t mode) {
  FAIL_OR_CALL("mkdir", -1)
  return ((int (*)(const char*, mode_t))real("mkdir"))(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  FAIL_OR_CALL("mkdir", -1)
  return ((int (*)(int, const char*, mode_t))real("mkdirat"))(dir, path, mode);
}

#define FSTATAT_LIKE(fn, symbol, record)                                                          \
  int fn(int dir, const char* path, struct record* st, int flags) {                               \
    FAIL_OR_CALL((flags & AT_SYMLINK_NOFOLLOW) ? "lstat" : "stat", -1)                            \
    return ((int (*)(int, const char*, struct record*, int))real(symbol))(dir, path, st, flags);  \
  }
FSTATAT_LIKE(fstatat, "fstatat", stat)
FSTATAT_LIKE(fstatat64, "fstatat64", stat64)

ssize_t readlink(const char* path, char* buf, size_t size) {
  FAIL_OR_CALL("readlink", -1)
  return ((ssize_t(*)(const char*, char*, size_t))real("readlink"))(path, buf, size);
}

#define FCNTL_LIKE(fn, symbol)                                            \
  int fn(int fd, int cmd, ...) {                                          \
    va_list ap;                                                           \
    va_start(ap, cmd);                                                    \
    void* arg = va_arg(ap, void*);                                        \
    va_end(ap);                                                           \
    FAIL_OR_CALL("fcntl", -1)                                             \
    return ((int (*)(int, int, ...))real(symbol))(fd, cmd, arg);          \
  }
FCNTL_LIKE(fcntl, "fcntl")
FCNTL_LIKE(fcntl64, "fcntl64")

int fsync(int fd) {
  FAIL_ONLY("fsync", -1)
  return ((int (*)(int))real("fsync"))(fd);
}

int fdatasync(int fd) {
  FAIL_ONLY("fdatasync", -1)
  return ((int (*)(int))real("fdatasync"))(fd);
}

int unlink(const char* path) {
  FAIL_ONLY("unlink", -1)
  return ((int (*)(const char*))real("unlink"))(path);
}

int unlinkat(int dir, const char* path, int flags) {
  FAIL_ONLY("unlink", -1)
  return ((int (*)(int, const char*, int))real("unlinkat"))(dir, path, flags);
}

#define FTRUNCATE_LIKE(fn, symbol, offset_t)                               \
  int fn(int fd, offset_t length) {                                        \
    FAIL_ONLY("ftruncate", -1)                                             \
    return ((int (*)(int, offset_t))real(symbol))(fd, length);             \
  }
FTRUNCATE_LIKE(ftruncate, "ftruncate", off_t)
FTRUNCATE_LIKE(ftruncate64, "ftruncate64", off64_t)

#define FALLOCATE_LIKE(fn, symbol, offset_t)                                        \
  int fn(int fd, int mode, offset_t offset, offset_t length) {                      \
    FAIL_ONLY("fallocate", -1)                                                      \
    return ((int (*)(int, int, offset_t, offset_t))real(symbol))(fd, mode, offset, length); \
  }
FALLOCATE_LIKE(fallocate, "fallocate", off_t)
FALLOCATE_LIKE(fallocate64, "fallocate64", off64_t)

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FAIL_ONLY("linkat", -1)
  return ((int (*)(int, const char*, int, const char*, int))real("linkat"))(from_dir, from, to_dir, to, flags);
}

int flock(int fd, int operation) {
  FAIL_ONLY("flock", -1)
  return ((int (*)(int, int))real("flock"))(fd, operation);
}
