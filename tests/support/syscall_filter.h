// Filters of system calls (seccomp) for a test's child process: chosen
// calls fail with an error or trap into a signal handler that watches them,
// so that a test reaches what a healthy file system never does (a flush
// that fails, a file system that takes no permission bits) and sees in what
// order the calls came. Linux on x86-64 only (KR_HAVE_SYSCALL_FILTER).
#pragma once

#if defined(__linux__) && defined(__x86_64__)
#define KR_HAVE_SYSCALL_FILTER 1

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <vector>

// Answers every call of `calls` with `action` (SECCOMP_RET_ERRNO | an errno
// value, or SECCOMP_RET_TRAP, which raises SIGSYS in the caller) and lets
// every other call through. It binds the calling thread and the processes it
// starts, for good: install it in a child process only. False when the
// system refuses the filter.
inline bool install_syscall_filter(const std::vector<long> &calls, uint32_t action) {
    std::vector<sock_filter> program;
    // Calls of another architecture's table pass untouched.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The calls that change a file's permission bits, owner or group (452:
// fchmodat2, which older headers do not name).
inline std::vector<long> mode_and_owner_calls() {
    return {SYS_chmod, SYS_fchmod, SYS_fchmodat, 452, SYS_chown, SYS_fchown, SYS_lchown, SYS_fchownat};
}

#endif
