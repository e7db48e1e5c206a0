// The fake backend: scripted children, their waits, wake-ups and kills.
#include <chrono>
#include <cstdlib>

#include "platform/fake/backend.hpp"

namespace velmora::platform {

void ChildTraits::close(ChildState* c) noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
    }
    delete c;
}

Result<Child> launch(const Command& cmd) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = detail::failing(w, "launch")) {
        return Error::make("fork/exec " + cmd.path + ": " + e->message());
    }
    if (w.runs.empty()) {
        // A launch that the test did not foresee fails at once, rather than leaving a child
        // that nothing ends.
        w.events.emplace_back("unscripted launch");
        return Error::make("fork/exec " + cmd.path + ": no run scripted for this launch");
    }
    fake::Run run = w.runs.front();
    w.runs.pop_front();
    if (run.launchError != 0) {
        return Error::make("fork/exec " + cmd.path + ": " + systemMessage(run.launchError));
    }
    const std::uint32_t pid = w.nextPid++;
    w.launches.push_back({cmd.path, cmd.dir, cmd.creationFlags, pid});
    if (cmd.out && !run.out.empty()) w.files[detail::keyOf((*cmd.out)->path)].append(run.out);
    if (cmd.err && !run.err.empty()) w.files[detail::keyOf((*cmd.err)->path)].append(run.err);
    auto& rec = w.children[pid];
    rec.run = run;
    ++w.handles;
    w.events.push_back("launch " + std::to_string(pid));
    Child child;
    child.pid = pid;
    child.state.reset(new ChildState{pid});
    return child;
}

namespace {

// A scripted child that does not hang ends as soon as somebody waits for it, the clock moved on
// by its uptime (and the wall clock by its step, if the run has one).
void endScriptedChild(World& w, detail::ChildRecord& rec) {
    if (!rec.ended && !rec.run.hang) {
        w.wall += rec.run.uptime + rec.run.wallStep;
        w.mono += rec.run.uptime;
        rec.ended = true;
        rec.exitCode = rec.run.exitCode;
    }
}

// A wait that nothing ends (a missing wake-up, a child nobody kills) would hang the test: after
// ten seconds of real time the test process ends instead, saying why.
template <class Ready>
void awaitOrAbort(World& w, std::unique_lock<std::mutex>& lock, const Child& child, Ready ready) {
    if (w.cv.wait_for(lock, std::chrono::seconds(10), ready)) return;
    std::fprintf(stderr, "fake backend: the wait for child %u saw nothing for 10 s\n", child.pid);
    std::abort();
}

Err reap(World& w, detail::ChildRecord& rec, const Child& child) {
    rec.reaped = true;
    w.events.push_back("exited " + std::to_string(child.pid) + " code " + std::to_string(rec.exitCode));
    if (Err e = detail::failing(w, "wait")) return wrap("WaitForSingleObject", *e);
    if (rec.exitCode == 0) return std::nullopt;
    return Error::exitStatus(rec.exitCode);
}

}  // namespace

// The fake speaks Windows: the error of a child whose wait has ended is ERROR_INVALID_HANDLE.
Error childGone() { return osError(6); }

Err waitChild(Child& child) {
    if (!child.state) return childGone();
    World& w = world();
    std::unique_lock lock(w.m);
    auto& rec = w.children[child.pid];
    if (rec.reaped) return childGone();
    endScriptedChild(w, rec);
    awaitOrAbort(w, lock, child, [&] { return rec.ended; });
    return reap(w, rec, child);
}

ChildWait waitChildOrWake(Child& child) {
    if (!child.state) return {true, childGone()};
    World& w = world();
    std::unique_lock lock(w.m);
    auto& rec = w.children[child.pid];
    if (rec.reaped) return {true, childGone()};
    if (rec.run.wakeWithoutRequest) {
        rec.run.wakeWithoutRequest = false;
        w.events.push_back("woken " + std::to_string(child.pid) + " without a request");
        return {false, std::nullopt};
    }
    endScriptedChild(w, rec);
    awaitOrAbort(w, lock, child, [&] { return rec.ended || rec.wakePending; });
    if (rec.ended) return {true, reap(w, rec, child)};  // the end first, as the real backends do
    rec.wakePending = false;
    if (rec.run.endAtWake) {
        // The child ends between the wake-up and the handler's look at the request.
        rec.ended = true;
        rec.exitCode = *rec.run.endAtWake;
        rec.run.endAtWake.reset();
        w.events.push_back("ended " + std::to_string(child.pid) + " after the wake-up");
        w.cv.notify_all();
    }
    return {false, std::nullopt};
}

void wakeWaiter(const Child& child) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.children[child.pid].wakePending = true;
    w.cv.notify_all();
}

Err killChild(Child& child) {
    if (!child.state) return childGone();
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("kill " + std::to_string(child.pid));
    if (Err e = detail::failing(w, "kill")) return e;
    auto& rec = w.children[child.pid];
    if (rec.reaped) return childGone();
    if (rec.ended) return osError(5);  // as TerminateProcess on a process that has exited
    rec.ended = true;
    rec.exitCode = 1;
    w.cv.notify_all();
    return std::nullopt;
}

}  // namespace velmora::platform
