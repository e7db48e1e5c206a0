// The launcher against real processes: this test executable re-launched as the child.
#include <thread>
#include <vector>

#include "platform/environment.hpp"
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

using platform::Child;
using platform::Command;
using platform::File;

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

// Replaces this process's standard input for the length of a scope, then restores it.
class ScopedStdin {
public:
    explicit ScopedStdin(HANDLE in) : old_(GetStdHandle(STD_INPUT_HANDLE)) {
        EXPECT_TRUE(SetStdHandle(STD_INPUT_HANDLE, in));
    }
    ScopedStdin(const ScopedStdin&) = delete;
    ScopedStdin& operator=(const ScopedStdin&) = delete;
    ~ScopedStdin() { SetStdHandle(STD_INPUT_HANDLE, old_); }

private:
    HANDLE old_;
};

// What this process has as its standard input while the child starts: never the null device,
// so that a child given a copy of ours reads something, or blocks, instead of reading nothing.
struct StdinCase {
    const char* id;
    const char* name;
    // Makes the input in `dir`; the handles it gives stay open until the child has ended.
    std::vector<platform::win32::ScopedHandle> (*make)(const TempDir& dir);
};

void PrintTo(const StdinCase& row, std::ostream* os) { *os << row.name; }

class LauncherStdin : public ::testing::TestWithParam<StdinCase> {};

// The null device: Windows calls it a character device, and a read gives no byte. A child that
// blocks in its read instead ends at the run's bound.
TEST_P(LauncherStdin, IsTheNullDeviceWhateverOursIs) {
    ChildRun run;
    std::vector<platform::win32::ScopedHandle> ours = GetParam().make(run.dir);
    ASSERT_FALSE(ours.empty());
    ASSERT_TRUE(ours.front());
    ScopedStdin in(ours.front().get());
    EXPECT_FALSE(run.run("stdin").has_value());
    EXPECT_EQ(run.stdoutText(), "type=2 read=1 bytes=0");
}

std::vector<platform::win32::ScopedHandle> fileWithData(const TempDir& dir) {
    writeFile(dir.file("stdin.txt"), "data on the parent's input\n");
    std::vector<platform::win32::ScopedHandle> handles;
    handles.emplace_back(CreateFileW(wide(dir.file("stdin.txt")).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return handles;
}

// The pipe's read end first; its write end stays open, so a read of it waits for more.
std::vector<platform::win32::ScopedHandle> pipe(std::string_view data) {
    std::vector<platform::win32::ScopedHandle> handles(2);
    if (!CreatePipe(handles[0].put(), handles[1].put(), nullptr, 0)) return {};
    DWORD n = 0;
    if (!data.empty()) WriteFile(handles[1].get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
    return handles;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherStdin,
    ::testing::Values(StdinCase{"FileWithData", "a file with data", fileWithData},
                      StdinCase{"PipeWithData", "a pipe with data",
                                [](const TempDir&) { return pipe("data on the parent's input\n"); }},
                      StdinCase{"EmptyPipe", "an empty pipe left open (a quiet terminal)",
                                [](const TempDir&) { return pipe(""); }}),
    [](const ::testing::TestParamInfo<StdinCase>& row) { return std::string(row.param.id); });

TEST(Launcher, WorkingDirectoryIsPassedUnchanged) {
    TempDir work;  // outlives the run, whose child may still be in it
    ChildRun run;
    EXPECT_FALSE(run.run("cwd", "", work.path()).has_value());
    EXPECT_EQ(CompareStringOrdinal(wide(run.stdoutText()).c_str(), -1, wide(work.path()).c_str(), -1, TRUE),
              CSTR_EQUAL)
        << run.stdoutText() << " vs " << work.path();
}

// The "env" child's output: one entry a line.
std::vector<std::string> entriesOf(const std::string& env) {
    std::vector<std::string> entries;
    for (std::size_t pos = 0, end; (end = env.find('\n', pos)) != std::string::npos; pos = end + 1)
        entries.push_back(env.substr(pos, end - pos));
    return entries;
}

TEST(Launcher, ChildGetsTheProcessEnvironment) {
    ChildRun run;
    ScopedEnv mark("VELMORA_W32_MARK", "m\xc3\xa4rk value");
    EXPECT_FALSE(run.run("env").has_value());
    const std::string env = run.stdoutText();
    EXPECT_NE(env.find("\nVELMORA_W32_MARK=m\xc3\xa4rk value\n"), std::string::npos) << env;
    EXPECT_TRUE(lookupEnv(entriesOf(env), "SYSTEMROOT").has_value()) << env;
}

// The entries of this process's environment, each with its NUL, without the block's final NUL.
std::wstring environmentEntries() {
    wchar_t* block = GetEnvironmentStringsW();
    std::wstring entries;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.append(p, wcslen(p) + 1);
    FreeEnvironmentStringsW(block);
    return entries;
}

// Starts the child program with `environment` as its whole environment block and its standard
// output and error appended to `outFile`, and gives its exit code; after 30 s it is ended and
// the test fails, naming `what`.
DWORD runWithEnvironment(std::wstring environment, const std::string& outFile, const std::string& what) {
    auto out = platform::openAppend(outFile);
    if (!out) {
        ADD_FAILURE() << out.error().message();
        return 0xFFFFFFFF;
    }
    platform::win32::ScopedHandle outCopy;
    DuplicateHandle(GetCurrentProcess(), out.value()->handle.get(), GetCurrentProcess(), outCopy.put(), 0,
                    TRUE, DUPLICATE_SAME_ACCESS);
    PROCESS_INFORMATION pi{};
    if (!startProgram(childPath(), L"", outCopy.get(), outCopy.get(), pi, CREATE_UNICODE_ENVIRONMENT,
                      environment.data())) {
        ADD_FAILURE() << "cannot start the child for " << what << ": " << GetLastError();
        return 0xFFFFFFFF;
    }
    ProcessGuard process(pi.hProcess);
    platform::win32::ScopedHandle thread(pi.hThread);
    DWORD code = 0xFFFFFFFF;
    if (!signalledWithin(process.get(), 30000))
        ADD_FAILURE() << "waited 30 s in vain for the end of " << what;
    else
        GetExitCodeProcess(process.get(), &code);
    return code;
}

// The entries of `env` (the "env" child's output) named VELMORA_W32_TWICE in any case.
std::vector<std::string> twiceEntries(const std::string& env) {
    std::vector<std::string> found;
    for (const std::string& entry : entriesOf(env)) {
        const std::wstring name = wide(entry.substr(0, entry.find('=')));
        if (CompareStringOrdinal(name.c_str(), -1, L"VELMORA_W32_TWICE", -1, TRUE) == CSTR_EQUAL)
            found.push_back(entry);
    }
    return found;
}

// What the block the launcher builds does that inheriting would not: a name that the
// environment holds twice (in two cases; a parent's block or, under Wine, Unix can give a
// process that) reaches the child once, at the place of its first entry, as its last entry.
// Wine gives every process a SystemRoot of its own, so SYSTEMROOT added when missing shows only
// on Windows; the native table of the call's arguments holds it.
TEST(Launcher, ANameHeldTwiceReachesTheChildOnceAsItsLastEntry) {
    TempDir dir;
    const std::wstring twice = L"VELMORA_W32_TWICE=first" + std::wstring(1, L'\0') +
                               L"velmora_w32_twice=second" + std::wstring(1, L'\0');
    {
        // Control: a child started with that block holds both entries.
        ScopedEnv action(childActionVar, "env");
        EXPECT_EQ(runWithEnvironment(environmentEntries() + twice + L'\0', dir.file("control.txt"),
                                     "the child reporting its environment"),
                  0u);
        ASSERT_EQ(twiceEntries(readFile(dir.file("control.txt"))),
                  (std::vector<std::string>{"VELMORA_W32_TWICE=first", "velmora_w32_twice=second"}));
    }
    ScopedEnv action(childActionVar, "launch");
    ScopedEnv arg(childArgVar, dir.file("launched.txt"));
    EXPECT_EQ(runWithEnvironment(environmentEntries() + twice + L'\0', dir.file("middle.txt"),
                                 "the child launching the one that reports its environment"),
              0u)
        << readFile(dir.file("middle.txt"));
    EXPECT_EQ(twiceEntries(readFile(dir.file("launched.txt"))),
              std::vector<std::string>{"velmora_w32_twice=second"});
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
    run.track(child.value());
    Err waited = ChildRun::waitFor(child.value(), "the end of the child found by its bare name (exit 6)");
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->message(), "exit status 6");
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
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(startProgram(childPath(), L"", out.get(), out.get(), pi));
        ProcessGuard process(pi.hProcess);
        platform::win32::ScopedHandle thread(pi.hThread);
        ASSERT_TRUE(signalledWithin(process.get(), 30000))
            << "waited 30 s in vain for the end of the inheriting control child";
        out.reset();
        ASSERT_EQ(readFile(dir.file("control.txt")), "present");
    }

    ChildRun run;
    EXPECT_FALSE(run.run("handle", value).has_value());
    EXPECT_EQ(run.stdoutText(), "absent");
}

// Each refusal of a launch in its own words. Every row runs with this test's folder as the
// current directory and the scratch folder alone on PATH.
struct RefusalCase {
    const char* id;
    const char* name;
    // The program as configured and the working directory, given the child's path and the
    // scratch folder.
    std::string (*program)(const std::string& child, const std::string& scratch);
    std::string (*workDir)(const std::string& scratch);
    // The refusal, given the program as configured.
    std::string (*want)(const std::string& program);
};

void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class LaunchRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LaunchRefusal, SaysWhy) {
    const RefusalCase& c = GetParam();
    const std::string self = childPath();
    ChildRun run;
    ScopedCurrentDirectory here(platform::dirOf(self));
    ScopedEnv path("PATH", run.dir.path());
    platform::Command cmd = run.command(c.workDir(run.dir.path()));
    cmd.path = c.program(self, run.dir.path());
    auto child = platform::launch(cmd);
    if (child) run.track(child.value());
    ASSERT_FALSE(child.ok()) << "launched " << cmd.path;
    EXPECT_EQ(child.error().message(), c.want(cmd.path));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchRefusal,
    ::testing::Values(
        RefusalCase{"MissingProgramWithExecutableExtension",
                    "a missing program with an executable extension is refused by the system",
                    [](const std::string&, const std::string& scratch) {
                        return platform::joinPath(scratch, "nosuch.exe");
                    },
                    [](const std::string& scratch) { return scratch; },
                    [](const std::string& program) {
                        return "fork/exec " + program + ": " + systemText(ERROR_FILE_NOT_FOUND);
                    }},
        RefusalCase{"MissingProgramWithOtherExtension",
                    "a missing program with another extension is not found",
                    [](const std::string&, const std::string&) {
                        return std::string("C:\\velmora-w32-no-such-folder\\nosuch.xyz");
                    },
                    [](const std::string& scratch) { return scratch; },
                    [](const std::string&) {
                        return std::string(
                            R"(exec: "C:\\velmora-w32-no-such-folder\\nosuch.xyz": file does not exist)");
                    }},
        RefusalCase{"BareNameFoundOnlyInTheCurrentDirectory",
                    "a bare name found only in the current directory is not run",
                    [](const std::string& child, const std::string&) {
                        return child.substr(child.find_last_of('\\') + 1);
                    },
                    [](const std::string&) { return std::string("."); },
                    [](const std::string&) {
                        return std::string(R"(exec: "velmora-w32-child.exe": )"
                                           "cannot run executable found relative to current directory");
                    }}),
    [](const ::testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.id); });

// The child sees the configured path alone, in quotes, as its whole command line: one argument.
TEST(Launcher, ProgramWithSpaceInItsPathGetsItsQuotedPathAsItsOneArgument) {
    TempDir dir;  // outlives the run, whose child runs from it
    ChildRun run;
    const std::string spaced = platform::joinPath(dir.path(), "with space");
    ASSERT_TRUE(CreateDirectoryW(wide(spaced).c_str(), nullptr));
    const std::string copy = platform::joinPath(spaced, "copy of child.exe");
    ASSERT_TRUE(CopyFileW(wide(childPath()).c_str(), wide(copy).c_str(), FALSE));
    Command cmd = run.command(spaced);
    cmd.path = copy;
    ScopedEnv a(childActionVar, "cmdline");
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    run.track(child.value());
    Err waited = ChildRun::waitFor(child.value(), "the end of the child with a space in its path");
    EXPECT_FALSE(waited.has_value()) << waited->message();
    EXPECT_EQ(run.stdoutText(), "\"" + copy + "\"\n1");
}

}  // namespace
}  // namespace velmora::wintest
