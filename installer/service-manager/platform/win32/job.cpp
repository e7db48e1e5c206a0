// The kill-on-close job, one step per call so that each failure can be reported on its own.
#include <bit>
#include <cstddef>

#include "platform/win32/backend.hpp"

namespace velmora::platform {

struct JobState {
    win32::ScopedHandle handle;
};

struct ProcessRefState {
    win32::ScopedHandle handle;
};

void JobTraits::close(JobState* job) noexcept { delete job; }
void ProcessRefTraits::close(ProcessRefState* process) noexcept { delete process; }

Result<Job> createJob() {
    win32::ScopedHandle h(CreateJobObjectW(nullptr, nullptr));
    if (!h) return win32::lastError();
    return Job(new JobState{std::move(h)});
}

namespace {

// The decided record goes to the system byte for byte: it has the SDK record's layout.
using JobLimits = JOBOBJECT_EXTENDED_LIMIT_INFORMATION;
using win32calls::JobLimitRecord;
static_assert(sizeof(JobLimits) == 144 && sizeof(JobLimitRecord) == sizeof(JobLimits));
static_assert(offsetof(JobLimitRecord, perJobUserTimeLimit) ==
              offsetof(JobLimits, BasicLimitInformation.PerJobUserTimeLimit));
static_assert(offsetof(JobLimitRecord, limitFlags) == offsetof(JobLimits, BasicLimitInformation.LimitFlags));
static_assert(offsetof(JobLimitRecord, minimumWorkingSetSize) ==
              offsetof(JobLimits, BasicLimitInformation.MinimumWorkingSetSize));
static_assert(offsetof(JobLimitRecord, activeProcessLimit) ==
              offsetof(JobLimits, BasicLimitInformation.ActiveProcessLimit));
static_assert(offsetof(JobLimitRecord, affinity) == offsetof(JobLimits, BasicLimitInformation.Affinity));
static_assert(offsetof(JobLimitRecord, priorityClass) ==
              offsetof(JobLimits, BasicLimitInformation.PriorityClass));
static_assert(offsetof(JobLimitRecord, schedulingClass) ==
              offsetof(JobLimits, BasicLimitInformation.SchedulingClass));
static_assert(offsetof(JobLimitRecord, ioCounters) == offsetof(JobLimits, IoInfo));
static_assert(offsetof(JobLimitRecord, processMemoryLimit) == offsetof(JobLimits, ProcessMemoryLimit));
static_assert(offsetof(JobLimitRecord, peakJobMemoryUsed) == offsetof(JobLimits, PeakJobMemoryUsed));
static_assert(win32calls::jobObjectLimitKillOnJobClose == JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);

}  // namespace

Err setKillOnClose(const Job& job) {
    if (!job) return osError(ERROR_INVALID_HANDLE);
    auto info = std::bit_cast<JobLimits>(win32calls::killOnCloseLimits());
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
