// The service side over the fake backend: log lines, output files, the job binding, one run
// of the child, and the restart policy through the host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/signal.hpp"
#include "platform/win32_calls.hpp"
#include "service_windows.hpp"
#include "unit/support.hpp"

namespace velmora {
namespace {

using testing::BoundedCall;
using testing::crash;
using testing::exePath;
using testing::FakeTest;
using testing::giveUp;
using testing::indexOf;
using testing::inOrder;
using testing::jobWarning;
using testing::logDir;
using testing::logMessages;
using testing::readyWithin;
using testing::restarting;
using testing::restartRequested;
using testing::second;
using testing::started;

constexpr std::chrono::nanoseconds oneNs(1);

class Log : public FakeTest {};

TEST_F(Log, LineFormatAndLiteralValues) {
    fake::setFile("C:\\logs\\velmora-svc.log", "old content without newline");
    handler h(exePath, logDir);
    h.log("ERROR: %v", Error::make("100% broken %d"));
    h.log("value %v", Err{});
    fake::setOffsetSeconds(-5 * 3600);
    h.log("pid %d", 42);
    EXPECT_EQ(fake::fileContent("C:\\logs\\velmora-svc.log"),
              "old content without newline"
              "2024-07-01T12:00:00Z velmora-svc: ERROR: 100% broken %d\n"
              "2024-07-01T12:00:00Z velmora-svc: value <nil>\n"
              "2024-07-01T07:00:00-05:00 velmora-svc: pid 42\n");
    // One open, one write and one close per line; nothing stays open.
    EXPECT_EQ(fake::calls("openAppend"), 3);
    EXPECT_EQ(fake::openHandles(), 0);
}

// A line written between two whole seconds carries the second it was written in, also where
// the local offset moves the date back across midnight.
TEST_F(Log, StampIsTheSecondTheLineIsWrittenIn) {
    handler h(exePath, logDir);
    fake::stepWall(std::chrono::milliseconds(999));
    h.log("at 12:00:00.999");
    fake::stepWall(std::chrono::hours(-12) - std::chrono::milliseconds(999));  // 00:00:00.000
    fake::stepWall(-oneNs);                                                    // 23:59:59.999999999
    fake::setOffsetSeconds(-3600);
    h.log("a nanosecond before midnight UTC");
    EXPECT_EQ(fake::fileContent("C:\\logs\\velmora-svc.log"),
              "2024-07-01T12:00:00Z velmora-svc: at 12:00:00.999\n"
              "2024-06-30T22:59:59-01:00 velmora-svc: a nanosecond before midnight UTC\n");
}

TEST_F(Log, MissingDirectoryCreatesNothingAndDropsTheLine) {
    handler h(exePath, "C:\\nowhere");
    h.log("lost");
    // No file anywhere, none written, nothing on standard error: the line is gone.
    EXPECT_EQ(fake::files(), (std::map<std::string, std::string>{}));
    for (const auto& e : fake::events()) EXPECT_NE(e.rfind("write ", 0), 0u) << e;
    EXPECT_EQ(fake::stderrText(), "");
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(Log, OpenLogFilesErrors) {
    {
        auto files = openLogFiles("C:\\nowhere\\");
        ASSERT_FALSE(files);
        EXPECT_EQ(
            files.error().message(),
            "open stdout.log: open C:\\nowhere\\stdout.log: The system cannot find the path specified.");
        ASSERT_NE(files.error().cause(), nullptr);
        EXPECT_EQ(files.error().cause()->message(),
                  "open C:\\nowhere\\stdout.log: The system cannot find the path specified.");
        EXPECT_EQ(fake::calls("openAppend"), 1);  // stderr.log is not attempted
    }
    {
        fake::addDirectory("C:\\logs\\stdout.log");
        auto files = openLogFiles(logDir);
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().message(), "open stdout.log: open C:\\logs\\stdout.log: is a directory");
    }
    fake::reset();
    {
        fake::failOp("openAppend:stderr.log", 5);
        auto files = openLogFiles("C:/logs/./sub/..");
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().message(), "open stderr.log: open C:\\logs\\stderr.log: Access is denied.");
        EXPECT_TRUE(fake::exists("C:\\logs\\stdout.log"));
        EXPECT_EQ(fake::openHandles(), 0);
        EXPECT_GE(indexOf(fake::events(), "close stdout.log"), 0);
    }
}

struct JobCase {
    std::string label;
    std::string failing;
    std::vector<std::string> closes;  // in order
};

// A row prints as its name, in ctest's list and in every failure.
void PrintTo(const JobCase& row, std::ostream* os) { *os << row.label; }

class JobBinding : public ::testing::TestWithParam<JobCase> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(JobBinding, OneWarningAndNoHandleLeft) {
    const JobCase& c = GetParam();
    fake::failOp(c.failing, 5);
    std::vector<std::string> lines;
    auto job = bindChildToKillOnCloseJob(4242, [&](std::string_view f, std::initializer_list<FmtArg> a) {
        lines.push_back(formatText(f, a));
        fake::note("logged");
    });
    EXPECT_TRUE(job == nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{jobWarning(c.failing, 4242, "Access is denied.")});
    EXPECT_EQ(fake::openHandles(), 0);
    std::vector<std::string> closes;
    bool afterLog = false;
    for (const auto& e : fake::events()) {
        if (e == "logged") afterLog = true;
        if (e == "close job" || e == "close process") {
            closes.push_back(e);
            EXPECT_TRUE(afterLog) << "closed before the warning";
        }
    }
    EXPECT_EQ(closes, c.closes);
}

INSTANTIATE_TEST_SUITE_P(Steps, JobBinding,
                         ::testing::Values(JobCase{"create", "createJob", {}},
                                           JobCase{"setLimit", "setKillOnClose", {"close job"}},
                                           JobCase{"openProcess", "openProcess", {"close job"}},
                                           JobCase{"assign", "assign", {"close job", "close process"}}));

TEST_F(FakeTest, JobBindingSuccessKeepsOnlyTheJob) {
    int logged = 0;
    auto job =
        bindChildToKillOnCloseJob(7, [&](std::string_view, std::initializer_list<FmtArg>) { ++logged; });
    EXPECT_TRUE(job != nullptr);
    EXPECT_EQ(logged, 0);
    EXPECT_EQ(fake::openHandles(), 1);
    EXPECT_GE(indexOf(fake::events(), "close process"), 0);
    job.reset();
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(FakeTest, JobFailureWithoutCodeReadsInvalidArgument) {
    fake::failOp("assign", 0);
    std::string line;
    auto job = bindChildToKillOnCloseJob(
        7, [&](std::string_view f, std::initializer_list<FmtArg> a) { line = formatText(f, a); });
    EXPECT_EQ(line, jobWarning("assign", 7, "invalid argument"));
}

TEST(ExitCodeOf, Table) {
    EXPECT_EQ(exitCodeOf(std::nullopt), 0);
    EXPECT_EQ(exitCodeOf(Error::exitStatus(3u)), 3);
    EXPECT_EQ(exitCodeOf(Error::exitStatus(0xC0000005u)), 0xC0000005LL);
    EXPECT_EQ(exitCodeOf(Error::exitStatus(std::nullopt)), -1);
    EXPECT_EQ(exitCodeOf(wrap("context", Error::exitStatus(3u))), -1);
    EXPECT_EQ(exitCodeOf(Error::make("WaitForSingleObject: failed")), -1);
    EXPECT_EQ(Error::exitStatus(65535u).message(), "exit status 65535");
    EXPECT_EQ(Error::exitStatus(65536u).message(), "exit status 0x10000");
}

// One run with a test host: statuses go into the event record and a list; requests come from
// the test. The run's thread shares what it uses, since a test that fails on a bound leaves the
// thread behind.
struct RunRig {
    ControlQueue req;
    std::vector<ServiceStatus> sent;  // written by the run's thread only
    StatusQueue status{[this](const ServiceStatus& s) {
        sent.push_back(s);
        fake::note("status " + std::to_string(toUnderlying(s.state)));
    }};
    handler h{exePath, logDir};
};

class RunOnce : public FakeTest {
protected:
    std::shared_ptr<RunRig> rig = std::make_shared<RunRig>();
    ControlQueue& req = rig->req;
    StatusQueue& status = rig->status;
    const handler& h = rig->h;

    // runOnce on a thread of its own while `meanwhile` plays the host on this one; none, and
    // the test failed, when the run has not returned within the bound.
    std::optional<RunOutcome> runWith(const std::function<void()>& meanwhile) {
        BoundedCall run([rig = rig] { return rig->h.runOnce(rig->req, rig->status); });
        meanwhile();
        if (!run.returnsWithin("the run to return")) return std::nullopt;
        return run.get();
    }
    // Hands `r` to the run; true when the run took it within the bound.
    bool hand(const ControlRequest& r, const std::string& what) {
        BoundedCall put([rig = rig, r] { return rig->req.put(r); });
        return put.returnsWithin(what) && put.get();
    }
    // The run returned, as a stopped one: no fatal error, no exit error, no start time kept.
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE, so that a run that never returned ends the test.
    static void expectStopped(const std::optional<RunOutcome>& out) {
        ASSERT_TRUE(out);
        const auto& [result, fatal] = *out;
        EXPECT_FALSE(fatal);
        EXPECT_TRUE(result.stopped);
        EXPECT_FALSE(result.exitErr);
        EXPECT_TRUE(result.startTime.isZero());
    }
    static ControlRequest request(ServiceControl command) {
        ControlRequest r;
        r.command = command;
        r.currentStatus.state = ServiceState::running;
        r.currentStatus.accepts = ServiceAccept::stop | ServiceAccept::shutdown;
        return r;
    }
};

TEST_F(RunOnce, ChildEndsByItself) {
    fake::scriptRuns({{3, 2 * second, false, "out bytes\r\n", "err bytes"}});
    const platform::MonoTime before = fake::mono();
    auto [result, fatal] = h.runOnce(req, status);
    EXPECT_FALSE(fatal);
    EXPECT_FALSE(result.stopped);
    ASSERT_TRUE(result.exitErr);
    EXPECT_EQ(result.exitErr->message(), "exit status 3");
    EXPECT_EQ(result.startTime.mono, before);
    const auto launches = fake::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].path, exePath);
    EXPECT_EQ(launches[0].dir, "C:\\srv");
    EXPECT_EQ(launches[0].creationFlags, 0x200u);
    EXPECT_EQ(fake::fileContent("C:\\logs\\stdout.log"), "out bytes\r\n");
    EXPECT_EQ(fake::fileContent("C:\\logs\\stderr.log"), "err bytes");
    EXPECT_EQ(logMessages(), std::vector<std::string>{"started velmora (pid 1000)"});
    EXPECT_EQ(fake::openHandles(), 0);
    EXPECT_TRUE(inOrder(fake::events(), {"close stdout.log", "close stderr.log", "close job"}));
}

TEST_F(RunOnce, StopInOrder) {
    for (ServiceControl command : {ServiceControl::stop, ServiceControl::shutdown}) {
        fake::reset();
        fake::scriptRuns({{0, {}, true}});
        const auto out =
            runWith([&] { EXPECT_TRUE(hand(request(command), "the stop to be taken by the run")); });
        ASSERT_NO_FATAL_FAILURE(expectStopped(out));
        const auto ev = fake::events();
        const int pending = indexOf(ev, "status 3");
        const int line = indexOf(
            ev, "write velmora-svc.log: 2024-07-01T12:00:00Z velmora-svc: stopping velmora (pid 1000)\n");
        const int kill = indexOf(ev, "kill 1000");
        const int exited = indexOf(ev, "exited 1000 code 1");
        const int closeOut = indexOf(ev, "close stdout.log");
        const int closeJob = indexOf(ev, "close job");
        EXPECT_GE(pending, 0);
        EXPECT_LT(pending, line);
        EXPECT_LT(line, kill);
        EXPECT_LT(kill, exited);
        EXPECT_LT(exited, closeOut);
        EXPECT_LT(closeOut, closeJob);
        EXPECT_EQ(fake::openHandles(), 0);
        EXPECT_EQ(fake::liveChildren(), 0);
    }
}

TEST_F(RunOnce, InterrogateAnsweredTwiceAndOtherCodesIgnored) {
    fake::scriptRuns({{0, {}, true}});
    ControlRequest interrogate = request(ServiceControl::interrogate);
    interrogate.currentStatus.checkPoint = 7;
    const auto out = runWith([&] {
        ASSERT_TRUE(hand(interrogate, "the interrogation to be taken by the run"));
        ASSERT_TRUE(hand(request(ServiceControl{2}), "the pause to be taken by the run"));
        ASSERT_TRUE(hand(request(ServiceControl{99}), "the unknown control to be taken by the run"));
        ASSERT_TRUE(hand(request(ServiceControl::stop), "the stop to be taken by the run"));
    });
    ASSERT_TRUE(out);
    const std::vector<ServiceStatus> sent = rig->sent;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], interrogate.currentStatus);
    EXPECT_EQ(sent[1], interrogate.currentStatus);
    EXPECT_EQ(sent[2].state, ServiceState::stopPending);
    EXPECT_EQ(sent[2].accepts, ServiceAccept::none);
    const auto sleeps = fake::sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].duration, std::chrono::nanoseconds(100'000'000));
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{"started velmora (pid 1000)", "stopping velmora (pid 1000)"}));
}

// The child ends after the wait has seen the wake-up for a stop and before the stop is acted
// on: the run is a stopped one, and the child's own result is dropped.
TEST_F(RunOnce, StopAfterTheChildEndedDropsItsResult) {
    fake::scriptRuns({fake::Run{.hang = true, .endAtWake = 9}});
    const auto out =
        runWith([&] { EXPECT_TRUE(hand(request(ServiceControl::stop), "the stop to be taken by the run")); });
    ASSERT_NO_FATAL_FAILURE(expectStopped(out));
    EXPECT_TRUE(inOrder(fake::events(), {"ended 1000 after the wake-up", "status 3", "kill 1000",
                                         "exited 1000 code 9", "close stdout.log", "close job"}));
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{"started velmora (pid 1000)", "stopping velmora (pid 1000)"}));
    EXPECT_EQ(fake::openHandles(), 0);
    EXPECT_EQ(fake::liveChildren(), 0);
}

// While the handler sleeps between the two interrogate answers, the child ends and a stop
// arrives: the child's end is taken first, and the stop stays with the host for the next run.
TEST_F(RunOnce, ChildEndBeforeAWaitingStopLeavesTheStopToTheNextRun) {
    fake::scriptRuns({{0, {}, true}});
    std::optional<BoundedCall<bool>> stopper;
    fake::onSleep([&] {
        fake::endChild(1000, 9);
        stopper.emplace([rig = rig] { return rig->req.put(request(ServiceControl::stop)); });
    });
    const auto out = runWith([&] {
        EXPECT_TRUE(hand(request(ServiceControl::interrogate), "the interrogation to be taken by the run"));
    });
    fake::onSleep({});
    ASSERT_TRUE(out);
    ASSERT_TRUE(stopper) << "the run never slept between the interrogate answers";
    const auto& [result, fatal] = *out;
    EXPECT_FALSE(fatal);
    EXPECT_FALSE(result.stopped);
    ASSERT_TRUE(result.exitErr);
    EXPECT_EQ(result.exitErr->message(), "exit status 9");
    fake::scriptRuns({{0, {}, true}});
    const auto next = runWith([] {});
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->result.stopped);
    ASSERT_TRUE(stopper->returnsWithin("the stop to be taken by the next run"));
    EXPECT_TRUE(stopper->get());
    EXPECT_EQ(fake::openHandles(), 0);
    EXPECT_EQ(fake::liveChildren(), 0);
}

// A wake-up that finds no request waiting (as one whose request was taken already) only
// sends the run back to its wait, here to the child's own end.
TEST_F(RunOnce, WakeUpWithoutARequestWaitsAgain) {
    fake::scriptRuns({fake::Run{.exitCode = 7, .uptime = second, .wakeWithoutRequest = true}});
    auto [result, fatal] = h.runOnce(req, status);
    EXPECT_FALSE(fatal);
    EXPECT_FALSE(result.stopped);
    ASSERT_TRUE(result.exitErr);
    EXPECT_EQ(result.exitErr->message(), "exit status 7");
    EXPECT_TRUE(inOrder(fake::events(), {"launch 1000", "woken 1000 without a request", "exited 1000 code 7",
                                         "close stdout.log", "close job"}));
    EXPECT_TRUE(rig->sent.empty());
    EXPECT_TRUE(fake::sleeps().empty());
    EXPECT_EQ(logMessages(), std::vector<std::string>{"started velmora (pid 1000)"});
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(RunOnce, MissingLogDirectoryIsFatalAndSilent) {
    handler missing(exePath, "C:\\nowhere");
    auto [result, fatal] = missing.runOnce(req, status);
    EXPECT_TRUE(fatal);
    EXPECT_TRUE(fake::launches().empty());
    // Nothing written anywhere, no file made, nothing on standard error.
    EXPECT_EQ(fake::files(), (std::map<std::string, std::string>{}));
    for (const auto& e : fake::events()) EXPECT_NE(e.rfind("write ", 0), 0u) << e;
    EXPECT_EQ(fake::stderrText(), "");
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(RunOnce, LaunchFailureClosesBothFilesBeforeItsLine) {
    fake::failOp("launch", 2);
    auto [result, fatal] = h.runOnce(req, status);
    EXPECT_TRUE(fatal);
    EXPECT_TRUE(result.startTime.isZero());
    EXPECT_EQ(logMessages(),
              std::vector<std::string>{"ERROR: failed to start velmora: fork/exec C:\\srv\\velmora.exe: "
                                       "The system cannot find the file specified."});
    const auto ev = fake::events();
    EXPECT_TRUE(inOrder(ev, {"close stdout.log", "open velmora-svc.log"}));
    EXPECT_TRUE(inOrder(ev, {"close stderr.log", "open velmora-svc.log"}));
    EXPECT_TRUE(fake::exists("C:\\logs\\stdout.log"));
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(RunOnce, BareNameRunsInTheCurrentDirectory) {
    handler bare("velmora.exe", logDir);
    fake::scriptRuns({{0, {}}});
    (void)bare.runOnce(req, status);
    EXPECT_EQ(fake::launches().at(0).dir, ".");
}

// A whole service life through a host core of the test's, on a thread of its own. The thread
// shares what it uses, since a test that fails on a bound leaves it behind.
struct HostRig {
    handler h{exePath, logDir};
    std::vector<ServiceStatus> reported;  // written by the service's thread only
    std::promise<void> running;           // kept when the service has reported running
    HostCore core{[this](const ServiceStatus& s) {
        reported.push_back(s);
        fake::note("report " + std::to_string(toUnderlying(s.state)) + " exit " +
                   std::to_string(s.win32ExitCode));
        if (s.state == ServiceState::running && reported.size() == 2) running.set_value();
    }};
};

// The service's life on a thread of its own.
BoundedCall<ExecuteResult> startLife(const std::shared_ptr<HostRig>& rig) {
    return BoundedCall<ExecuteResult>([rig] { return rig->core.run(rig->h, {serviceName}); });
}

// Hands `command` to the running service; true when it took it within the bound.
bool deliverWithin(const std::shared_ptr<HostRig>& rig, ServiceControl command, const std::string& what) {
    BoundedCall taken([rig, command] { return rig->core.deliver(command); });
    return taken.returnsWithin(what) && taken.get();
}

std::vector<std::string> reportEvents() {
    std::vector<std::string> out;
    for (const auto& e : fake::events())
        if (e.rfind("report ", 0) == 0) out.push_back(e);
    return out;
}

class Policy : public FakeTest {};

struct PolicyCase {
    std::string label;
    std::vector<fake::Run> runs;
    std::uint32_t exitCode;
    std::vector<std::string> messages;
};

// A row prints as its name, in ctest's list and in every failure.
void PrintTo(const PolicyCase& row, std::ostream* os) { *os << row.label; }

class PolicyTable : public ::testing::TestWithParam<PolicyCase> {
protected:
    void SetUp() override { fake::reset(); }
};

std::string stable(const std::string& err) {
    return "ERROR: velmora exited unexpectedly after stable uptime (" + err + "); resetting crash count";
}

TEST_P(PolicyTable, Sequence) {
    const PolicyCase& c = GetParam();
    fake::scriptRuns(c.runs);
    auto ran = startLife(std::make_shared<HostRig>());
    ASSERT_TRUE(ran.returnsWithin("the service to return by itself"));
    const auto [specific, code] = ran.get();
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(logMessages(), c.messages);
    EXPECT_EQ(fake::calls("launch"), static_cast<int>(c.runs.size()));  // no run past the script
    EXPECT_EQ(reportEvents(),
              (std::vector<std::string>{"report 2 exit 0", "report 4 exit 0", "report 1 exit 0",
                                        "report 1 exit " + std::to_string(c.exitCode)}));
    EXPECT_EQ(fake::openHandles(), 0);
}

const std::chrono::nanoseconds rapid = 30 * second;
const std::chrono::nanoseconds stableUptime = 30 * second + std::chrono::nanoseconds(1);

// `count` runs like `run` that crash, numbered from 1: each is logged as started and crashed, then
// restarted, but the fifth in a row makes the service give up.
void addCrashes(PolicyCase& c, int& pid, int count, const fake::Run& run, const std::string& status) {
    for (int i = 1; i <= count; ++i) {
        c.runs.push_back(run);
        c.messages.push_back(started(pid++));
        c.messages.push_back(crash(status, i));
        c.messages.push_back(i == 5 ? giveUp : restarting);
    }
}

PolicyCase fiveRapid() {
    PolicyCase c{"fiveRapidCrashesGiveUp", {}, 1, {}};
    for (int i = 1; i <= 5; ++i) {
        c.runs.push_back({i == 1 ? 0u : 1u, i == 5 ? rapid : 1 * second});
        c.messages.push_back(started(999 + i));
        c.messages.push_back(crash(i == 1 ? "<nil>" : "exit status 1", i));
        if (i < 5) c.messages.push_back(restarting);
    }
    c.messages.push_back(giveUp);
    return c;
}

PolicyCase fourStableFour() {
    PolicyCase c{"stableExitResetsTheCount", {}, 1, {}};
    int pid = 1000;
    addCrashes(c, pid, 4, {2, second}, "exit status 2");
    c.runs.push_back({2, stableUptime});
    c.messages.push_back(started(pid++));
    c.messages.push_back(stable("exit status 2"));
    c.messages.push_back(restarting);
    addCrashes(c, pid, 4, {2, second}, "exit status 2");
    // Then a failed launch ends the service: exactly one attempt, no crash line.
    c.runs.push_back({0, {}, false, "", "", 5});
    c.messages.push_back("ERROR: failed to start velmora: fork/exec C:\\srv\\velmora.exe: Access is denied.");
    return c;
}

PolicyCase restartAfterFour() {
    PolicyCase c{"restartRequestResetsAfterFourCrashes", {}, 1, {}};
    int pid = 1000;
    addCrashes(c, pid, 4, {1, second}, "exit status 1");
    c.runs.push_back({3, second});
    c.messages.push_back(started(pid++));
    c.messages.push_back(restartRequested);
    addCrashes(c, pid, 5, {65536, second}, "exit status 0x10000");
    return c;
}

// Uptime is measured on the monotonic clock: a step of the system time during a run changes
// neither a rapid crash nor a stable run.
const std::chrono::nanoseconds hour = 3600 * second;

PolicyCase rapidDespiteWallJumpForward() {
    PolicyCase c{"wallJumpForwardLeavesRapidCrashesRapid", {}, 1, {}};
    int pid = 1000;
    addCrashes(c, pid, 5, fake::Run{.exitCode = 1, .uptime = second, .wallStep = hour}, "exit status 1");
    return c;
}

PolicyCase stableDespiteWallJumpBack() {
    PolicyCase c{"wallJumpBackLeavesALongRunStable", {}, 1, {}};
    int pid = 1000;
    addCrashes(c, pid, 4, fake::Run{.exitCode = 1, .uptime = second}, "exit status 1");
    c.runs.push_back(fake::Run{.exitCode = 2, .uptime = 31 * second, .wallStep = -hour});
    c.messages.push_back(started(pid++));
    c.messages.push_back(stable("exit status 2"));
    c.messages.push_back(restarting);
    c.runs.push_back(fake::Run{.exitCode = 1, .uptime = second});
    c.messages.push_back(started(pid++));
    c.messages.push_back(crash("exit status 1", 1));
    c.messages.push_back(restarting);
    c.runs.push_back(fake::Run{.launchError = 5});
    c.messages.push_back("ERROR: failed to start velmora: fork/exec C:\\srv\\velmora.exe: Access is denied.");
    return c;
}

INSTANTIATE_TEST_SUITE_P(Runs, PolicyTable,
                         ::testing::Values(fiveRapid(), fourStableFour(), restartAfterFour(),
                                           rapidDespiteWallJumpForward(), stableDespiteWallJumpBack()));

TEST_F(Policy, FailedLaunchIsTriedOnce) {
    fake::failOp("launch", 5, 100);
    auto ran = startLife(std::make_shared<HostRig>());
    ASSERT_TRUE(ran.returnsWithin("the service to return by itself"));
    EXPECT_EQ(ran.get(), (ExecuteResult{false, 1}));
    EXPECT_EQ(fake::calls("launch"), 1);
    EXPECT_EQ(logMessages(),
              std::vector<std::string>{
                  "ERROR: failed to start velmora: fork/exec C:\\srv\\velmora.exe: Access is denied."});
}

TEST_F(Policy, StopGivesExitCodeZeroAndNoCrashLine) {
    fake::scriptRuns({{0, {}, true}});
    // Shared with the threads below, which a failing test leaves blocked behind it.
    auto h = std::make_shared<handler>(exePath, logDir);
    auto core = std::make_shared<HostCore>([](const ServiceStatus& s) {
        fake::note("report " + std::to_string(toUnderlying(s.state)) + " exit " +
                   std::to_string(s.win32ExitCode));
    });
    BoundedCall ran([h, core] { return core->run(*h, {serviceName}); });
    BoundedCall stopTaken([core] { return core->deliver(ServiceControl::stop); });
    ASSERT_TRUE(stopTaken.returnsWithin("the stop control to be taken by the running service"));
    EXPECT_TRUE(stopTaken.get());
    ASSERT_TRUE(ran.returnsWithin("the service to return after the stop"));
    const ExecuteResult result = ran.get();
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(reportEvents(),
              (std::vector<std::string>{"report 2 exit 0", "report 4 exit 0", "report 3 exit 0",
                                        "report 1 exit 0", "report 1 exit 0"}));
    EXPECT_EQ(logMessages(), (std::vector<std::string>{started(1000), "stopping velmora (pid 1000)"}));
    // A control after Execute has returned is dropped at once.
    BoundedCall late([core] { return core->deliver(ServiceControl::stop); });
    ASSERT_TRUE(late.returnsWithin("a stop sent after the service returned to be dropped"));
    EXPECT_FALSE(late.get());
}

// Every record that reaches SetServiceStatus in a whole service life, all seven fields in the
// order of SERVICE_STATUS: type, state, accepted controls, Win32 exit code, service-specific
// exit code, checkpoint, wait hint.
struct StatusLife {
    std::string label;
    std::vector<fake::Run> runs;
    std::vector<ServiceControl> controls;  // delivered in turn once the service reports running
    std::vector<win32calls::ScmStatus> want;
};

// A row prints as its name, in ctest's list and in every failure.
void PrintTo(const StatusLife& row, std::ostream* os) { *os << row.label; }

class StatusLives : public ::testing::TestWithParam<StatusLife> {
protected:
    void SetUp() override { fake::reset(); }
};

TEST_P(StatusLives, EveryFieldOfEveryRecord) {
    const StatusLife& life = GetParam();
    fake::scriptRuns(life.runs);
    auto rig = std::make_shared<HostRig>();
    const std::future<void> running = rig->running.get_future();
    auto ran = startLife(rig);
    if (!life.controls.empty()) {
        ASSERT_TRUE(readyWithin(running, "the service to report running"));
    }
    for (ServiceControl control : life.controls) {
        ASSERT_TRUE(deliverWithin(
            rig, control,
            "control " + std::to_string(toUnderlying(control)) + " to be taken by the service"));
    }
    ASSERT_TRUE(ran.returnsWithin("the service to return"));
    std::vector<win32calls::ScmStatus> reported;
    for (const ServiceStatus& s : rig->reported) reported.push_back(win32calls::scmStatusOf(s));
    ASSERT_EQ(reported.size(), life.want.size());
    for (std::size_t i = 0; i < reported.size(); ++i) {
        const auto& r = reported[i];
        const auto& w = life.want[i];
        EXPECT_EQ(r, w) << "record " << i << ": got {" << r.serviceType << ", " << r.currentState << ", "
                        << r.controlsAccepted << ", " << r.win32ExitCode << ", " << r.serviceSpecificExitCode
                        << ", " << r.checkPoint << ", " << r.waitHint << "}";
    }
}

constexpr win32calls::ScmStatus startPending{0x10, 2, 0, 0, 0, 0, 0};
constexpr win32calls::ScmStatus running{0x10, 4, 5, 0, 0, 0, 0};
constexpr win32calls::ScmStatus stopPending{0x10, 3, 0, 0, 0, 0, 0};
constexpr win32calls::ScmStatus stopped{0x10, 1, 0, 0, 0, 0, 0};
constexpr win32calls::ScmStatus stoppedWithError{0x10, 1, 0, 1, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Lives, StatusLives,
    ::testing::Values(
        StatusLife{"stop",
                   {{0, {}, true}},
                   {ServiceControl::stop},
                   {startPending, running, stopPending, stopped, stopped}},
        StatusLife{"shutdownAfterInterrogate",
                   {{0, {}, true}},
                   {ServiceControl::interrogate, ServiceControl::shutdown},
                   {startPending, running, running, running, stopPending, stopped, stopped}},
        StatusLife{
            "giveUp",
            {{1, oneNs}, {1, oneNs}, {3, oneNs}, {1, oneNs}, {1, oneNs}, {1, oneNs}, {1, oneNs}, {1, oneNs}},
            {},
            {startPending, running, stopped, stoppedWithError}},
        StatusLife{"launchFails",
                   {{0, {}, false, "", "", 2}},
                   {},
                   {startPending, running, stopped, stoppedWithError}}));

// A request that waits already when the handler starts to watch the queue calls the watch at
// once, inside watch() on the watching thread: a run whose wait begins after the host's stop
// arrived is woken by it, with no further request and no time limit to end the wait.
TEST(ControlQueueWatch, CallsAtOnceForARequestThatWaitsAlready) {
    // Shared with the host's thread, which a failing test leaves blocked behind it.
    auto req = std::make_shared<ControlQueue>();
    Signal waiting;
    std::optional<BoundedCall<bool>> put;
    {
        // The request arrives while a first watch is there, and so waits when it ends.
        const auto arriving = req->watch([&] { waiting.raise(); });
        put.emplace([req] {
            ControlRequest r;
            r.command = ServiceControl::stop;
            return req->put(r);
        });
        ASSERT_TRUE(waiting.waitFor(testing::waitBound))
            << "waited " << testing::waitBound.count() << " s in vain for the request to reach the queue";
    }
    int calls = 0;
    {
        const auto watching = req->watch([&] { ++calls; });
        EXPECT_EQ(calls, 1) << "the request waiting in the queue did not call the new watch";
    }
    const auto taken = req->tryTake();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->command, ServiceControl::stop);
    ASSERT_TRUE(put->returnsWithin("the host's put to return once its request was taken"));
    EXPECT_TRUE(put->get());
}

// An interrogation repeats what the SCM was told last when the handler takes it, also when a
// record was reported while the request waited for the handler.
TEST(HostCoreReports, InterrogateCarriesTheRecordOfTheMomentItIsTaken) {
    struct Late : ServiceHandler {
        std::vector<ServiceStatus> answered;
        ExecuteResult Execute(const std::vector<std::string>&, ControlQueue& req,
                              StatusQueue& status) override {
            status.send(ServiceStatus{ServiceState::startPending});
            Signal waiting;
            {
                const auto watching = req.watch([&] { waiting.raise(); });
                if (!waiting.waitFor(testing::waitBound)) {
                    ADD_FAILURE() << "waited " << testing::waitBound.count()
                                  << " s in vain for the interrogation to arrive";
                    return {false, 0};
                }
            }
            status.send(ServiceStatus{ServiceState::running, ServiceAccept::stop});
            auto r = req.tryTake();
            if (r) answered.push_back(r->currentStatus);
            return {false, 0};
        }
    };
    // Shared with the threads below, which a failing test leaves blocked behind it.
    auto late = std::make_shared<Late>();
    auto core = std::make_shared<HostCore>([](const ServiceStatus&) {});
    BoundedCall ran([late, core] { return core->run(*late, {}); });
    BoundedCall taken([core] { return core->deliver(ServiceControl::interrogate); });
    ASSERT_TRUE(taken.returnsWithin("the interrogation to be taken by the handler"));
    EXPECT_TRUE(taken.get());
    ASSERT_TRUE(ran.returnsWithin("the handler to return"));
    ASSERT_EQ(late->answered.size(), 1u);
    EXPECT_EQ(late->answered[0].state, ServiceState::running);
    EXPECT_EQ(late->answered[0].accepts, ServiceAccept::stop);
}

TEST(HostCoreReports, SpecificExitCode) {
    struct Specific : ServiceHandler {
        ExecuteResult Execute(const std::vector<std::string>&, ControlQueue&, StatusQueue&) override {
            return {true, 42};
        }
    } specific;
    std::vector<ServiceStatus> reported;
    HostCore core([&](const ServiceStatus& s) { reported.push_back(s); });
    core.run(specific, {});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].state, ServiceState::stopped);
    EXPECT_EQ(reported[0].win32ExitCode, errorServiceSpecificError);
    EXPECT_EQ(reported[0].serviceSpecificExitCode, 42u);
}

}  // namespace
}  // namespace velmora
