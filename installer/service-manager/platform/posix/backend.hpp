// Pieces shared by the POSIX backend's files: the state records behind the owners and the
// pidfd system calls, which older C libraries do not wrap.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/platform.hpp"

namespace velmora::platform {

namespace posix {

// close() whose outcome nobody examines; errno is kept for the caller's own report.
inline void closeQuietly(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// File descriptors: -1 is "none".
struct FdTraits {
    using Type = int;
    static constexpr Type invalid() noexcept { return -1; }
    static bool isValid(Type fd) noexcept { return fd >= 0; }
    static void close(Type fd) noexcept { closeQuietly(fd); }
};
using UniqueFd = UniqueObject<FdTraits>;

}  // namespace posix

struct FileState {
    posix::UniqueFd fd;
    bool pipeLike = false;  // not a regular file: the descriptor is non-blocking and may break
};

struct ChildState {
    pid_t pid = 0;
    posix::UniqueFd pidfd;            // none: the kernel has no pidfds; pid plus `m` serve instead
    std::mutex m;                     // without a pidfd: orders the kill against the reaping
    std::atomic<bool> reaped{false};  // the wait has collected the exit status
    posix::UniqueFd wakefd;           // eventfd that wakes waitChildOrWake
};

struct JobState {
    bool killOnClose = false;
    pid_t pgid = 0;  // 0 until a process is assigned
};

struct ProcessRefState {
    pid_t pid = 0;
    posix::UniqueFd pidfd;
};

namespace posix {

// errno of the last call, as the unsigned code that Error carries.
inline std::uint32_t lastErrno() { return static_cast<std::uint32_t>(errno); }

// A pidfd for `pid`, or -1 with errno set (ENOSYS on kernels before 5.3).
inline int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

inline int pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace posix
}  // namespace velmora::platform
