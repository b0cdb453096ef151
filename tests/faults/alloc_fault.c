// Preloaded into dat-tool by the allocation-failure tests: makes one allocation fail, as a
// machine out of memory (or a process at its address-space limit) does.
//
//   QM_ALLOC_FAIL=N       the N-th allocation (counting from 1, all threads, from the start
//                         of main) returns NULL with ENOMEM
//   QM_ALLOC_LOG=PATH     "N\n" is appended there when it fails, so a test tells a run the
//                         failure reached from one that made fewer allocations; at exit, the
//                         number of allocations made is written to QM_ALLOC_COUNT's path
//   QM_ALLOC_TRAP=1       the failing allocation raises SIGTRAP first, so a debugger shows
//                         where it was made: gdb -ex run -ex bt --args dat-tool ...
//
// Allocations before main (the static initialisers of the C++ runtime and of header libraries)
// do not count: a process that cannot start is no program's to handle. Every later allocation
// made through the C library counts: malloc, calloc, realloc, aligned_alloc,
// posix_memalign, memalign, and so operator new and the allocations of zstd, libcrypto, libpng,
// SQLite and oneTBB's own (unscaled) allocations.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static long g_target = -1;
static atomic_long g_calls;
static atomic_int g_counting;

// Raw system calls: neither may allocate.
static void append(const char* path, long n) {
  if (!path) return;
  char line[32];
  const int len = snprintf(line, sizeof line, "%ld\n", n);
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  syscall(SYS_write, fd, line, (size_t)len);
  syscall(SYS_close, fd);
}

static void write_count(void) { append(getenv("QM_ALLOC_COUNT"), atomic_load(&g_calls)); }

__attribute__((constructor)) static void read_setting(void) {
  const char* setting = getenv("QM_ALLOC_FAIL");
  if (setting) {
    char* end;
    const long n = strtol(setting, &end, 10);
    if (*end == '\0' && n >= 1) g_target = n;
  }
  if (getenv("QM_ALLOC_COUNT")) atexit(write_count);
}

// Counting starts with main: __libc_start_main is handed a main that turns it on first.
typedef int (*main_fn)(int, char**, char**);
static main_fn g_main;
static int counting_main(int argc, char** argv, char** envp) {
  atomic_store(&g_counting, 1);
  return g_main(argc, argv, envp);
}
int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  g_main = main;
  typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
  const start_fn real = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  return real(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

// 1 when this allocation is the one to fail.
static int fails(void) {
  if (!atomic_load(&g_counting)) return 0;
  const long n = atomic_fetch_add(&g_calls, 1) + 1;
  if (n != g_target) return 0;
  append(getenv("QM_ALLOC_LOG"), n);
  if (getenv("QM_ALLOC_TRAP")) raise(SIGTRAP);
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }
void* calloc(size_t n, size_t size) { return fails() ? NULL : __libc_calloc(n, size); }
void* realloc(void* p, size_t size) { return fails() ? NULL : __libc_realloc(p, size); }
void* memalign(size_t align, size_t size) { return fails() ? NULL : __libc_memalign(align, size); }
void* aligned_alloc(size_t align, size_t size) { return fails() ? NULL : __libc_memalign(align, size); }
int posix_memalign(void** out, size_t align, size_t size) {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  if (fails()) return ENOMEM;
  void* p = __libc_memalign(align, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
