// The process launcher on POSIX: vfork and exec into a new process group, the child tied to
// the life of the launching thread, waiting and killing through a pidfd so that a reused pid
// is never signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/format.hpp"
#include "platform/posix/backend.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace velmora::platform {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Resolved {
    std::string execPath;  // what the child, already in its working directory, executes
    std::string file;      // the file as the service process sees it, for messages
};

// A name with a '/' is taken as given, relative to the child's working directory; a bare
// name is looked for in the absolute entries of PATH (a relative entry would depend on the
// working directory and is never trusted).
Result<Resolved> resolveProgram(const Command& cmd) {
    const std::string& path = cmd.path;
    if (path.find('/') != std::string::npos) {
        std::string file = (path.front() == '/' || cmd.dir.empty()) ? path : joinPath(cmd.dir, path);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            return Error::make("exec: " + quoteText(path) + ": file does not exist");
        }
        return Resolved{path, file};
    }
    if (!path.empty()) {
        const char* env = std::getenv("PATH");
        std::string_view list = env ? env : "";
        while (true) {
            std::size_t colon = list.find(':');
            std::string_view entry = list.substr(0, colon);
            if (!entry.empty() && entry.front() == '/') {
                std::string candidate = joinPath(entry, path);
                if (isExecutableFile(candidate)) return Resolved{candidate, candidate};
            }
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    }
    return Error::make("exec: " + quoteText(path) + ": executable file not found in $PATH");
}

Error spawnError(const std::string& file, int code) {
    return Error::make("fork/exec " + file + ": " + systemMessage(static_cast<std::uint32_t>(code)));
}

int fdOf(const File* file) { return (file && *file) ? (*file)->fd.get() : -1; }

// The signals a service process may have changed (the service thread blocks SIGTERM and
// SIGINT, the host uses SIGUSR1); the child starts with their default actions.
constexpr int defaultedSignals[] = {SIGTERM, SIGINT, SIGPIPE, SIGUSR1};
#ifdef NSIG
constexpr int signalLimit = NSIG;
#else
constexpr int signalLimit = 65;
#endif

// Everything the child needs between vfork and exec, made before the vfork: from there on the
// child, which borrows this process's memory until its exec, calls only async-signal-safe
// functions, writes nothing but its own stack frames (and errno), and allocates nothing.
struct ChildSetup {
    const char* execPath;
    char** argv;
    char** envp;
    const char* dir;   // null: stay in the current directory
    int outFd, errFd;  // above 2
    int reportFd;      // above 2, close-on-exec: carries errno when a step fails
    pid_t parent;      // this process, as the child's parent
    int fdLimit;       // the highest descriptor number plus one, for closing by hand
};

int closeRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
    return static_cast<int>(::syscall(SYS_close_range, first, last, 0u));
#else
    (void)first;
    (void)last;
    errno = ENOSYS;
    return -1;
#endif
}

// Closes every descriptor from `first` up, `keep` (not below `first`) excepted.
void closeFrom(int first, int keep, int fdLimit) {
    const auto from = static_cast<unsigned>(first), kept = static_cast<unsigned>(keep);
    const bool below = kept == from || closeRange(from, kept - 1) == 0;
    if (below && closeRange(kept + 1, ~0u) == 0) return;
    for (int fd = first; fd < fdLimit; ++fd) {  // kernels before 5.9 have no close_range
        if (fd != keep) ::close(fd);
    }
}

[[noreturn]] void failChild(int reportFd, int code) {
    while (::write(reportFd, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The child's side of the launch; it runs with every signal blocked (inherited from the
// launching thread) until its exec, and never returns.
[[noreturn]] void execChild(const ChildSetup& s) {
    // Tied to the launching thread: the child is killed when that thread ends, and so when
    // the service process dies. A parent that died before the request leaves the child with
    // another parent already, and nobody to report to.
    if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL), 0UL, 0UL, 0UL) != 0) {
        failChild(s.reportFd, errno);
    }
    if (::getppid() != s.parent) ::_exit(127);

    // A group of its own: the kill-on-close job kills that group.
    if (::setpgid(0, 0) != 0) failChild(s.reportFd, errno);
    if (s.dir && ::chdir(s.dir) != 0) failChild(s.reportFd, errno);

    // 0: the null device; 1 and 2: the two files, blocking whatever the service process's
    // own descriptors are (the service never writes through them); nothing else.
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) failChild(s.reportFd, errno);
    if (null != STDIN_FILENO) {
        if (::dup2(null, STDIN_FILENO) < 0) failChild(s.reportFd, errno);
        ::close(null);
    }
    if (::dup2(s.outFd, STDOUT_FILENO) < 0 || ::dup2(s.errFd, STDERR_FILENO) < 0) {
        failChild(s.reportFd, errno);
    }
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ((flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
            failChild(s.reportFd, errno);
        }
    }
    closeFrom(STDERR_FILENO + 1, s.reportFd, s.fdLimit);

    // Default actions for the signals above and for every caught one (exec would reset those
    // only at its end), then an empty mask: the service thread blocks SIGTERM and SIGINT.
    for (int sig = 1; sig < signalLimit; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        bool reset = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
        for (int d : defaultedSignals) reset = reset || sig == d;
        if (!reset) continue;
        sa = {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(sig, &sa, nullptr) != 0) failChild(s.reportFd, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failChild(s.reportFd, errno);

    ::execve(s.execPath, s.argv, s.envp);
    failChild(s.reportFd, errno);
}

// vfork in a frame of its own, so that nothing of the launch's frame is live across it (the
// child shares this memory and this stack until its exec). The child runs execChild and never
// comes back here. Gives the child's pid, or -1 with the error in `error`.
pid_t startChild(const ChildSetup& setup, int& error) {
    const pid_t pid = ::vfork();
    if (pid == 0) execChild(setup);
    error = errno;
    return pid;
}

// A close-on-exec pipe with both ends above 2, so that the child's dup2s cannot land on it.
int makeReportPipe(posix::UniqueFd& readEnd, posix::UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    for (posix::UniqueFd* end : {&readEnd, &writeEnd}) {
        if (end->get() > STDERR_FILENO) continue;
        int high = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (high < 0) return errno;
        end->reset(high);
    }
    return 0;
}

int descriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 1u << 20) {
        return 1 << 20;
    }
    return static_cast<int>(lim.rlim_cur);
}

// Waits until the child has ended and collects it; for a child that never ran the program.
void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void ChildTraits::close(ChildState* child) noexcept { delete child; }

Result<Child> launch(const Command& cmd) {
    auto resolved = resolveProgram(cmd);
    if (!resolved) return resolved.error();
    const std::string& file = resolved->file;

    const int outFd = fdOf(cmd.out);
    const int errFd = fdOf(cmd.err);
    if (outFd <= STDERR_FILENO || errFd <= STDERR_FILENO) {
        // openAppend never hands out 0-2; anything else could be overwritten by the dup2s.
        return spawnError(file, EBADF);
    }

    // Made before the child exists, so that failing to make it leaves nothing running.
    posix::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return spawnError(file, errno);

    posix::UniqueFd reportRead, reportWrite;
    if (int code = makeReportPipe(reportRead, reportWrite); code != 0) return spawnError(file, code);

    // The whole configured path is the one argument, as it is the whole command line on Windows.
    std::string arg0 = cmd.path;
    char* argv[] = {arg0.data(), nullptr};
    const ChildSetup setup{resolved->execPath.c_str(),
                           argv,
                           environ,
                           cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                           outFd,
                           errFd,
                           reportWrite.get(),
                           ::getpid(),
                           descriptorLimit()};

    // Every signal blocked across the vfork, so that no handler of this process runs in the
    // child, on this process's memory, before the child has reset them. vfork copies nothing
    // of the address space (fork's copy of the page tables costs milliseconds on a small
    // virtual machine); this thread waits until the child has exec'd or ended.
    sigset_t all, old;
    sigfillset(&all);
    if (int rc = ::pthread_sigmask(SIG_SETMASK, &all, &old); rc != 0) return spawnError(file, rc);
    int forkErr = 0;
    const pid_t pid = startChild(setup, forkErr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    reportWrite.reset();
    if (pid < 0) return spawnError(file, forkErr);

    // The report pipe closes at the exec: no bytes mean the program runs, one errno means a
    // step before it failed and the child has ended.
    int code = 0;
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n != 0) {
        if (n != static_cast<ssize_t>(sizeof code)) {
            code = n < 0 ? errno : EIO;
            ::kill(pid, SIGKILL);
        }
        reap(pid);
        return spawnError(file, code);
    }

    // Nobody reaps the child before the pidfd is taken, so the pid still names it here.
    auto state = UniqueObject<ChildTraits>(new ChildState);
    state->pid = pid;
    state->pidfd.reset(posix::pidfdOpen(pid));
    state->wakefd = std::move(wake);
    return Child{static_cast<std::uint32_t>(pid), std::move(state)};
}

Error childGone() { return osError(ESRCH); }

Err waitChild(Child& child) {
    ChildState* s = child.state.get();
    if (!s || s->reaped.load()) return childGone();

    siginfo_t info{};
    if (s->pidfd) {
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(s->pidfd.get()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return wrap("waitid", osError(posix::lastErrno()));
        s->reaped.store(true);
    } else {
        // Without a pidfd: wait without reaping, then reap under the lock that killChild
        // takes, so the kill can never reach a pid that has been freed and reused.
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return wrap("waitid", osError(posix::lastErrno()));
        std::lock_guard lock(s->m);
        siginfo_t reaped{};
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &reaped, WEXITED);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return wrap("waitid", osError(posix::lastErrno()));
        s->reaped.store(true);
        info = reaped;
    }

    switch (info.si_code) {
        case CLD_EXITED:
            if (info.si_status == 0) return std::nullopt;
            return Error::exitStatus(static_cast<std::uint32_t>(info.si_status));
        case CLD_KILLED:
        case CLD_DUMPED:
            // The shell's convention: a death by signal N reads as exit status 128+N, so a
            // kill (SIGKILL) reads "exit status 137" where Windows would give 1.
            return Error::exitStatus(128u + static_cast<std::uint32_t>(info.si_status));
        default:
            return Error::make("waitid: unexpected result (code " + std::to_string(info.si_code) + ")");
    }
}

ChildWait waitChildOrWake(Child& child) {
    ChildState* s = child.state.get();
    if (!s) return {true, childGone()};
    // Without a pidfd (kernels before 5.3) the end of the child cannot be polled: the wait then
    // sees the child alone, and a control request waits until the child has ended.
    if (!s->pidfd || s->reaped.load()) return {true, waitChild(child)};
    pollfd fds[2] = {{s->pidfd.get(), POLLIN, 0}, {s->wakefd.get(), POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {true, wrap("poll", osError(posix::lastErrno()))};
        break;
    }
    if (fds[0].revents != 0) return {true, waitChild(child)};  // the end first
    std::uint64_t count = 0;
    // Lowers it: a wake-up raised twice meanwhile counts once.
    [[maybe_unused]] const ssize_t got = ::read(s->wakefd.get(), &count, sizeof count);
    return {false, std::nullopt};
}

void wakeWaiter(const Child& child) {
    const ChildState* s = child.state.get();
    if (!s || !s->wakefd) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(s->wakefd.get(), &one, sizeof one);
}

Err killChild(Child& child) {
    ChildState* s = child.state.get();
    if (!s) return childGone();
    if (s->pidfd) {
        // The pidfd keeps naming this process after it has been reaped; the signal then
        // fails with ESRCH instead of reaching a newcomer with the same pid.
        if (s->reaped.load()) return childGone();
        if (posix::pidfdSendSignal(s->pidfd.get(), SIGKILL) != 0) return osError(posix::lastErrno());
        return std::nullopt;
    }
    std::lock_guard lock(s->m);
    if (s->reaped.load()) return childGone();
    if (::kill(s->pid, SIGKILL) != 0) return osError(posix::lastErrno());
    return std::nullopt;
}

}  // namespace velmora::platform
