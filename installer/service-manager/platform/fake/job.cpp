// The fake backend: counted job handles with failing steps.
#include "platform/fake/backend.hpp"

namespace velmora::platform {

// Models jobs as lists of pids in the shared world: assigning a process adds its pid to the job,
// and closing the job ends the members still running. The handle count rises with each object made
// and falls in the matching close, so scripted failures return before it is touched.
void JobTraits::close(JobState* j) noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.emplace_back("close job");
        for (auto pid : j->members) {
            auto& c = w.children[pid];
            // A child that has already ended keeps its own exit code, for example 1 after
            // killChild.
            if (!c.ended) {
                c.ended = true;
                c.exitCode = 0;  // processes ended by a job's closing report 0 under Wine
            }
        }
        // Threads blocked in waitChild or waitChildOrWake test ended only when notified, so
        // without this they would not see the end promptly.
        w.cv.notify_all();
    }
    delete j;
}

void ProcessRefTraits::close(ProcessRefState* p) noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.emplace_back("close process");
    }
    delete p;
}

Result<Job> createJob() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "createJob")) return *e;
    ++w.handles;
    w.events.emplace_back("create job");
    return Job(new JobState{w.nextJob++, {}});
}

Err setKillOnClose(const Job&) {
    World& w = world();
    std::lock_guard lock(w.m);
    return detail::failing(w, "setKillOnClose");
}

Result<ProcessRef> openProcessForJob(std::uint32_t pid) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "openProcess")) return *e;
    ++w.handles;
    return ProcessRef(new ProcessRefState{pid});
}

Err assignToJob(const Job& job, const ProcessRef& process) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "assign")) return e;
    job->members.push_back(process->pid);
    return std::nullopt;
}

}  // namespace velmora::platform
