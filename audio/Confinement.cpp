#include "Confinement.h"

#include <cstdint>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#if defined(__linux__) && defined(QARVEL_SECCOMP)
#include <seccomp.h>
#endif

namespace audio::confinement {
namespace {

// More than any of the five formats' decoders takes for the largest real file (a long high-rate
// Monkey's Audio file needs tens of megabytes); a file that makes one ask for more fails instead.
// Sanitizers reserve terabytes of address space up front, so their builds go without.
constexpr rlim_t kAddressSpace = rlim_t(1) << 30;

void limit(int resource, rlim_t soft, rlim_t hard) {
    struct rlimit l{soft, hard};
    setrlimit(resource, &l);
}

#if defined(__linux__) && defined(QARVEL_SECCOMP)
// A condition on argument `index` of a call, every field named (libseccomp's SCMP_A* macros leave the
// last one to the compiler, which newer compilers warn of). For SCMP_CMP_MASKED_EQ, `a` is the mask and
// `b` the value.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

bool installFilter(int socketFd) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!ctx) return false;
    bool ok = true;
    const auto allow = [&](int call) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0; };
    const auto allowOnSocket = [&](int call) {
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, argument(0, SCMP_CMP_EQ, uint64_t(socketFd))) == 0;
    };
    const auto allowWithoutExec = [&](int call) {
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    };
    // The file, already open: read and seek it (and close what FFmpeg closes).
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(lseek), SCMP_SYS(close)})
        allow(call);
    // The socket to the player, and only that.
    for (int call : {SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(sendto), SCMP_SYS(sendmsg),
                     SCMP_SYS(recvfrom), SCMP_SYS(recvmsg)})
        allowOnSocket(call);
    allow(SCMP_SYS(poll));
    allow(SCMP_SYS(ppoll));
    // Memory, none of it executable.
    allowWithoutExec(SCMP_SYS(mmap));
    allowWithoutExec(SCMP_SYS(mprotect));
    for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)}) allow(call);
    // Its own thread, clocks and sleeps; its own limits; its end.
    for (int call : {SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
                     SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(getrandom),
                     SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(restart_syscall),
                     SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group)})
        allow(call);
    // Its own limits, to read only: the player raises its CPU limit as it takes the sound.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, argument(0, SCMP_CMP_EQ, 0),
                                argument(2, SCMP_CMP_EQ, 0)) == 0;
#ifdef QARVEL_SANITIZED
    // The sanitizers' runtime: its reports, its stack for signals, its look at the machine. Opening,
    // sockets, programs and processes stay closed to it too.
    for (int call : {SCMP_SYS(write), SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(sigaltstack), SCMP_SYS(rt_sigaction),
                     SCMP_SYS(sched_getaffinity), SCMP_SYS(getrusage), SCMP_SYS(uname), SCMP_SYS(readlink),
                     SCMP_SYS(readlinkat), SCMP_SYS(tgkill), SCMP_SYS(getppid)})
        allow(call);
#endif
    // Also sets no-new-privileges, which a filter needs without privileges of its own.
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}
#endif

}  // namespace

bool confine(int socketFd) {
    limit(RLIMIT_CORE, 0, 0);
#ifndef QARVEL_SANITIZED
    limit(RLIMIT_AS, kAddressSpace, kAddressSpace);
#endif
    limit(RLIMIT_CPU, rlim_t(kCpuSecondsAtStart + 1), RLIM_INFINITY);
#ifdef __linux__
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
#endif
#if defined(__linux__) && defined(QARVEL_SECCOMP)
    return installFilter(socketFd);
#else
    (void)socketFd;
    return false;
#endif
}

bool allowCpuSeconds(pid_t pid, double seconds) {
#ifdef __linux__
    // The hard limit stays open, so that the soft one can be raised without privileges; the decoder
    // itself may not touch either.
    const struct rlimit l{rlim_t(seconds) + 1, RLIM_INFINITY};
    return prlimit(pid, RLIMIT_CPU, &l, nullptr) == 0;
#else
    (void)pid, (void)seconds;
    return false;
#endif
}

}  // namespace audio::confinement
