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
 *    EEXIST with nothing mapped. */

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

#define NEXT_LIBRARY ((void *)-1l)
#define SA_SIGINFO 4
#define MAP_FIXED_NOREPLACE 0x100000
#define MAP_FAILED ((void *)-1)
#define EEXIST 17
#define SIGNALS 65

/* In a ucontext_t: uc_flags, uc_link and the 12 bytes of uc_stack come before the registers. */
#define REGISTERS_OFFSET 20
#define REGISTER_TRAPNO 12

/* si_code, after si_signo and si_errno. */
#define INFO_CODE 2

static handler wrapped[SIGNALS];
static int (*next_sigaction)(int, const struct action *, struct action *);
static void *(*next_mmap64)(void *, unsigned int, int, int, int, long long);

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
