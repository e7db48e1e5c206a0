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
}

// The entries of this process's environment, each with its NUL, without the block's final NUL.
std::wstring environmentEntries() {
    wchar_t* block = GetEnvironmentStringsW();
    std::wstring entries;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.append(p, wcslen(p) + 1);
    FreeEnvironmentStringsW(block);
    return entries;
}

// A run of the child program through CreateProcessW itself, beside the launcher.
struct DirectRun {
    DWORD exitCode = 0xFFFFFFFF;  // also when it could not start or was ended at the bound
    std::string output;           // its standard output and error, as `outFile` holds them then
};

// Starts the child program inheriting every inheritable handle, with its standard output and
// error appended to `outFile` and `environment` as its whole environment block (this process's
// own when empty), and waits for its end; after 30 s it is ended and the test fails, naming
// `what`.
DirectRun runDirectly(const std::string& outFile, const std::string& what, std::wstring environment = {}) {
    DirectRun ran;
    {
        auto out = platform::openAppend(outFile);
        if (!out) {
            ADD_FAILURE() << out.error().message();
            return ran;
        }
        platform::win32::ScopedHandle outCopy;
        DuplicateHandle(GetCurrentProcess(), out.value()->handle.get(), GetCurrentProcess(), outCopy.put(), 0,
                        TRUE, DUPLICATE_SAME_ACCESS);
        PROCESS_INFORMATION pi{};
        if (!startProgram(childPath(), L"", outCopy.get(), outCopy.get(), pi,
                          environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                          environment.empty() ? nullptr : environment.data())) {
            ADD_FAILURE() << "cannot start the child for " << what << ": " << GetLastError();
            return ran;
        }
        ProcessGuard process(pi.hProcess);
        platform::win32::ScopedHandle thread(pi.hThread);
        if (!signalledWithin(process.get(), 30000))
            ADD_FAILURE() << "waited 30 s in vain for the end of " << what;
        else
            GetExitCodeProcess(process.get(), &ran.exitCode);
    }
    ran.output = readFile(outFile);
    return ran;
}

// The entries of `env` (the "env" child's output) named `name` in any case.
std::vector<std::string> entriesNamed(const std::string& env, const wchar_t* name) {
    std::vector<std::string> found;
    for (const std::string& entry : entriesOf(env)) {
        const std::wstring entryName = wide(entry.substr(0, entry.find('=')));
        if (CompareStringOrdinal(entryName.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL) found.push_back(entry);
    }
    return found;
}

// This process's environment without its SYSTEMROOT, in any case, and then `added`: a whole block.
std::wstring blockWithoutSystemRoot(const std::vector<std::wstring>& added) {
    const std::wstring entries = environmentEntries();
    std::wstring block;
    for (const wchar_t* p = entries.c_str(); *p; p += wcslen(p) + 1) {
        if (CompareStringOrdinal(p, 11, L"SYSTEMROOT=", 11, TRUE) != CSTR_EQUAL)
            block.append(p, wcslen(p) + 1);
    }
    for (const std::wstring& entry : added) block += entry + L'\0';
    return block + L'\0';
}

// What the block the launcher builds does that inheriting would not: a name that the
// environment holds twice (in two cases; a parent's block or, under Wine, Unix can give a
// process that) reaches the child once, at the place of its first entry, as its last entry.
TEST(Launcher, ANameHeldTwiceReachesTheChildOnceAsItsLastEntry) {
    TempDir dir;
    const std::wstring twice = L"VELMORA_W32_TWICE=first" + std::wstring(1, L'\0') +
                               L"velmora_w32_twice=second" + std::wstring(1, L'\0');
    {
        // Control: a child started with that block holds both entries.
        ScopedEnv action(childActionVar, "env");
        const DirectRun control = runDirectly(dir.file("control.txt"), "the child reporting its environment",
                                              environmentEntries() + twice + L'\0');
        EXPECT_EQ(control.exitCode, 0u);
        ASSERT_EQ(entriesNamed(control.output, L"VELMORA_W32_TWICE"),
                  (std::vector<std::string>{"VELMORA_W32_TWICE=first", "velmora_w32_twice=second"}));
    }
    ScopedEnv action(childActionVar, "launch");
    ScopedEnv arg(childArgVar, dir.file("launched.txt"));
    const DirectRun middle =
        runDirectly(dir.file("middle.txt"), "the child launching the one that reports its environment",
                    environmentEntries() + twice + L'\0');
    EXPECT_EQ(middle.exitCode, 0u) << middle.output;
    EXPECT_EQ(entriesNamed(readFile(dir.file("launched.txt")), L"VELMORA_W32_TWICE"),
              std::vector<std::string>{"velmora_w32_twice=second"});
}

// SYSTEMROOT in the launcher's child: once, with the launching process's value (its last entry
// of that name), or empty when it has none. The launching process is the child program started
// with a block of the test's own, without SYSTEMROOT or with it twice. Windows starts a process
// with its block as given. Wine replaces the first SYSTEMROOT entry of every process it starts
// with its own SystemRoot, as the last entry (measured), so there the launcher always finds one
// and the child's value is Wine's: what shows under Wine is a SYSTEMROOT added although one is
// there, or kept twice, which leaves the child two.
struct SystemRootCase {
    const char* id;
    const char* name;
    std::vector<std::wstring> entries;  // the launching process's SYSTEMROOT entries, last in its block
    const char* windows;                // the child's one SYSTEMROOT entry on Windows
};

void PrintTo(const SystemRootCase& row, std::ostream* os) { *os << row.name; }

class LauncherSystemRoot : public ::testing::TestWithParam<SystemRootCase> {};

TEST_P(LauncherSystemRoot, ReachesTheChildOnce) {
    TempDir dir;
    ScopedEnv action(childActionVar, "launch");
    ScopedEnv arg(childArgVar, dir.file("launched.txt"));
    const DirectRun middle =
        runDirectly(dir.file("middle.txt"), "the child launching one that reports its environment",
                    blockWithoutSystemRoot(GetParam().entries));
    EXPECT_EQ(middle.exitCode, 0u) << middle.output;
    const std::string launched = readFile(dir.file("launched.txt"));
    EXPECT_EQ(entriesNamed(launched, L"SYSTEMROOT"),
              std::vector<std::string>{underWine() ? "SystemRoot=C:\\windows" : GetParam().windows})
        << launched;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherSystemRoot,
    ::testing::Values(
        SystemRootCase{
            "Absent", "a launching process without SYSTEMROOT gives an empty one", {}, "SYSTEMROOT="},
        SystemRootCase{"HeldTwice",
                       "a launching process with SYSTEMROOT in two spellings gives its last",
                       {L"SystemRoot=C:\\velmora-w32-first", L"systemroot=C:\\velmora-w32-second"},
                       "systemroot=C:\\velmora-w32-second"}),
    [](const ::testing::TestParamInfo<SystemRootCase>& row) { return std::string(row.param.id); });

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
        ScopedEnv a(childActionVar, "handle");
        ScopedEnv b(childArgVar, value);
        const DirectRun control = runDirectly(dir.file("control.txt"), "the inheriting control child");
        EXPECT_EQ(control.exitCode, 0u);
        ASSERT_EQ(control.output, "present");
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
