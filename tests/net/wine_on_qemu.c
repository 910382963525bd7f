/* wine_on_qemu.c: mends two ways in which qemu's i386 user-mode emulator (Debian 12's 7.2) differs
 * from a 32-bit Linux kernel, so that 32-bit Wine runs under it. Preloaded into the emulated
 * processes only; built with -m32 -nostdlib, so it names the C library's few types itself.
 *
 * 1. A signal frame's trap number is always -1, where the kernel gives the processor's exception
 *    (14 for a page fault). Wine's handler decides by that number, so every page fault (a guard
 *    page, a write watch, a bad pointer a Windows program tests) became an illegal instruction.
 *    The handlers Wine installs are wrapped, and the number is put back from the signal and its
 *    si_code before Wine's handler sees the frame.
 * 2. The emulator keeps the whole 4 GB guest space reserved on the host, so a mapping asked with
 *    MAP_FIXED_NOREPLACE always fails with EEXIST, even on free guest addresses. Wine reserves
 *    its address space that way and, reserving nothing, cannot place its shared user data at
 *    0x7ffe0000. The flag is answered here the way the kernel does: the address asked for, or
 *    EEXIST with nothing mapped.
 * 3. The emulator keeps one descriptor table for all the threads of a process, where the kernel
 *    keeps the thread-local descriptors of set_thread_area per thread. Each thread start writes
 *    its base into the one entry, and every later load of the selector (Wine's signal handlers
 *    load %fs and %gs, the emulator's sigreturn reloads both) takes the base of whichever thread
 *    wrote last: a thread then runs on another's TEB, reads another's server replies, and hangs
 *    or faults. So Wine is refused set_thread_area and gives each thread an LDT entry of its own
 *    for %fs (its path for kernels without it), and each thread's %gs, the C library's thread
 *    pointer, is moved to an LDT entry of its own below 512, the entries Wine leaves to it. The
 *    C library starts a thread by having the new thread's base written into the shared entry its
 *    creator's %gs names, so a creator goes back to that entry, with its own base written there
 *    first, for the length of pthread_create. */

typedef void (*handler)(int number, void *info, void *context);

/* The C library's struct sigaction on i386. */
struct action {
    handler function;        /* sa_sigaction */
    unsigned long mask[32];  /* sa_mask, 1024 bits */
    int flags;               /* sa_flags */
    void (*restorer)(void);  /* sa_restorer */
};

extern void *dlsym(void *library, const char *name);
extern int munmap(void *start, unsigned int size);
extern int *__errno_location(void);
extern void *malloc(unsigned int size);
extern void free(void *block);

#define NEXT_LIBRARY ((void *)-1l)
#define SA_SIGINFO 4
#define MAP_FIXED_NOREPLACE 0x100000
#define MAP_FAILED ((void *)-1)
#define EEXIST 17
#define ENOSYS 38
#define ESRCH 3
#define SIGNALS 65

#define SYS_getpid 20
#define SYS_modify_ldt 123
#define SYS_gettid 224
#define SYS_set_thread_area 243
#define SYS_tgkill 270
#define SYS_sched_yield 158
#define SIG_SETMASK 2
#define LDT_WRITE 0x11
/* Wine takes LDT entries from 512 on when %gs is in the LDT; 0 stays unused. */
#define GS_ENTRIES 512

/* In a ucontext_t: uc_flags, uc_link and the 12 bytes of uc_stack come before the registers. */
#define REGISTERS_OFFSET 20
#define REGISTER_TRAPNO 12

/* si_code, after si_signo and si_errno. */
#define INFO_CODE 2

static handler wrapped[SIGNALS];
static int (*next_sigaction)(int, const struct action *, struct action *);
static void *(*next_mmap64)(void *, unsigned int, int, int, int, long long);
static long (*next_syscall)(long, ...);
static int (*next_pthread_create)(void *, const void *, void *(*)(void *), void *);
static int (*next_pthread_sigmask)(int, const unsigned long *, unsigned long *);
static int gs_owner[GS_ENTRIES];  /* the thread id whose %gs each LDT entry holds; 0 is free */
static unsigned short shared_gs;  /* the C library's own %gs selector, in the shared table */
static int creating;              /* held while a thread is started: the shared entry is written */

static int trap_number(int number, int code)
{
    switch (number) {
    case 4: return 6;                                         /* SIGILL: invalid opcode */
    case 5: return code == 2 ? 1 : 3;                         /* SIGTRAP: single step, else breakpoint */
    case 7: return 17;                                        /* SIGBUS: alignment check */
    case 8: return code == 1 ? 0 : code == 2 ? 4 : 16;        /* SIGFPE: divide, overflow, x87 */
    case 11: return code == 0x80 ? 13 : 14;                   /* SIGSEGV: SI_KERNEL is a GP fault */
    }
    return -1;
}

static void with_trap_number(int number, void *info, void *context)
{
    int *registers = (int *)((char *)context + REGISTERS_OFFSET);
    if (registers[REGISTER_TRAPNO] == -1)
        registers[REGISTER_TRAPNO] = trap_number(number, ((const int *)info)[INFO_CODE]);
    wrapped[number](number, info, context);
}

int sigaction(int number, const struct action *action, struct action *previous)
{
    if (!next_sigaction)
        *(void **)&next_sigaction = dlsym(NEXT_LIBRARY, "sigaction");
    if (action && number > 0 && number < SIGNALS && trap_number(number, 0) != -1 && (action->flags & SA_SIGINFO)
        && (unsigned long)action->function > 1) {
        struct action changed = *action;
        wrapped[number] = action->function;
        changed.function = with_trap_number;
        return next_sigaction(number, &changed, previous);
    }
    return next_sigaction(number, action, previous);
}

void *mmap64(void *start, unsigned int size, int protection, int flags, int fd, long long offset)
{
    if (!next_mmap64)
        *(void **)&next_mmap64 = dlsym(NEXT_LIBRARY, "mmap64");
    if (!(flags & MAP_FIXED_NOREPLACE))
        return next_mmap64(start, size, protection, flags, fd, offset);
    /* Without the flag the address is a hint, which the emulator takes when it is free. */
    void *found = next_mmap64(start, size, protection, flags & ~MAP_FIXED_NOREPLACE, fd, offset);
    if (found == MAP_FAILED || found == start)
        return found;
    munmap(found, size);
    *__errno_location() = EEXIST;
    return MAP_FAILED;
}

void *mmap(void *start, unsigned int size, int protection, int flags, int fd, long offset)
{
    return mmap64(start, size, protection, flags, fd, offset);
}

/* The kernel's struct user_desc for modify_ldt. */
struct descriptor {
    unsigned int entry;
    unsigned int base;
    unsigned int limit;
    unsigned int flags;  /* seg_32bit 1, contents 2, read_exec_only 8, limit_in_pages 16, useable 64 */
};

static long raw_syscall(long number, long a, long b, long c)
{
    if (!next_syscall)
        *(void **)&next_syscall = dlsym(NEXT_LIBRARY, "syscall");
    return next_syscall(number, a, b, c);
}

long syscall(long number, long a, long b, long c, long d, long e, long f)
{
    if (number == SYS_set_thread_area) {
        *__errno_location() = ENOSYS;
        return -1;
    }
    if (!next_syscall)
        *(void **)&next_syscall = dlsym(NEXT_LIBRARY, "syscall");
    return next_syscall(number, a, b, c, d, e, f);
}

static int gone(int thread)
{
    return raw_syscall(SYS_tgkill, raw_syscall(SYS_getpid, 0, 0, 0), thread, 0) == -1 && *__errno_location() == ESRCH;
}

/* Moves the calling thread's %gs to an LDT entry of its own with the same base (the C library
 * keeps its thread pointer at %gs:0). An entry whose thread has ended is taken again. With every
 * entry held the thread keeps the shared one. */
static void own_gs(void)
{
    unsigned short selector;
    __asm__ volatile("movw %%gs, %0" : "=r"(selector));
    if (!selector || (selector & 4))
        return;
    shared_gs = selector;
    int self = raw_syscall(SYS_gettid, 0, 0, 0);
    for (int entry = 1; entry < GS_ENTRIES; entry++) {
        int owner = gs_owner[entry];
        if ((owner && !gone(owner)) || !__sync_bool_compare_and_swap(&gs_owner[entry], owner, self))
            continue;
        struct descriptor descriptor = {entry, 0, 0xfffff, 1 | 16 | 64};
        __asm__ volatile("movl %%gs:0, %0" : "=r"(descriptor.base));
        if (raw_syscall(SYS_modify_ldt, LDT_WRITE, (long)&descriptor, sizeof descriptor) != 0) {
            gs_owner[entry] = 0;
            return;
        }
        selector = entry << 3 | 7;
        __asm__ volatile("movw %0, %%gs" : : "r"(selector));
        return;
    }
}

/* Runs at load, in the process's only thread: the emulator gives the LDT only to the thread that
 * first writes it and to the threads started after. A %fs that Wine's preloader put in the shared
 * table is dropped, so that Wine takes the LDT for it too. */
__attribute__((constructor)) static void own_segments(void)
{
    unsigned short selector;
    __asm__ volatile("movw %%fs, %0" : "=r"(selector));
    if (selector && !(selector & 4)) {
        selector = 0;
        __asm__ volatile("movw %0, %%fs" : : "r"(selector));
    }
    own_gs();
}

struct start {
    void *(*routine)(void *);
    void *argument;
};

static void *started(void *data)
{
    struct start start = *(struct start *)data;
    free(data);
    own_gs();
    return start.routine(start.argument);
}

int pthread_create(void *thread, const void *attributes, void *(*routine)(void *), void *argument)
{
    if (!next_pthread_create) {
        *(void **)&next_pthread_create = dlsym(NEXT_LIBRARY, "pthread_create");
        *(void **)&next_pthread_sigmask = dlsym(NEXT_LIBRARY, "pthread_sigmask");
    }
    unsigned short own;
    __asm__ volatile("movw %%gs, %0" : "=r"(own));
    struct start *start = malloc(sizeof *start);
    if (!start || !(own & 4) || !shared_gs) {
        free(start);
        return next_pthread_create(thread, attributes, routine, argument);
    }
    start->routine = routine;
    start->argument = argument;
    /* No signal in between: its return would load the shared entry, the new thread's base. */
    unsigned long all[32], before[32];
    for (int word = 0; word < 32; word++)
        all[word] = ~0ul;
    next_pthread_sigmask(SIG_SETMASK, all, before);
    while (!__sync_bool_compare_and_swap(&creating, 0, 1))
        raw_syscall(SYS_sched_yield, 0, 0, 0);
    struct descriptor descriptor = {shared_gs >> 3, 0, 0xfffff, 1 | 16 | 64};
    __asm__ volatile("movl %%gs:0, %0" : "=r"(descriptor.base));
    raw_syscall(SYS_set_thread_area, (long)&descriptor, 0, 0);
    __asm__ volatile("movw %0, %%gs" : : "r"(shared_gs));
    int failed = next_pthread_create(thread, attributes, started, start);
    __asm__ volatile("movw %0, %%gs" : : "r"(own));
    __sync_lock_release(&creating);
    next_pthread_sigmask(SIG_SETMASK, before, 0);
    if (failed)
        free(start);
    return failed;
}
