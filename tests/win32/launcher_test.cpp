// The launcher against real processes: this test executable re-launched as the child.
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "platform/format.hpp"
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

using platform::Child;
using platform::Command;
using platform::File;

constexpr std::uint32_t createNewProcessGroup = 0x200;

// One launch of this executable doing `action`, with its output going to two files of a scratch folder.
struct ChildRun {
    TempDir dir;
    File out;
    File err;

    // `existing`: content that stdout.log holds before the run.
    explicit ChildRun(std::string_view existing = "") {
        if (!existing.empty()) writeFile(dir.file("stdout.log"), existing);
        auto o = platform::openAppend(dir.file("stdout.log"));
        auto e = platform::openAppend(dir.file("stderr.log"));
        EXPECT_TRUE(o.ok() && e.ok());
        if (o) out = std::move(o.value());
        if (e) err = std::move(e.value());
    }

    Command command(const std::string& workDir = "") const {
        Command cmd;
        cmd.path = childPath();
        cmd.dir = workDir.empty() ? platform::dirOf(cmd.path) : workDir;
        cmd.out = &out;
        cmd.err = &err;
        cmd.creationFlags = createNewProcessGroup;
        return cmd;
    }

    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    // A child that the test left running (its kill failed, or an assertion ended the test
    // early) is ended here, so that no process outlives the test.
    ~ChildRun() {
        for (auto& process : started_) {
            if (process && !signalledWithin(process.get(), 0)) {
                TerminateProcess(process.get(), 1);
                signalledWithin(process.get(), 5000);
            }
        }
    }

    Result<Child> start(const std::string& action, const std::string& arg = "",
                        const std::string& workDir = "") {
        ScopedEnv a(childActionVar, action);
        ScopedEnv b(childArgVar, arg);
        Result<Child> child = platform::launch(command(workDir));
        // The test's own handle: it keeps the pid from being reused and can end the child.
        if (child) started_.emplace_back(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child->pid));
        return child;
    }

    // Starts, waits and gives the wait result.
    Err run(const std::string& action, const std::string& arg = "", const std::string& workDir = "") {
        auto child = start(action, arg, workDir);
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return child.error();
        }
        EXPECT_NE(child->pid, 0u);
        return platform::waitChild(child.value());
    }

    std::string stdoutText() const { return readFile(dir.file("stdout.log")); }
    std::string stderrText() const { return readFile(dir.file("stderr.log")); }

private:
    std::vector<platform::win32::ScopedHandle> started_;
};

// Ends a process through a handle of the test's own, for when the backend's kill cannot.
void terminateByPid(std::uint32_t pid) {
    platform::win32::ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    if (!process) return;
    TerminateProcess(process.get(), 1);
    signalledWithin(process.get(), 5000);
}

// Runs `wait` (a wait for `child`) on a thread of its own and gives it 10 s: a wait that has
// not returned by then fails the test, naming what it waited for, and the child is ended (by
// the backend's kill, else through the test's own handle) so that the wait returns.
template <class Wait>
void boundedWait(Child& child, const std::string& what, Wait wait) {
    platform::win32::ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread waiter([&] {
        wait();
        SetEvent(done.get());
    });
    if (!signalledWithin(done.get(), 10000)) {
        ADD_FAILURE() << "waited 10 s in vain for " << what;
        (void)platform::killChild(child);
        if (!signalledWithin(done.get(), 2000)) terminateByPid(child.pid);
    }
    waiter.join();
}

struct ExitCase {
    std::uint32_t code;
    const char* text;  // nullptr: no error
};

// A row prints as its name, in ctest's list and in every failure.
void PrintTo(const ExitCase& row, std::ostream* os) { *os << row.code; }

class LauncherExitCode : public ::testing::TestWithParam<ExitCase> {};

TEST_P(LauncherExitCode, ComesBackAsTheWaitResult) {
    ChildRun run;
    Err result = run.run("exit", std::to_string(GetParam().code));
    if (!GetParam().text) {
        EXPECT_FALSE(result.has_value()) << result->message();
        return;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message(), GetParam().text);
    EXPECT_EQ(result->kind(), Error::Kind::exitStatus);
    EXPECT_EQ(result->exitCode(), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Codes, LauncherExitCode,
                         ::testing::Values(ExitCase{0, nullptr}, ExitCase{3, "exit status 3"},
                                           ExitCase{65535, "exit status 65535"},
                                           ExitCase{65536, "exit status 0x10000"},
                                           ExitCase{0xC0000005u, "exit status 0xc0000005"}));

TEST(Launcher, OutputLandsInTheFilesByteForByteAfterExistingContent) {
    ChildRun run("before");
    EXPECT_FALSE(run.run("write").has_value());
    EXPECT_EQ(run.stdoutText(), "before" + std::string(childStdout));
    EXPECT_EQ(run.stderrText(), std::string(childStderr));
}

TEST(Launcher, StandardInputIsTheNullDevice) {
    ChildRun run;
    EXPECT_FALSE(run.run("stdin").has_value());
    EXPECT_EQ(run.stdoutText(), "type=" + std::to_string(FILE_TYPE_CHAR) + " read=1 bytes=0");
}

TEST(Launcher, WorkingDirectoryIsPassedUnchanged) {
    ChildRun run;
    TempDir work;
    EXPECT_FALSE(run.run("cwd", "", work.path()).has_value());
    EXPECT_EQ(CompareStringOrdinal(wide(run.stdoutText()).c_str(), -1, wide(work.path()).c_str(), -1, TRUE),
              CSTR_EQUAL)
        << run.stdoutText() << " vs " << work.path();
}

TEST(Launcher, ChildGetsTheProcessEnvironment) {
    ChildRun run;
    ScopedEnv mark("VELMORA_W32_MARK", "m\xc3\xa4rk value");
    EXPECT_FALSE(run.run("env").has_value());
    const std::string env = run.stdoutText();
    EXPECT_NE(env.find("\nVELMORA_W32_MARK=m\xc3\xa4rk value\n"), std::string::npos) << env;
    std::vector<std::string> entries;
    for (std::size_t pos = 0, end; (end = env.find('\n', pos)) != std::string::npos; pos = end + 1)
        entries.push_back(env.substr(pos, end - pos));
    EXPECT_TRUE(lookupEnv(entries, "SYSTEMROOT").has_value()) << env;
}

TEST(Launcher, WriteStderrSendsTheBytesUnchangedToAFile) {
    ChildRun run;
    EXPECT_FALSE(run.run("stderr").has_value());
    EXPECT_EQ(run.stderrText(), std::string(childStderr));
    EXPECT_EQ(run.stdoutText(), "");
}

// Changes this process's current directory for the length of a scope.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& dir) {
        wchar_t old[32768];
        old_.assign(old, GetCurrentDirectoryW(32768, old));
        EXPECT_TRUE(SetCurrentDirectoryW(wide(dir).c_str()));
    }
    ~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }

private:
    std::wstring old_;
};

TEST(Launcher, BareNameFoundInTheCurrentDirectoryAndAlongPathRunsWhenBothAreOneFile) {
    const std::string self = childPath();
    const std::string base = self.substr(self.find_last_of('\\') + 1);
    ChildRun run;
    ScopedCurrentDirectory here(platform::dirOf(self));
    ScopedEnv path("PATH", platform::dirOf(self));
    Command cmd = run.command(".");
    cmd.path = base;
    ScopedEnv a(childActionVar, "exit");
    ScopedEnv b(childArgVar, "6");
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    Err waited = platform::waitChild(child.value());
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->message(), "exit status 6");
}

TEST(Launcher, BareNameFoundOnlyInTheCurrentDirectoryIsNotRun) {
    const std::string self = childPath();
    const std::string base = self.substr(self.find_last_of('\\') + 1);
    ChildRun run;
    ScopedCurrentDirectory here(platform::dirOf(self));
    ScopedEnv path("PATH", run.dir.path());
    Command cmd = run.command(".");
    cmd.path = base;
    auto child = platform::launch(cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(),
              "exec: " + quoteText(base) + ": cannot run executable found relative to current directory");
}

TEST(Launcher, InheritsNothingButTheThreeStandardHandles) {
    // Enough handles first that the inheritable one gets a value that nothing in a freshly
    // started child holds by chance.
    std::vector<platform::win32::ScopedHandle> filler;
    for (int i = 0; i < 512; ++i) filler.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    platform::win32::ScopedHandle inheritable(CreateEventW(&sa, TRUE, FALSE, nullptr));
    ASSERT_TRUE(inheritable);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(inheritable.get()));

    // Control: a plain inheriting CreateProcessW does hand the handle over, so the check can see it.
    {
        TempDir dir;
        SECURITY_ATTRIBUTES fileSa{sizeof(fileSa), nullptr, TRUE};
        platform::win32::ScopedHandle out(CreateFileW(wide(dir.file("control.txt")).c_str(), GENERIC_WRITE,
                                                      FILE_SHARE_READ, &fileSa, CREATE_ALWAYS,
                                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(out);
        ScopedEnv a(childActionVar, "handle");
        ScopedEnv b(childArgVar, value);
        std::wstring app = wide(childPath());
        std::wstring line = L"\"" + app + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out.get();
        si.hStdError = out.get();
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(
            CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
        platform::win32::ScopedHandle process(pi.hProcess), thread(pi.hThread);
        ASSERT_TRUE(signalledWithin(process.get(), 30000));
        out.reset();
        ASSERT_EQ(readFile(dir.file("control.txt")), "present");
    }

    ChildRun run;
    EXPECT_FALSE(run.run("handle", value).has_value());
    EXPECT_EQ(run.stdoutText(), "absent");
}

TEST(Launcher, KillWakesAThreadBlockedInTheWait) {
    ChildRun run;
    auto child = run.start("block");
    ASSERT_TRUE(child.ok()) << child.error().message();
    Err waited;
    Err killed;
    boundedWait(child.value(), "the killed child's wait to return", [&] {
        std::thread killer([&] { killed = platform::killChild(child.value()); });
        waited = platform::waitChild(child.value());
        killer.join();
    });
    EXPECT_FALSE(killed.has_value()) << killed->message();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->message(), "exit status 1");
    EXPECT_EQ(waited->exitCode(), 1u);
}

// A wait that must return on its own: after 10 s the child is ended so that it does, and the
// test fails instead of hanging.
platform::ChildWait waitWithin10s(Child& child) {
    platform::ChildWait out;
    boundedWait(child, "the wait for a wake-up or the child's end to return",
                [&] { out = platform::waitChildOrWake(child); });
    return out;
}

TEST(Launcher, OneWaitSeesAWakeUpOnceAndThenTheChildsEnd) {
    ChildRun run;
    auto child = run.start("block");
    ASSERT_TRUE(child.ok()) << child.error().message();
    platform::wakeWaiter(child.value());
    platform::wakeWaiter(child.value());  // raised twice before the wait: seen once
    EXPECT_FALSE(waitWithin10s(child.value()).ended);
    // From another thread while the wait blocks.
    std::thread raiser([&] {
        Sleep(100);
        platform::wakeWaiter(child.value());
    });
    EXPECT_FALSE(waitWithin10s(child.value()).ended);
    raiser.join();
    EXPECT_FALSE(platform::killChild(child.value()).has_value());
    platform::ChildWait ended = waitWithin10s(child.value());
    EXPECT_TRUE(ended.ended);
    ASSERT_TRUE(ended.result.has_value());
    EXPECT_EQ(ended.result->message(), "exit status 1");
}

// A wake-up is used up by the wait that saw it: the next wait on a running child blocks until
// something new happens, instead of returning again and again (a service spinning a core).
TEST(Launcher, AWakeUpSeenByOneWaitLeavesTheNextBlocked) {
    ChildRun run;
    auto child = run.start("block");
    ASSERT_TRUE(child.ok()) << child.error().message();
    platform::wakeWaiter(child.value());
    EXPECT_FALSE(waitWithin10s(child.value()).ended);
    platform::ChildWait next;
    platform::win32::ScopedHandle returned(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread waiter([&] {
        next = platform::waitChildOrWake(child.value());
        SetEvent(returned.get());
    });
    EXPECT_FALSE(signalledWithin(returned.get(), 2000))
        << "the next wait returned without a new wake-up (ended=" << next.ended << ")";
    EXPECT_FALSE(platform::killChild(child.value()).has_value());
    if (!signalledWithin(returned.get(), 10000)) {
        ADD_FAILURE() << "waited 10 s in vain for the killed child's wait to return";
        terminateByPid(child->pid);
    }
    waiter.join();
    EXPECT_TRUE(next.ended);
}

TEST(Launcher, OneWaitTakesTheEndWhenBothAreReady) {
    ChildRun run;
    auto child = run.start("exit", "5");
    ASSERT_TRUE(child.ok()) << child.error().message();
    platform::win32::ScopedHandle process(OpenProcess(SYNCHRONIZE, FALSE, child->pid));
    ASSERT_TRUE(process);
    ASSERT_TRUE(signalledWithin(process.get(), 10000));
    platform::wakeWaiter(child.value());
    platform::ChildWait both = waitWithin10s(child.value());
    EXPECT_TRUE(both.ended);
    ASSERT_TRUE(both.result.has_value());
    EXPECT_EQ(both.result->message(), "exit status 5");
}

TEST(Launcher, KillAfterTheWaitTerminatesNothing) {
    ChildRun run;
    auto child = run.start("exit", "7");
    ASSERT_TRUE(child.ok()) << child.error().message();
    Err waited = platform::waitChild(child.value());
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->message(), "exit status 7");
    // The wait has released the process: the kill must neither crash nor report success.
    EXPECT_TRUE(platform::killChild(child.value()).has_value());
}

TEST(Launcher, MissingProgramWithExecutableExtensionIsRefusedBySystem) {
    ChildRun run;
    Command cmd = run.command(run.dir.path());
    cmd.path = run.dir.file("nosuch.exe");
    auto child = platform::launch(cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(),
              "fork/exec " + cmd.path + ": " + platform::systemMessage(ERROR_FILE_NOT_FOUND));
}

TEST(Launcher, MissingProgramWithOtherExtensionIsNotFound) {
    ChildRun run;
    Command cmd = run.command(run.dir.path());
    cmd.path = run.dir.file("nosuch.xyz");
    auto child = platform::launch(cmd);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), "exec: " + quoteText(cmd.path) + ": file does not exist");
}

// The child sees the configured path alone, in quotes, as its whole command line: one argument.
TEST(Launcher, ProgramWithSpaceInItsPathGetsItsQuotedPathAsItsOneArgument) {
    ChildRun run;
    TempDir dir;
    const std::string spaced = platform::joinPath(dir.path(), "with space");
    ASSERT_TRUE(CreateDirectoryW(wide(spaced).c_str(), nullptr));
    const std::string copy = platform::joinPath(spaced, "copy of child.exe");
    ASSERT_TRUE(CopyFileW(wide(childPath()).c_str(), wide(copy).c_str(), FALSE));
    Command cmd = run.command(spaced);
    cmd.path = copy;
    ScopedEnv a(childActionVar, "cmdline");
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    Err waited = platform::waitChild(child.value());
    EXPECT_FALSE(waited.has_value()) << waited->message();
    EXPECT_EQ(run.stdoutText(), "\"" + copy + "\"\n1");
}

}  // namespace
}  // namespace velmora::wintest
