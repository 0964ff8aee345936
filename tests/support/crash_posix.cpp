/*
 * Runs the test child under ptrace and kills it at a chosen system call, to show what a crash at
 * that point leaves on disk. The caller's loop raises the step by one for each run, after putting
 * the old state back, until the child finishes by itself.
 */
#include "support/crash_posix.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"

namespace orsan::test {

namespace {

// Kills and reaps the child, so that a failed run leaves no process or zombie behind, and gives
// the empty result for the caller to return.
std::optional<bool> failed(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::nullopt;
}

}  // namespace

std::optional<bool> killChildAtSystemCall(const std::vector<std::string>& args, int n) {
    std::vector<std::string> all{testChildPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in all, which must not change from here to the exec.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // The stop at the exec.
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return failed(pid);
    // TRACESYSGOOD sets bit 0x80 in the stop signal of a system call, which tells it from a plain
    // SIGTRAP. EXITKILL ends the child if the test process dies.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int signal = 0;
    for (;;) {
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return failed(pid);
        if (WSTOPSIG(status) == SIGSTOP) break;
        // Other signals are passed on to the child; a SIGTRAP is dropped, as delivering it would
        // end the child.
        signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    }
    // The stop is swallowed; from here every system call stops twice, at entry and exit.
    signal = 0;
    int entries = 0;
    bool inside = false;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        signal = 0;
        if (waitpid(pid, &status, 0) != pid) return failed(pid);
        if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? std::optional<bool>(false) : std::nullopt;
        if (WIFSIGNALED(status)) return std::nullopt;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        // The count moves only at entry stops, because the test of inside comes first. With n = 0
        // the first entry matches and that call is not carried out.
        if (!inside && entries++ == n) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return true;
        }
        inside = !inside;
    }
}

void expectOldOrNewAtEverySystemCall(const std::vector<std::string>& args, const std::function<void()>& reset,
                                     const std::function<bool(int step)>& isOld) {
    int oldSeen = 0, newSeen = 0;
    for (int step = 0;; ++step) {
        ASSERT_LT(step, 500) << "the child never finished";
        reset();
        // A failed ASSERT in reset leaves only the lambda, so the loop has to look for it here.
        if (testing::Test::HasFatalFailure()) return;
        auto killed = killChildAtSystemCall(args, step);
        ASSERT_TRUE(killed.has_value()) << "step " << step;
        if (isOld(step)) {
            ++oldSeen;
        } else {
            ++newSeen;
        }
        if (!*killed) break;
    }
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
}

}  // namespace orsan::test
