// The process launcher on POSIX: posix_spawn into a new process group, waiting and killing
// through a pidfd so that a reused pid is never signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "posix_internal.hpp"
#include "text.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD static_cast<idtype_t>(3)
#endif

namespace velmora::platform {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st{};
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
        struct stat st{};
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

// Owners for the spawn attribute records, destroyed on every path.
struct SpawnAttr {
    posix_spawnattr_t attr;
    bool ok;
    SpawnAttr() : ok(::posix_spawnattr_init(&attr) == 0) {}
    ~SpawnAttr() {
        if (ok) ::posix_spawnattr_destroy(&attr);
    }
};
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ok;
    SpawnActions() : ok(::posix_spawn_file_actions_init(&actions) == 0) {}
    ~SpawnActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&actions);
    }
};

Error spawnError(const std::string& file, int code) {
    return Error::make("fork/exec " + file + ": " + systemMessage(static_cast<std::uint32_t>(code)));
}

int fdOf(const File* file) { return (file && *file) ? (*file)->fd : -1; }

}  // namespace

void ChildDeleter::operator()(ChildState* child) const noexcept {
    if (!child) return;
    posix::closeQuietly(child->pidfd);
    posix::closeQuietly(child->wakefd);
    delete child;
}

Result<Child> launch(const Command& cmd) {
    auto resolved = resolveProgram(cmd);
    if (!resolved) return resolved.error();
    const std::string& file = resolved->file;

    const int outFd = fdOf(cmd.out);
    const int errFd = fdOf(cmd.err);
    if (outFd <= STDERR_FILENO || errFd <= STDERR_FILENO) {
        // openAppend never hands out 0-2; anything else could be overwritten by the dup2s below.
        return spawnError(file, EBADF);
    }

    // Made before the child exists, so that failing to make it leaves nothing running.
    struct WakeFd {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~WakeFd() { posix::closeQuietly(fd); }
    } wake;
    if (wake.fd < 0) return spawnError(file, errno);

    SpawnAttr attr;
    SpawnActions fa;
    if (!attr.ok || !fa.ok) return spawnError(file, ENOMEM);

    // The child leads a process group of its own (the kill-on-close job kills that group),
    // starts with no blocked signals (the service thread blocks SIGTERM/SIGINT) and with
    // default dispositions for the signals a service process may have changed.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGUSR1);
    int rc = ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                        POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr.attr, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr.attr, &empty);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr.attr, &defaults);

    // Only 0-2 reach the child, whatever else the service process holds without O_CLOEXEC.
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa.actions, outFd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa.actions, errFd, STDERR_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);
    if (rc == 0 && !cmd.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&fa.actions, cmd.dir.c_str());
    if (rc != 0) return spawnError(file, rc);

    // The whole configured path is the one argument, as it is the whole command line on Windows.
    std::string arg0 = cmd.path;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, resolved->execPath.c_str(), &fa.actions, &attr.attr, argv, environ);
    if (rc != 0) return spawnError(file, rc);

    // Nobody reaps the child before the pidfd is taken, so the pid still names it here.
    auto state = std::unique_ptr<ChildState, ChildDeleter>(new ChildState);
    state->pid = pid;
    state->pidfd = posix::pidfdOpen(pid);
    state->wakefd = std::exchange(wake.fd, -1);
    return Child{static_cast<std::uint32_t>(pid), std::move(state)};
}

Err waitChild(Child& child) {
    ChildState* s = child.state.get();
    if (!s) return osError(ECHILD);
    if (s->reaped.load()) return osError(ECHILD);

    siginfo_t info{};
    if (s->pidfd >= 0) {
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(s->pidfd), &info, WEXITED);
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
    if (!s) return {true, osError(ECHILD)};
    // Without a pidfd (kernels before 5.3) the end of the child cannot be polled: the wait then
    // sees the child alone, and a control request waits until the child has ended.
    if (s->pidfd < 0 || s->reaped.load()) return {true, waitChild(child)};
    pollfd fds[2] = {{s->pidfd, POLLIN, 0}, {s->wakefd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {true, wrap("poll", osError(posix::lastErrno()))};
        break;
    }
    if (fds[0].revents != 0) return {true, waitChild(child)};  // the end first
    std::uint64_t count = 0;
    // Lowers it: a wake-up raised twice meanwhile counts once.
    [[maybe_unused]] const ssize_t got = ::read(s->wakefd, &count, sizeof count);
    return {false, std::nullopt};
}

void wakeWaiter(const Child& child) {
    const ChildState* s = child.state.get();
    if (!s || s->wakefd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(s->wakefd, &one, sizeof one);
}

Err killChild(Child& child) {
    ChildState* s = child.state.get();
    if (!s) return osError(ESRCH);
    if (s->pidfd >= 0) {
        // The pidfd keeps naming this process after it has been reaped; the signal then
        // fails with ESRCH instead of reaching a newcomer with the same pid.
        if (s->reaped.load()) return osError(ESRCH);
        if (posix::pidfdSendSignal(s->pidfd, SIGKILL) != 0) return osError(posix::lastErrno());
        return std::nullopt;
    }
    std::lock_guard lock(s->m);
    if (s->reaped.load()) return osError(ESRCH);
    if (::kill(s->pid, SIGKILL) != 0) return osError(posix::lastErrno());
    return std::nullopt;
}

}  // namespace velmora::platform
