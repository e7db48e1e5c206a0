// The in-memory backend: every platform operation over one process-wide world that the tests
// script and inspect through fake.hpp.
#include "platform/fake/fake.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/winpath.hpp"

namespace velmora::platform {

// Simulates files, processes, jobs and the service manager in memory, with a clock that moves only
// when told to. Tests script the world through the fake functions, the platform operations consume
// that script and append to the event list, and the tests read the result back. One mutex guards
// the shared state, and callbacks run outside it so that they can call back in. Each handle that
// is opened adds one to a counter which its deleter takes off again, so a leak shows as a count
// above zero.
struct FileState {
    std::string path;
};
struct ChildState {
    std::uint32_t pid = 0;
};
struct JobState {
    int id = 0;
    // The pids to end when the job's handle is closed; JobDeleter walks this list.
    std::vector<std::uint32_t> members;
};
struct ProcessRefState {
    std::uint32_t pid = 0;
};
struct ScState {
    std::string what;  // "scm" or "service <name>"
    std::string name;
};

}  // namespace velmora::platform

namespace velmora::fake {
namespace {

// Failures due for one operation: skip calls pass first, then count calls fail with code.
struct Failure {
    std::uint32_t code;
    int count;
    int skip;
};

// What the world knows of a launched process. It is kept by pid and outlives the Child handle, so
// a closed handle does not erase how the process ended.
struct ChildRecord {
    Run run;
    bool ended = false;
    // Set once a wait has reported the end; killChild refuses such a child.
    bool reaped = false;
    // A wake-up not yet seen by a waiter. As a stored flag it survives when wakeWaiter runs before
    // the wait begins.
    bool wakePending = false;
    std::uint32_t exitCode = 0;
};

// Fields are read and written under m, and cv waits with that same mutex. A world that was never
// reset has clocks at zero and no directories, so openAppend fails there with code 3 until reset()
// or addDirectory() has run.
struct World {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::map<std::string, Failure> failures;
    std::map<std::string, int> calls;
    int handles = 0;
    std::int64_t wallNs = 0, monoNs = 0;
    std::int32_t offset = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> sleeps;
    std::function<void()> sleepHook;
    std::set<std::string> dirs;
    std::map<std::string, std::string> files;
    std::deque<Run> runs;
    std::vector<LaunchRecord> launches;
    std::map<std::uint32_t, ChildRecord> children;
    std::uint32_t nextPid = 1000;
    int nextJob = 1;
    std::string commandLine = "velmora-svc.exe";
    bool isService = false;
    std::string stderrText;
    std::function<void(HostCore&)> driver;
    std::vector<ServiceStatus> reports;
    std::set<std::string> services;
    std::vector<std::uint32_t> states{SERVICE_STOPPED};
    std::size_t stateIndex = 0;
    std::vector<platform::CreateServiceArgs> created;
    std::map<std::string, std::string> descriptions;
    std::string exePath = "C:\\Program Files\\Velmora\\velmora-svc.exe";
};

World& world() {
    static World w;
    return w;
}

// Changes ASCII letters only; the other bytes, such as those of UTF-8 sequences, pass through
// untouched.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Accepts both separators: "C:\\logs\\a.txt" gives "a.txt", and a path without a separator comes
// back whole.
std::string baseName(const std::string& path) {
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Counts the call and gives the scripted failure, if one is due. Caller holds the lock.
Err failing(World& w, const std::string& op) {
    // Counts each attempt, whether it then succeeds or fails.
    ++w.calls[op];
    auto it = w.failures.find(op);
    if (it == w.failures.end()) return std::nullopt;
    // With skip 2 and count 1, calls one and two pass and use up the skips, call three fails and
    // removes the entry, and call four passes again.
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    // Read before the erase, which would leave the iterator dangling.
    const std::uint32_t code = it->second.code;
    if (--it->second.count <= 0) w.failures.erase(it);
    w.events.push_back("fail " + op);
    // Code 0 stands for a failure without a system code, so the error is made from text alone.
    if (code == 0) return Error::make("invalid argument");
    return platform::osError(code);
}

}  // namespace

void reset() {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.clear();
    w.failures.clear();
    w.calls.clear();
    w.handles = 0;
    // The LL suffixes keep the product in 64 bits; about 1.72e18 ns still fits below the signed
    // limit of about 9.22e18.
    w.wallNs = 1719835200LL * 1000000000LL;  // 2024-07-01T12:00:00Z
    w.monoNs = 1000000000LL;
    w.offset = 0;
    w.sleeps.clear();
    w.sleepHook = nullptr;
    // Written in upper case because lookups compare upper-cased keys; "C:\\logs" here would never
    // match.
    w.dirs = {"C:\\", "C:\\LOGS"};
    w.files.clear();
    w.runs.clear();
    w.launches.clear();
    w.children.clear();
    w.nextPid = 1000;
    w.nextJob = 1;
    w.commandLine = "velmora-svc.exe";
    w.isService = false;
    w.stderrText.clear();
    w.driver = nullptr;
    w.reports.clear();
    w.services.clear();
    w.states = {SERVICE_STOPPED};
    w.stateIndex = 0;
    w.created.clear();
    w.descriptions.clear();
    w.exePath = "C:\\Program Files\\Velmora\\velmora-svc.exe";
}

void note(const std::string& event) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back(event);
}

std::vector<std::string> events() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.events;
}

void failOp(const std::string& op, std::uint32_t code, int count, int skip) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.failures[op] = Failure{code, count, skip};
}

int calls(const std::string& op) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Indexing creates a zero entry for an operation that was never called, so the answer is then
    // 0.
    return w.calls[op];
}

int openHandles() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.handles;
}

void advance(std::int64_t ns) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Both clocks move by the same amount, so wall and monotonic durations agree.
    w.wallNs += ns;
    w.monoNs += ns;
}

void setOffsetSeconds(std::int32_t offset) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.offset = offset;
}

std::int64_t monoNs() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.monoNs;
}

std::vector<std::pair<std::int64_t, std::int64_t>> sleeps() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.sleeps;
}

void onSleep(std::function<void()> hook) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.sleepHook = std::move(hook);
}

void addDirectory(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Adds this one directory and none of its parents. The key has to be built as keyOf builds it,
    // or openAppend would not find the directory.
    w.dirs.insert(upper(cleanWindowsPath(path)));
}

void setFile(const std::string& path, const std::string& content) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.files[upper(cleanWindowsPath(path))] = content;
}

bool exists(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.files.count(upper(cleanWindowsPath(path))) > 0;
}

std::string fileContent(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    auto it = w.files.find(upper(cleanWindowsPath(path)));
    return it == w.files.end() ? std::string() : it->second;
}

void scriptRuns(const std::vector<Run>& runs) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Replaces the whole queue, including runs that no launch has taken yet.
    w.runs.assign(runs.begin(), runs.end());
}

std::vector<LaunchRecord> launches() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.launches;
}

void endChild(std::uint32_t pid, std::uint32_t code) {
    World& w = world();
    std::lock_guard lock(w.m);
    auto& c = w.children[pid];
    // A child that has already ended keeps its first exit code.
    if (c.ended) return;
    c.ended = true;
    c.exitCode = code;
    // A waiter blocked in awaitOrAbort checks its condition again only when notified or at its
    // timeout.
    w.cv.notify_all();
}

int liveChildren() {
    World& w = world();
    std::lock_guard lock(w.m);
    int n = 0;
    for (auto& [pid, c] : w.children)
        if (!c.ended) ++n;
    return n;
}

void setCommandLine(const std::string& line) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.commandLine = line;
}

void setServiceProcess(bool isService) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.isService = isService;
}

std::string stderrText() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.stderrText;
}

void setDispatcherDriver(std::function<void(HostCore&)> driver) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.driver = std::move(driver);
}

std::vector<ServiceStatus> reports() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.reports;
}

void addService(const std::string& name) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.services.insert(name);
}

bool serviceExists(const std::string& name) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.services.count(name) > 0;
}

void scriptStates(const std::vector<std::uint32_t>& states) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.states = states;
    // The new list is read from its start, whatever the earlier one had reached.
    w.stateIndex = 0;
}

std::vector<platform::CreateServiceArgs> createdServices() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.created;
}

std::map<std::string, std::string> descriptions() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.descriptions;
}

void setExecutablePath(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.exePath = path;
}

}  // namespace velmora::fake

namespace velmora::platform {

using fake::World;
using fake::world;

namespace {
// The one form in which files and directories are looked up, so that spellings differing only in
// letter case reach the same entry.
std::string keyOf(const std::string& path) { return fake::upper(cleanWindowsPath(path)); }
}  // namespace

// The inner block releases the lock before the state is freed. Since the mutex is not recursive, a
// File must not be destroyed by code that already holds it.
void FileDeleter::operator()(FileState* f) const noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("close " + fake::baseName(f->path));
    }
    delete f;
}

void ChildDeleter::operator()(ChildState* c) const noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
    }
    delete c;
}

// Closing the job ends the members that still run, then wakes their waiters. Members that ended
// earlier keep their own exit code.
void JobDeleter::operator()(JobState* j) const noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("close job");
        for (auto pid : j->members) {
            auto& c = w.children[pid];
            if (!c.ended) {
                c.ended = true;
                c.exitCode = 0;  // processes ended by a job's closing report 0 under Wine
            }
        }
        w.cv.notify_all();
    }
    delete j;
}

void ProcessRefDeleter::operator()(ProcessRefState* p) const noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("close process");
    }
    delete p;
}

void ScDeleter::operator()(ScState* s) const noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("CloseServiceHandle " + s->what);
    }
    delete s;
}

// Fixed English texts keep the messages the same on whatever system and language the tests run;
// other codes give, for example, "winapi error #87".
std::string systemMessage(std::uint32_t code) {
    switch (code) {
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 1056: return "An instance of the service is already running.";
        case 1060: return "The specified service does not exist as an installed service.";
        case 1062: return "The service has not been started.";
        case 1063: return "The service process could not connect to the service controller.";
        case 1073: return "The specified service already exists.";
        default: return "winapi error #" + std::to_string(code);
    }
}

Error osError(std::uint32_t code) { return Error::fromOs(code, systemMessage(code)); }

std::string processCommandLine() {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.commandLine;
}

// Appends to the world's copy under the lock, then writes to the real stream after releasing it,
// so slow output does not block other threads.
void writeStderr(std::string_view bytes) {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        w.stderrText.append(bytes);
    }
    // Also the real stream, so that death tests can read what a dying process wrote.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    // A process that aborts need not flush its streams, so the text is pushed out at once.
    std::fflush(stderr);
}

TimePoint now() {
    World& w = world();
    std::lock_guard lock(w.m);
    // Both clocks are read under one lock, so no advance can fall between the two values.
    return TimePoint{w.wallNs, w.monoNs};
}

// No real time passes: the sleep is recorded, both clocks jump ahead and the hook runs.
void sleepFor(std::int64_t ns) {
    World& w = world();
    std::function<void()> hook;
    {
        std::lock_guard lock(w.m);
        // Stored before the clock moves, so the first number is the start: a 2 s sleep begun at 1
        // s is kept as 1 s and 2 s, in nanoseconds.
        w.sleeps.emplace_back(w.monoNs, ns);
        // Whole milliseconds, rounded toward zero: 1500000 ns reads "sleep 1ms", while the sleeps
        // list keeps the exact length.
        w.events.push_back("sleep " + std::to_string(ns / 1000000) + "ms");
        w.wallNs += ns;
        w.monoNs += ns;
        hook = w.sleepHook;
    }
    // Runs on the sleeping thread with the lock released, because a hook that calls advance, note
    // or endChild takes the same mutex. The copy made above also stays valid if the hook installs
    // another one.
    if (hook) hook();
}

// Ignores the moment asked about: one scripted offset holds for all times.
std::int32_t localOffsetSeconds(std::int64_t) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.offset;
}

std::string joinPath(std::string_view dir, std::string_view name) { return joinWindowsPath(dir, name); }
std::string dirOf(std::string_view path) { return windowsDirOf(path); }

Result<File> openAppend(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    const std::string op = "openAppend:" + fake::baseName(path);
    // The name with the file is tried first. If it fails, the general "openAppend" is neither
    // counted nor used up, so calls("openAppend") leaves out those attempts.
    Err failed = fake::failing(w, op);
    if (!failed) failed = fake::failing(w, "openAppend");
    if (failed) return wrap("open " + path, *failed);
    const std::string key = keyOf(path);
    // The directory test comes before the parent test and before the table is touched, so a
    // refused open creates no file and no handle.
    if (w.dirs.count(key)) return Error::fromOs(5, "open " + path + ": is a directory");
    // The parent has to be registered already. After a reset, "C:\\logs\\a.txt" opens but
    // "C:\\other\\a.txt" gives code 3.
    if (!w.dirs.count(keyOf(windowsDirOf(path)))) return wrap("open " + path, osError(3));
    w.files[key];  // created when absent, never truncated
    ++w.handles;
    w.events.push_back("open " + fake::baseName(path));
    return File(new FileState{path});
}

void writeOnce(const File& file, std::string_view bytes) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Looks the file up by key on each write, so two handles on the same path append to the same
    // content in call order.
    w.files[keyOf(file->path)].append(bytes);
    w.events.push_back("write " + fake::baseName(file->path) + ": " + std::string(bytes));
}

// Checks the scripted failure first, then takes the next run. A launch failed through failOp
// leaves the queue as it was, so its run serves the next attempt.
Result<Child> launch(const Command& cmd) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = fake::failing(w, "launch")) {
        return Error::make("fork/exec " + cmd.path + ": " + e->message());
    }
    if (w.runs.empty()) {
        // A launch that the test did not foresee fails at once, rather than leaving a child
        // that nothing ends.
        w.events.push_back("unscripted launch");
        return Error::make("fork/exec " + cmd.path + ": no run scripted for this launch");
    }
    fake::Run run = w.runs.front();
    w.runs.pop_front();
    // This kind of failure does use up its run, but gives out no pid and adds no launch record,
    // child or handle.
    if (run.launchError != 0) {
        return Error::make("fork/exec " + cmd.path + ": " + systemMessage(run.launchError));
    }
    // Pids count up from 1000 after a reset, in order of successful launches, so tests can predict
    // them.
    const std::uint32_t pid = w.nextPid++;
    w.launches.push_back({cmd.path, cmd.dir, cmd.creationFlags, pid});
    // Output lands in the file at launch, not at the end, so it is there even while a hanging
    // child still runs. Without an output file the text is dropped.
    if (cmd.out && !run.out.empty()) w.files[keyOf((*cmd.out)->path)].append(run.out);
    if (cmd.err && !run.err.empty()) w.files[keyOf((*cmd.err)->path)].append(run.err);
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
// by its uptime.
void endScriptedChild(World& w, fake::ChildRecord& rec) {
    // Guards against moving the clock twice: a child ended earlier by a kill, by endChild or by
    // its job adds no uptime. A run with 5 s of uptime and code 3 moves both clocks by 5 s and
    // ends with 3; a hanging one waits for someone else to end it.
    if (!rec.ended && !rec.run.hang) {
        w.wallNs += rec.run.uptimeNs;
        w.monoNs += rec.run.uptimeNs;
        rec.ended = true;
        rec.exitCode = rec.run.exitCode;
    }
}

// A wait that nothing ends (a missing wake-up, a child nobody kills) would hang the test: after
// ten seconds of real time the test process ends instead, saying why.
template <class Ready>
void awaitOrAbort(World& w, std::unique_lock<std::mutex>& lock, const Child& child, Ready ready) {
    // The condition is tested before blocking, so an ended child returns at once. While blocked
    // the lock is released, which lets other threads end or wake the child.
    if (w.cv.wait_for(lock, std::chrono::seconds(10), ready)) return;
    std::fprintf(stderr, "fake backend: the wait for child %u saw nothing for 10 s\n", child.pid);
    std::abort();
}

// Turns an ended child into the result of its wait. The caller holds the lock and has made sure
// that the child has ended.
Err reap(World& w, fake::ChildRecord& rec, const Child& child) {
    rec.reaped = true;
    w.events.push_back("exited " + std::to_string(child.pid) + " code " + std::to_string(rec.exitCode));
    // Checked after the exit is recorded: a scripted wait failure hides the exit code from the
    // caller, yet the child counts as reaped.
    if (Err e = fake::failing(w, "wait")) return wrap("WaitForSingleObject", *e);
    // Code 0 is success and gives no error; other codes become an exit-status error that carries
    // the number.
    if (rec.exitCode == 0) return std::nullopt;
    return Error::exitStatus(rec.exitCode);
}

}  // namespace

Err waitChild(Child& child) {
    World& w = world();
    std::unique_lock lock(w.m);
    // A map reference stays valid when other children are added, so it can be used across the
    // wait, during which the lock is released.
    auto& rec = w.children[child.pid];
    endScriptedChild(w, rec);
    // Looks at the end alone; a pending wake-up does not end this wait and stays set.
    awaitOrAbort(w, lock, child, [&] { return rec.ended; });
    return reap(w, rec, child);
}

// Returns for either of two reasons: true with the child's result when it has ended, or false
// without an error when it was only woken and still runs.
ChildWait waitChildOrWake(Child& child) {
    World& w = world();
    std::unique_lock lock(w.m);
    auto& rec = w.children[child.pid];
    endScriptedChild(w, rec);
    awaitOrAbort(w, lock, child, [&] { return rec.ended || rec.wakePending; });
    if (rec.ended) return {true, reap(w, rec, child)};  // the end first, as the real backends do
    // Uses up the wake-up, or the next wait would return at once. Several wakes before one wait
    // count as one, since this is a flag and not a counter.
    rec.wakePending = false;
    return {false, std::nullopt};
}

void wakeWaiter(const Child& child) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.children[child.pid].wakePending = true;
    w.cv.notify_all();
}

// The attempt is recorded before a failure can be given, and a scripted failure leaves the child
// running.
Err killChild(Child& child) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("kill " + std::to_string(child.pid));
    if (Err e = fake::failing(w, "kill")) return e;
    auto& rec = w.children[child.pid];
    // A child that is already over gives "Access is denied." and keeps its exit code, so a kill
    // that comes too late can be told from one that worked.
    if (rec.reaped || rec.ended) return osError(5);
    rec.ended = true;
    // A killed child reports 1, which reap turns into an exit-status error.
    rec.exitCode = 1;
    w.cv.notify_all();
    return std::nullopt;
}

Result<Job> createJob() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = fake::failing(w, "createJob")) return *e;
    ++w.handles;
    w.events.push_back("create job");
    return Job(new JobState{w.nextJob++, {}});
}

Err setKillOnClose(const Job&) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Nothing is stored here: JobDeleter ends the members whether or not this was called.
    return fake::failing(w, "setKillOnClose");
}

// The pid is not checked against the launched children; the handle just carries it to assignToJob.
Result<ProcessRef> openProcessForJob(std::uint32_t pid) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = fake::failing(w, "openProcess")) return *e;
    ++w.handles;
    return ProcessRef(new ProcessRefState{pid});
}

Err assignToJob(const Job& job, const ProcessRef& process) {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = fake::failing(w, "assign")) return e;
    // Copies the pid alone, so the process handle may be closed right after without taking the
    // child out of the job.
    job->members.push_back(process->pid);
    return std::nullopt;
}

namespace {
// Counts and records a new handle for the three calls that give one. It takes no lock itself: the
// caller must hold it, as locking again would deadlock.
Result<ScHandle> newScHandle(World& w, std::string what, std::string name) {
    ++w.handles;
    w.events.push_back("open " + what);
    return ScHandle(new ScState{std::move(what), std::move(name)});
}
}  // namespace

Result<ScHandle> openSCManager(std::uint32_t access) {
    World& w = world();
    std::lock_guard lock(w.m);
    // Recorded ahead of the failure check, as in the other service manager calls, so the events
    // show attempts and not just successes.
    w.events.push_back("OpenSCManager access=" + std::to_string(access));
    if (Err e = fake::failing(w, "openSCManager")) return *e;
    return newScHandle(w, "scm", "");
}

Result<ScHandle> openService(const ScHandle&, const std::string& name, std::uint32_t access) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("OpenService " + name + " access=" + std::to_string(access));
    if (Err e = fake::failing(w, "openService")) return *e;
    // The scripted failure comes first, then the lookup. Names are compared exactly, including
    // letter case.
    if (!w.services.count(name)) return osError(1060);
    return newScHandle(w, "service " + name, name);
}

Result<ScHandle> createService(const ScHandle&, const CreateServiceArgs& args) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("CreateService " + args.name);
    if (Err e = fake::failing(w, "createService")) return *e;
    // A name that is taken gives code 1073 and changes nothing, so the created list holds
    // successful calls only.
    if (w.services.count(args.name)) return osError(1073);
    w.services.insert(args.name);
    w.created.push_back(args);
    return newScHandle(w, "service " + args.name, args.name);
}

Err setDescription(const ScHandle& service, const std::string& description) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("ChangeServiceConfig2 " + service->name);
    if (Err e = fake::failing(w, "setDescription")) return e;
    w.descriptions[service->name] = description;
    return std::nullopt;
}

Err deleteService(const ScHandle& service) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("DeleteService " + service->name);
    if (Err e = fake::failing(w, "deleteService")) return e;
    // The name is gone at once, even while handles to it are open, so opening it again gives 1060
    // and creating it succeeds.
    w.services.erase(service->name);
    return std::nullopt;
}

Err startService(const ScHandle& service) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("StartService " + service->name);
    // Starting does not change the state that queries report; that comes from scriptStates alone.
    // The same holds for the stop control.
    return fake::failing(w, "startService");
}

Err sendStopControl(const ScHandle& service) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("ControlService " + service->name);
    return fake::failing(w, "sendStop");
}

// Gives the next scripted state whichever service the handle is for. The event holds the monotonic
// clock, which lets tests check the spacing of polls.
Result<std::uint32_t> queryServiceState(const ScHandle&) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.events.push_back("QueryServiceStatusEx at " + std::to_string(w.monoNs));
    if (Err e = fake::failing(w, "queryState")) return *e;
    // The index is capped at the last entry: with two states the third query has index 2, min(2,
    // 1) gives 1, and the second state repeats. The list needs at least one entry. A failed query
    // has returned before this and uses up no state.
    const std::uint32_t state = w.states[std::min(w.stateIndex, w.states.size() - 1)];
    ++w.stateIndex;
    return state;
}

Result<std::string> executablePath() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = fake::failing(w, "executablePath")) return *e;
    return w.exePath;
}

Result<bool> IsServiceProcess() {
    World& w = world();
    std::lock_guard lock(w.m);
    if (Err e = fake::failing(w, "IsServiceProcess")) return *e;
    return w.isService;
}

// Plays the service controller: the handler runs on its own thread, the driver on the caller's,
// and both work through one HostCore.
Err RunDispatcher(const std::string& serviceName, ServiceHandler& handler) {
    World& w = world();
    std::function<void(HostCore&)> driver;
    {
        std::lock_guard lock(w.m);
        w.events.push_back("RunDispatcher " + serviceName);
        if (Err e = fake::failing(w, "RunDispatcher")) return e;
        // Copied so that it can run without the lock, which the driver needs free for its own
        // calls into the fake.
        driver = w.driver;
    }
    // Takes the lock for each report, so the code that leads to a report must not already hold it.
    HostCore core([&w](const ServiceStatus& s) {
        std::lock_guard lock(w.m);
        w.reports.push_back(s);
        w.events.push_back("report " + std::to_string(s.state) + " exit " + std::to_string(s.win32ExitCode));
    });
    std::thread service([&] { core.run(handler, {serviceName}); });
    if (driver) driver(core);
    // The thread uses core and handler by reference, so it has to finish before they go out of
    // scope. This waits until the handler returns; a handler that runs until it is told to stop
    // needs a driver that delivers that control.
    service.join();
    return std::nullopt;
}

}  // namespace velmora::platform
