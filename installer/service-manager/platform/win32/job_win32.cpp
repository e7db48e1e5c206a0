// The kill-on-close job, one step per call so that each failure can be reported on its own.
#include "win32.hpp"

namespace velmora::platform {

struct JobState {
    win32::ScopedHandle handle;
};

struct ProcessRefState {
    win32::ScopedHandle handle;
};

void JobDeleter::operator()(JobState* job) const noexcept { delete job; }
void ProcessRefDeleter::operator()(ProcessRefState* process) const noexcept { delete process; }

Result<Job> createJob() {
    win32::ScopedHandle h(CreateJobObjectW(nullptr, nullptr));
    if (!h) return win32::lastError();
    return Job(new JobState{std::move(h)});
}

Err setKillOnClose(const Job& job) {
    if (!job) return osError(ERROR_INVALID_HANDLE);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    static_assert(sizeof(info) == 144);
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job->handle.get(), JobObjectExtendedLimitInformation, &info, sizeof(info)))
        return win32::lastError();
    return std::nullopt;
}

Result<ProcessRef> openProcessForJob(std::uint32_t pid) {
    static_assert((PROCESS_TERMINATE | PROCESS_SET_QUOTA) == 0x101);
    win32::ScopedHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
    if (!h) return win32::lastError();
    return ProcessRef(new ProcessRefState{std::move(h)});
}

Err assignToJob(const Job& job, const ProcessRef& process) {
    if (!job || !process) return osError(ERROR_INVALID_HANDLE);
    if (!AssignProcessToJobObject(job->handle.get(), process->handle.get())) return win32::lastError();
    return std::nullopt;
}

}  // namespace velmora::platform
