/*
 * Starts child processes with posix_spawn, talks to them over pipes, waits for or kills them, and
 * looks programs up in PATH. Child::start gives the parent's pipe ends to a PipeWriter and a
 * PipeReader and keeps the process id in Child::Impl. The waiting methods first learn that the
 * child has ended without collecting it, then go through Impl::reap, which collects it and stores
 * the status under the lock that kill also takes. The blocking part holds no lock, so another
 * thread can kill the child meanwhile.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/files.h"
#include "platform/posix/descriptors.h"

extern char** environ;

namespace orsan::platform {

namespace {

int fd(NativeHandle h) { return static_cast<int>(h); }

std::string errnoText(int code) { return std::strerror(code); }

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // access alone would also accept a folder, where X_OK means the right to enter.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::int64_t exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Owns both ends of a pipe until they are handed on.
struct FdPair {
    int fds[2] = {-1, -1};
    ~FdPair() {
        for (int f : fds)
            if (f >= 0) ::close(f);
    }
    // The caller owns the result; the -1 left behind makes the destructor pass over it.
    int take(int i) {
        int f = fds[i];
        fds[i] = -1;
        return f;
    }
};

}  // namespace

PipeWriter::~PipeWriter() { close(); }

bool PipeWriter::write(std::string_view data) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        // Counting writers lets the write itself run without the lock, so close does not have to
        // wait for one blocked on a full pipe.
        ++writers_;
    }
    bool ok = posix::writeFully(fd(handle_), data);
    std::lock_guard lock(mu_);
    // When close came during a write, the last writer closes the descriptor. Closing it earlier
    // could let its number go to another file while a write still uses it.
    if (--writers_ == 0 && closed_) ::close(fd(handle_));
    return ok;
}

void PipeWriter::close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (writers_ == 0) ::close(fd(handle_));
}

PipeReader::~PipeReader() { ::close(fd(handle_)); }

std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    for (;;) {
        // 0 means that all write ends are closed and the data is used up.
        ssize_t n = ::read(fd(handle_), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : n;
    }
}

struct Child::Impl {
    pid_t pid = -1;
    std::mutex mu;
    bool reaped = false;
    std::int64_t status = -1;

    // Called once the child is known to have ended (a zombie): collects it under the
    // lock, so that kill never signals a reused process id.
    std::int64_t reap() {
        std::lock_guard lock(mu);
        if (!reaped) {
            int st = 0;
            pid_t r;
            while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
            }
            // Even if waitpid fails the child counts as reaped, with status -1, so its id is not
            // used again.
            status = r == pid ? exitStatus(st) : -1;
            reaped = true;
        }
        return status;
    }

    bool endedNow() {
        {
            std::lock_guard lock(mu);
            if (reaped) return true;
        }
        // With WNOHANG, waitid also succeeds when the child is still running and then leaves
        // si_pid at 0, so the struct starts zeroed and the id is compared. WNOWAIT leaves the
        // collecting to reap.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno == ECHILD;  // collected by another waiter meanwhile
        return info.si_pid == pid;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() = default;

Result<std::unique_ptr<Child>> Child::start(const ChildSpec& spec, ChildStartStage* failedAt) {
    // Set ahead of each stage, so that an early return leaves the stage that failed.
    if (failedAt) *failedAt = ChildStartStage::pipes;
    // Writing to a child that has gone then fails with EPIPE instead of ending this process. The
    // setting holds for the whole process.
    if (spec.input == ChildInput::pipe) ignoreBrokenPipe();
    // Whatever is not taken below is closed on return, the child's ends included. If the parent
    // kept out.fds[1], its reader would never see the end of the output.
    FdPair in, out;
    // O_CLOEXEC keeps these ends out of other children started at the same time; the copies that
    // dup2 makes for this child do not carry the flag.
    if (spec.input == ChildInput::pipe && ::pipe2(in.fds, O_CLOEXEC) != 0) return Error(errnoText(errno));
    if (spec.output != ChildOutput::null && ::pipe2(out.fds, O_CLOEXEC) != 0) return Error(errnoText(errno));
    if (failedAt) *failedAt = ChildStartStage::program;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.input == ChildInput::pipe)
        posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.output == ChildOutput::null)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    if (spec.output == ChildOutput::pipeWithErrors)
        posix_spawn_file_actions_adddup2(&actions, out.fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Every descriptor of ours is close-on-exec; this also covers those of libraries.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    // Ignored signals survive exec: the child gets SIGPIPE back and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    sigaddset(&dflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers refer to the strings in spec, which outlive the spawn call. The list must end
    // in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error code rather than setting errno.
    if (rc != 0) return Error(sformat("fork/exec %s: %s", spec.program, errnoText(rc)));

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    std::unique_ptr<Child> child(new Child(std::move(impl)));
    if (spec.input == ChildInput::pipe) child->input_ = std::make_unique<PipeWriter>(in.take(1));
    if (spec.output != ChildOutput::null) child->output_ = std::make_unique<PipeReader>(out.take(0));
    return child;
}

std::int64_t Child::wait() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->reaped) return impl_->status;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return impl_->reap();
}

std::optional<std::int64_t> Child::poll() {
    if (!impl_->endedNow()) return std::nullopt;
    return impl_->reap();
}

std::optional<std::int64_t> Child::waitFor(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the process ends, so the wait wakes at once. If the kernel
    // offers none, the loop at the end checks every 5 ms instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            // Checked ahead of the deadline, so a limit of 0 still reports a child that has
            // already ended.
            if (impl_->endedNow()) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        }
        ::close(pidfd);
        return poll();
    }
#endif
    for (;;) {
        if (auto s = poll()) return s;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill() {
    std::lock_guard lock(impl_->mu);
    if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

Result<std::string> findProgram(const std::string& name) {
    // A name with a slash is taken as a path and PATH is not searched.
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return Error(sformat("exec: \"%s\": %s", name, errnoText(ENOENT)));
    }
    std::string path = getEnv("PATH");
    size_t start = 0;
    // For "/bin:/usr/bin", 13 characters long, the entries start at 0 and 5; then start becomes 14
    // and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // Empty and relative entries would mean the working directory.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = joinPath(dir, name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return Error(sformat("exec: \"%s\": executable file not found in $PATH", name));
}

Result<std::string> systemToolPath(const std::string& name) { return findProgram(name); }

std::string toolOutputText(std::string bytes) { return bytes; }

Result<std::string> executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return Error(sformat("readlink /proc/self/exe: %s", errnoText(errno)));
    // readlink cuts a long path without an error, so a completely filled buffer is taken as too
    // short.
    if (static_cast<size_t>(n) >= sizeof buf) return Error("readlink /proc/self/exe: path too long");
    return std::string(buf, static_cast<size_t>(n));
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace orsan::platform
