// The kill-on-close job on POSIX: the child's process group, killed when the job is closed.
//
// What escapes it, unlike a Windows job: a descendant that leaves the group (setsid,
// setpgid) is not killed. What it takes in, also unlike Windows: the group exists from the
// child's start, so processes the child started before the assignment are killed too. And
// when the service process dies without closing the job, the child dies with it (the
// launcher's parent-death signal) but the rest of its group lives on. Should every member of
// the group end and the pid be reused as a new group's id before the job is closed, that new
// group would be signalled; the run cycle closes the job right after the child's end, which
// keeps that window small.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/backend.hpp"

namespace velmora::platform {

void JobTraits::close(JobState* job) noexcept {
    if (job->killOnClose && job->pgid > 0) {
        int saved = errno;
        ::kill(-job->pgid, SIGKILL);
        errno = saved;
    }
    delete job;
}

void ProcessRefTraits::close(ProcessRefState* process) noexcept { delete process; }

Result<Job> createJob() { return Job(new JobState); }

Err setKillOnClose(const Job& job) {
    if (!job) return osError(EINVAL);
    job->killOnClose = true;
    return std::nullopt;
}

Result<ProcessRef> openProcessForJob(std::uint32_t pid) {
    const auto p = static_cast<pid_t>(pid);
    if (p <= 0) return osError(EINVAL);
    int pidfd = posix::pidfdOpen(p);
    if (pidfd < 0) {
        if (errno != ENOSYS) return osError(posix::lastErrno());
        // No pidfds: at least make sure the process is there.
        if (::kill(p, 0) != 0 && errno != EPERM) return osError(posix::lastErrno());
    }
    return ProcessRef(new ProcessRefState{p, posix::UniqueFd(pidfd)});
}

Err assignToJob(const Job& job, const ProcessRef& process) {
    if (!job || !process) return osError(EINVAL);
    if (process->pidfd && posix::pidfdSendSignal(process->pidfd.get(), 0) != 0) {
        return osError(posix::lastErrno());
    }
    pid_t pgid = ::getpgid(process->pid);
    if (pgid < 0) return osError(posix::lastErrno());
    // Only a process that leads its own group can stand for a job: killing any other group
    // would reach processes that never belonged to this child (the service process's own,
    // for one).
    if (pgid != process->pid) {
        return Error::make("process " + std::to_string(process->pid) +
                           " does not lead its own process group");
    }
    job->pgid = pgid;
    return std::nullopt;
}

}  // namespace velmora::platform
