// bench/alloc_count.c: counts the heap calls of a process, for the bench.
//
// Loaded with LD_PRELOAD, it wraps malloc, calloc, realloc, free and the aligned allocators,
// passes each call on to the C library's own (found with dlsym(RTLD_NEXT, ...)) and counts it
// in an atomic. On SIGUSR2 it writes the counts to the file named by QUELM_ALLOC_COUNT_FILE, as
// lines "name value", through a temporary file and a rename, so a reader never sees half of it.
// The handler uses only async-signal-safe calls and allocates nothing.
//
//   cmake --build --preset linux --target alloc_count      # build/linux/bench/alloc_count.so
//   LD_PRELOAD=build/linux/bench/alloc_count.so QUELM_ALLOC_COUNT_FILE=/tmp/counts quelmudp ...
//   kill -USR2 PID; cat /tmp/counts
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { C_MALLOC, C_CALLOC, C_REALLOC, C_FREE, C_ALIGNED, C_SNAPSHOT, C_COUNT };
static const char *const CountNames[C_COUNT] = {"malloc", "calloc", "realloc", "free", "aligned", "snapshot"};
static atomic_ulong Counts[C_COUNT];

static void *(*RealMalloc)(size_t);
static void *(*RealCalloc)(size_t, size_t);
static void *(*RealRealloc)(void *, size_t);
static void (*RealFree)(void *);
static int (*RealPosixMemalign)(void **, size_t, size_t);
static void *(*RealAlignedAlloc)(size_t, size_t);
static void *(*RealMemalign)(size_t, size_t);

// dlsym may ask for memory before the real allocators are known: such requests are served
// from this buffer and never freed.
static _Alignas(16) unsigned char Bootstrap[8192];
static size_t BootstrapUsed;
static atomic_int Resolving;

static char CountFile[1024];
static char CountFileTemporary[1040];

static int FromBootstrap(const void *pointer) {
    const unsigned char *p = (const unsigned char *)pointer;
    return p >= Bootstrap && p < Bootstrap + sizeof Bootstrap;
}

static void *BootstrapAllocate(size_t size) {
    size_t rounded = (size + 15) & ~(size_t)15;
    if (BootstrapUsed + rounded > sizeof Bootstrap) return NULL;
    void *result = Bootstrap + BootstrapUsed;
    BootstrapUsed += rounded;
    return result;  // static storage: already zero
}

static void Resolve(void) {
    if (RealMalloc) return;
    atomic_store(&Resolving, 1);
    RealCalloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    RealRealloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    RealFree = (void (*)(void *))dlsym(RTLD_NEXT, "free");
    RealPosixMemalign = (int (*)(void **, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    RealAlignedAlloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    RealMemalign = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    RealMalloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    atomic_store(&Resolving, 0);
}

static void Count(int which) { atomic_fetch_add_explicit(&Counts[which], 1, memory_order_relaxed); }

void *malloc(size_t size) {
    if (!RealMalloc) {
        if (atomic_load(&Resolving)) return BootstrapAllocate(size);
        Resolve();
    }
    Count(C_MALLOC);
    return RealMalloc(size);
}

void *calloc(size_t count, size_t size) {
    if (!RealCalloc) {
        if (atomic_load(&Resolving)) return size && count > SIZE_MAX / size ? NULL : BootstrapAllocate(count * size);
        Resolve();
    }
    Count(C_CALLOC);
    return RealCalloc(count, size);
}

void *realloc(void *pointer, size_t size) {
    if (!RealRealloc) Resolve();
    Count(C_REALLOC);
    if (FromBootstrap(pointer)) {
        size_t available = (size_t)(Bootstrap + sizeof Bootstrap - (unsigned char *)pointer);
        void *moved = RealMalloc(size);
        if (moved) memcpy(moved, pointer, size < available ? size : available);
        return moved;
    }
    return RealRealloc(pointer, size);
}

void free(void *pointer) {
    if (pointer == NULL || FromBootstrap(pointer)) return;
    if (!RealFree) Resolve();
    Count(C_FREE);
    RealFree(pointer);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (!RealPosixMemalign) Resolve();
    Count(C_ALIGNED);
    return RealPosixMemalign(out, alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    if (!RealAlignedAlloc) Resolve();
    Count(C_ALIGNED);
    return RealAlignedAlloc(alignment, size);
}

void *memalign(size_t alignment, size_t size) {
    if (!RealMemalign) Resolve();
    Count(C_ALIGNED);
    return RealMemalign(alignment, size);
}

// --- The snapshot on SIGUSR2 ----------------------------------------------------------------

static size_t AppendText(char *out, size_t used, size_t size, const char *text) {
    while (*text && used + 1 < size) out[used++] = *text++;
    return used;
}

static size_t AppendNumber(char *out, size_t used, size_t size, unsigned long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (n > 0 && used + 1 < size) out[used++] = digits[--n];
    return used;
}

static void OnSnapshot(int signal_number) {
    (void)signal_number;
    int saved = errno;
    Count(C_SNAPSHOT);
    char text[512];
    size_t used = 0;
    used = AppendText(text, used, sizeof text, "pid ");
    used = AppendNumber(text, used, sizeof text, (unsigned long)getpid());
    used = AppendText(text, used, sizeof text, "\n");
    for (int i = 0; i < C_COUNT; ++i) {
        used = AppendText(text, used, sizeof text, CountNames[i]);
        used = AppendText(text, used, sizeof text, " ");
        used = AppendNumber(text, used, sizeof text, atomic_load(&Counts[i]));
        used = AppendText(text, used, sizeof text, "\n");
    }
    int fd = open(CountFileTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        size_t done = 0;
        while (done < used) {
            ssize_t put = write(fd, text + done, used - done);
            if (put <= 0) break;
            done += (size_t)put;
        }
        close(fd);
        rename(CountFileTemporary, CountFile);
    }
    errno = saved;
}

__attribute__((constructor)) static void InstallSnapshot(void) {
    Resolve();
    const char *name = getenv("QUELM_ALLOC_COUNT_FILE");
    if (!name || !*name || strlen(name) >= sizeof CountFile) return;
    memcpy(CountFile, name, strlen(name) + 1);
    memcpy(CountFileTemporary, name, strlen(name));
    memcpy(CountFileTemporary + strlen(name), ".tmp", 5);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSnapshot;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, NULL);
}
