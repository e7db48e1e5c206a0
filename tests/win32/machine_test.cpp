// The machine as the package's steps read and change it, through the Win32 backend: processes
// and waits for their end, what paths name, ranges of a file being appended to, copies, folders
// made with an access list, owners and access lists written and read back, the administrator's
// SID, account names, machine registry strings, and the SCM calls of the package's steps.
#include <atomic>

#include "commands_windows.hpp"
#include "common/path_kind.hpp"
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<std::uint32_t> codeOf(const Err& e) { return e ? e->osCode() : std::nullopt; }

// The text of a failure, empty for none: what a check shows when an operation failed.
std::string failure(const Err& e) { return e ? e->message() : std::string(); }

template <class T>
std::optional<std::uint32_t> codeOf(const Result<T>& r) {
    return r ? std::nullopt : r.error().osCode();
}

// A test child that blocks until it is ended, started with the test's own call, its thread
// handle closed and its process ended on every way out.
struct BlockingChild {
    ProcessGuard process;
    DWORD pid = 0;

    BlockingChild() {
        const ScopedEnv action(childActionVar, "block");
        PROCESS_INFORMATION pi{};
        if (!startProgram(childPath(), L"", nullptr, nullptr, pi)) {
            ADD_FAILURE() << "cannot start " << childPath() << ": " << GetLastError();
            return;
        }
        const platform::win32::ScopedHandle thread(pi.hThread);
        process = ProcessGuard(pi.hProcess);
        pid = pi.dwProcessId;
    }
};

// Runs `wait` (a wait for `child`'s end) on a thread of its own and gives it 10 s: a wait that
// has not returned by then fails the test, naming what it waited for, and the child is ended so
// that the wait returns.
template <class Wait>
void boundedProcessWait(BlockingChild& child, const std::string& what, Wait wait) {
    const platform::win32::ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread waiter([&] {
        wait();
        SetEvent(done.get());
    });
    if (!signalledWithin(done.get(), 10000)) {
        ADD_FAILURE() << "waited 10 s in vain for " << what;
        child.process.end();
    }
    waiter.join();
}

TEST(Processes, TheListShowsAChildWithItsParentAndItsImage) {
    BlockingChild child;
    ASSERT_TRUE(child.process);
    auto list = platform::listProcesses();
    ASSERT_TRUE(list.ok()) << list.error().message();
    const platform::ProcessInfo* found = nullptr;
    const platform::ProcessInfo* self = nullptr;
    for (const platform::ProcessInfo& p : list.value()) {
        EXPECT_FALSE(p.image.empty()) << "pid " << p.pid;
        if (p.pid == child.pid) found = &p;
        if (p.pid == GetCurrentProcessId()) self = &p;
    }
    ASSERT_NE(found, nullptr) << "child " << child.pid << " not in a list of " << list->size();
    EXPECT_EQ(found->parentPid, GetCurrentProcessId());
    EXPECT_EQ(found->image, childPath());
    ASSERT_NE(self, nullptr) << "this process is not in the list";
    EXPECT_EQ(self->image, selfPath());
}

TEST(Processes, AWaitEndsWhenTheProcessEndsAndNotBefore) {
    BlockingChild child;
    ASSERT_TRUE(child.process);
    auto watch = platform::watchProcess(child.pid);
    ASSERT_TRUE(watch.ok()) << watch.error().message();

    // While it runs, the wait takes its whole time (rounded up, never less).
    Result<bool> running = false;
    Clock::duration waited{};
    boundedProcessWait(child, "a wait of 200 ms on a running child", [&] {
        const Clock::time_point start = Clock::now();
        running = platform::waitProcessEnd(watch.value(), milliseconds(200));
        waited = Clock::now() - start;
    });
    ASSERT_TRUE(running.ok()) << running.error().message();
    EXPECT_FALSE(running.value());
    EXPECT_GE(waited, milliseconds(180));
    EXPECT_LT(waited, milliseconds(5000));

    // Ended from another thread while the wait runs: the wait returns then, long before its 20 s.
    std::atomic<Clock::rep> endedAt{0};
    std::thread ender([&] {
        Sleep(300);
        endedAt = Clock::now().time_since_epoch().count();
        TerminateProcess(child.process.get(), 7);
    });
    auto ended = platform::waitProcessEnd(watch.value(), std::chrono::seconds(20));
    const Clock::time_point returned = Clock::now();
    ender.join();
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_TRUE(ended.value());
    const auto afterEnd = returned - Clock::time_point(Clock::duration(endedAt.load()));
    EXPECT_LT(afterEnd, milliseconds(2000)) << "the wait did not return when the process ended";

    // Once ended, at once, with no time at all.
    auto again = platform::waitProcessEnd(watch.value(), std::chrono::nanoseconds(0));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(again.value());
}

TEST(Processes, WatchAndWaitFailuresGiveTheSystemsCodes) {
    // Far above any process id that Windows or Wine hands out.
    auto none = platform::watchProcess(0x7FFFFFF1);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(codeOf(none), std::optional<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(none.error().message(), systemText(ERROR_INVALID_PARAMETER));

    const platform::ProcessWatch empty;
    auto r = platform::waitProcessEnd(empty, milliseconds(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(codeOf(r), std::optional<std::uint32_t>(ERROR_INVALID_HANDLE));
}

using testing::kindName;

TEST(Paths, WhatAPathNames) {
    TempDir dir;
    writeFile(dir.file("file.txt"), "x");
    ASSERT_TRUE(CreateDirectoryW(wide(dir.file("folder")).c_str(), nullptr));
    // A path past MAX_PATH reaches the system in extended-length form.
    std::string deep = dir.path();
    for (int i = 0; i < 3; ++i) {
        deep = platform::joinPath(deep, std::string(100, static_cast<char>('a' + i)));
        ASSERT_TRUE(CreateDirectoryW(platform::win32::filePath(deep).c_str(), nullptr)) << deep.size();
    }
    const struct {
        const char* name;
        std::string path;
        platform::PathKind want;
    } cases[] = {
        {"missing", dir.file("none"), platform::PathKind::missing},
        {"inside a missing folder", dir.file("none\\deeper"), platform::PathKind::missing},
        {"a file", dir.file("file.txt"), platform::PathKind::file},
        {"a folder", dir.file("folder"), platform::PathKind::folder},
        {"a folder with a trailing separator", dir.file("folder") + "\\", platform::PathKind::folder},
        {"a folder past MAX_PATH", deep, platform::PathKind::folder},
    };
    for (const auto& c : cases) {
        const platform::PathInfo info = platform::pathInfo(c.path);
        EXPECT_STREQ(kindName(info.kind), kindName(c.want)) << c.name;
        // Wine makes no reparse points (FSCTL_SET_REPARSE_POINT is refused, CreateSymbolicLinkW
        // makes nothing): a link shows only on Windows, and in the attribute table.
        EXPECT_FALSE(info.link) << c.name;
    }
}

TEST(Files, SizeAndRangesOfAFileAnotherHandleAppendsTo) {
    TempDir dir;
    const std::string path = dir.file("velmora-svc.log");
    auto appender = platform::openAppend(path);
    ASSERT_TRUE(appender.ok()) << appender.error().message();
    const struct {
        const char* name;
        std::string_view appended;  // before the reads
        std::uint64_t wantSize;
        std::uint64_t from;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"the whole file", "started velmora (pid 4242)\n", 27, 0, 4096, "started velmora (pid 4242)\n"},
        {"a part from the middle", "", 27, 8, 7, "velmora"},
        {"from its end: nothing", "", 27, 27, 10, ""},
        {"past its end: nothing", "", 27, 1000, 10, ""},
        {"what was appended since", "stopping velmora\n", 44, 27, 4096, "stopping velmora\n"},
        {"at most max of the rest", "", 44, 27, 8, "stopping"},
    };
    for (const auto& c : cases) {
        if (!c.appended.empty()) platform::writeOnce(appender.value(), c.appended);
        auto size = platform::fileSize(path);
        ASSERT_TRUE(size.ok()) << c.name << ": " << size.error().message();
        EXPECT_EQ(size.value(), c.wantSize) << c.name;
        auto text = platform::readFileRange(path, c.from, c.max);
        ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().message();
        EXPECT_EQ(text.value(), c.want) << c.name;
    }
    auto missingSize = platform::fileSize(dir.file("none"));
    EXPECT_EQ(codeOf(missingSize), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    auto missingRange = platform::readFileRange(dir.file("none"), 0, 10);
    EXPECT_EQ(codeOf(missingRange), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    ASSERT_FALSE(missingRange.ok());
    EXPECT_EQ(missingRange.error().message(), systemText(ERROR_FILE_NOT_FOUND));
}

TEST(Files, CopiedOverAndDeleted) {
    TempDir dir;
    const std::string from = dir.file("velmora-svc.exe");
    const std::string to = dir.file("copy.exe");
    writeFile(from, "first");
    EXPECT_EQ(failure(platform::copyFile(from, to)), "");
    EXPECT_EQ(readFile(to), "first");
    writeFile(from, "second, longer");
    EXPECT_EQ(failure(platform::copyFile(from, to)), "") << "a copy replaces the file there";
    EXPECT_EQ(readFile(to), "second, longer");

    const Err missing = platform::copyFile(dir.file("none"), dir.file("never"));
    EXPECT_EQ(codeOf(missing), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(exists(dir.file("never")));

    EXPECT_EQ(failure(platform::deleteFile(to)), "");
    EXPECT_FALSE(exists(to));
    EXPECT_TRUE(exists(from));
    const Err again = platform::deleteFile(to);
    EXPECT_EQ(codeOf(again), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->message(), systemText(ERROR_FILE_NOT_FOUND));
}

// The log folder's descriptor: SYSTEM and Administrators alone, protected from inheritance.
constexpr const char* lockedFolder = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Wine's user, the owner of every file under Wine and the account its processes run as.
constexpr const char* wineUser = "S-1-5-21-0-0-0-1000";

// The DACL part of an "O:...D:..." text.
std::string daclOf(const std::string& sddl) {
    const std::size_t at = sddl.find("D:");
    return at == std::string::npos ? std::string() : sddl.substr(at);
}

TEST(Security, AFolderIsMadeWithItsAccessList) {
    TempDir dir;
    const std::string made = dir.file("logs");
    ASSERT_EQ(failure(platform::makeFolder(made, lockedFolder)), "");
    EXPECT_STREQ(kindName(platform::pathInfo(made).kind), "folder");

    auto read = platform::readSecurity(made);
    ASSERT_TRUE(read.ok()) << read.error().message();
    if (underWine()) {
        // Wine keeps an access list as the Unix mode (here 0750): the owner is Wine's user with
        // full control, SYSTEM has full control, Everyone (the mode's "other") nothing; the
        // Administrators entry, the protection and the inheritance flags of the DACL are not kept.
        // A folder made without the descriptor (mode 0755) shows Everyone as well:
        // (A;OICI;0x1200a9;;;WD).
        EXPECT_EQ(read.value(), "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)");
    } else {
        // The owner is the maker's (Administrators for an elevated administrator).
        EXPECT_TRUE(read.value().starts_with("O:")) << read.value();
        EXPECT_EQ(daclOf(read.value()), lockedFolder);
    }

    // A folder there already is left as it is, with the system's code for it.
    const Err again = platform::makeFolder(made, "D:PAI(A;OICI;FA;;;WD)");
    EXPECT_EQ(codeOf(again), std::optional<std::uint32_t>(183));
    auto after = platform::readSecurity(made);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after.value(), read.value());

    const Err noParent = platform::makeFolder(dir.file("none\\logs"), lockedFolder);
    EXPECT_EQ(codeOf(noParent), std::optional<std::uint32_t>(ERROR_PATH_NOT_FOUND));

    // A text that is no descriptor makes nothing.
    const Err garbage = platform::makeFolder(dir.file("bad"), "garbage");
    ASSERT_TRUE(garbage.has_value());
    EXPECT_TRUE(garbage->osCode().has_value()) << garbage->message();
    EXPECT_FALSE(exists(dir.file("bad")));

    auto missing = platform::readSecurity(dir.file("none"));
    EXPECT_EQ(codeOf(missing), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(Security, AWrittenOwnerAndAccessListReadBack) {
    TempDir dir;
    const std::string folder = dir.file("program");
    ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr));
    // Each row writes over what the row before wrote.
    const struct {
        const char* name;
        const char* written;
        const char* wine;     // as Wine reads it back: its picture of the Unix mode (see above)
        const char* windows;  // as Windows reads it back
    } cases[] = {
        {"Everyone may change it: Wine gives the folder mode 0777",
         "D:PAI(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(A;OICI;0x1301ff;;;WD)",
         "D:PAI(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
        {"locked, owned by Administrators: Wine keeps its own owner and gives mode 0775, Everyone "
         "reading",
         "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(A;OICI;0x1200a9;;;WD)",
         "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(failure(platform::writeSecurity(folder, c.written)), "") << c.name;
        auto read = platform::readSecurity(folder);
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
        const std::string want = c.windows;
        if (underWine())
            EXPECT_EQ(read.value(), c.wine) << c.name;
        else if (want.starts_with("O:"))
            EXPECT_EQ(read.value(), want) << c.name;
        else
            EXPECT_EQ(daclOf(read.value()), want) << c.name;
    }
    const Err missing = platform::writeSecurity(dir.file("none"), lockedFolder);
    EXPECT_EQ(codeOf(missing), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    const Err garbage = platform::writeSecurity(folder, "garbage");
    ASSERT_TRUE(garbage.has_value());
    EXPECT_TRUE(garbage->osCode().has_value()) << garbage->message();
}

std::string userName() {
    wchar_t name[257];
    DWORD size = 257;
    if (!GetUserNameW(name, &size)) return {};
    return narrow(std::wstring_view(name, size - 1));
}

TEST(Accounts, TheAdministratorsSidIsTheProcesssUser) {
    // Wine's process token is an administrator's (it holds the Administrators group), and its
    // user is Wine's user.
    auto sid = platform::administratorSid();
    ASSERT_TRUE(sid.ok()) << sid.error().message();
    EXPECT_TRUE(sid.value().starts_with("S-1-5-21-")) << sid.value();
    if (underWine()) {
        EXPECT_EQ(sid.value(), wineUser);
    }
    const std::string name = platform::accountName(sid.value());
    const std::string user = userName();
    ASSERT_FALSE(user.empty());
    ASSERT_GT(name.size(), user.size()) << name;
    EXPECT_EQ(name.substr(name.size() - user.size() - 1), "\\" + user) << name;
}

TEST(Accounts, NamesOfSids) {
    // The names of an English system (Windows gives them in its own language).
    const struct {
        const char* name;
        const char* sid;
        const char* want;
    } cases[] = {
        {"LocalSystem", "S-1-5-18", "NT AUTHORITY\\SYSTEM"},
        {"the Administrators group", "S-1-5-32-544", "BUILTIN\\Administrators"},
        {"Authenticated Users", "S-1-5-11", "NT AUTHORITY\\Authenticated Users"},
        {"Everyone has no domain", "S-1-1-0", "Everyone"},
        {"an account that does not exist: its SID", "S-1-5-21-1-2-3-4242", "S-1-5-21-1-2-3-4242"},
        {"a text that is no SID: the text", "not a SID", "not a SID"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::accountName(c.sid), c.want) << c.name;
}

// A value of the test's key, read with a call of the test's own in the 64-bit view: its type and text.
std::pair<DWORD, std::string> machineValue(const std::string& key, const std::string& name) {
    wchar_t data[1024];
    DWORD size = sizeof(data);
    DWORD type = 0;
    const LSTATUS r = RegGetValueW(HKEY_LOCAL_MACHINE, wide(key).c_str(), wide(name).c_str(),
                                   RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY | RRF_NOEXPAND, &type, data, &size);
    if (r != ERROR_SUCCESS) return {0, "<error " + std::to_string(r) + ">"};
    return {type, narrow(std::wstring_view(data, size / sizeof(wchar_t) - 1))};
}

TEST(Registry, MachineStringsAreWrittenUnderTheirKey) {
    const std::string key = "Software\\Velmora-w32-test-" + std::to_string(GetCurrentProcessId()) + "\\Setup";
    const std::string top = key.substr(0, key.rfind('\\'));
    const ScopeExit removeKey([&] {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), KEY_WOW64_64KEY, 0);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide(top).c_str(), KEY_WOW64_64KEY, 0);
    });
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::pair<std::string, std::string>> want;  // read back after the write
    } cases[] = {
        {"a missing key is made with the values",
         {{"InstallDir", "C:\\Program Files\\Velmora\\"}, {"ServiceName", "com.quorvane.velmora"}},
         {{"InstallDir", "C:\\Program Files\\Velmora\\"}, {"ServiceName", "com.quorvane.velmora"}}},
        {"values are replaced, others stay; empty and non-ASCII texts",
         {{"ServiceName", "velmora-2"}, {"Display", "Velm\xc3\xb6ra \xe2\x82\xac"}, {"Empty", ""}},
         {{"InstallDir", "C:\\Program Files\\Velmora\\"},
          {"ServiceName", "velmora-2"},
          {"Display", "Velm\xc3\xb6ra \xe2\x82\xac"},
          {"Empty", ""}}},
        {"no values: the key stays as it is", {}, {{"ServiceName", "velmora-2"}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(failure(platform::writeMachineStrings(key, c.values)), "") << c.name;
        for (const auto& [name, text] : c.want) {
            const auto [type, read] = machineValue(key, name);
            EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << c.name << ": " << name;
            EXPECT_EQ(read, text) << c.name << ": " << name;
        }
    }
}

TEST(ScmSteps, AnEntryIsReadChangedAndReadBack) {
    const std::string program = "C:\\Program Files\\Velmora\\velmora-svc.exe";
    // Past the first buffer of the size-query loop: the entry is read in a second call.
    const std::string longExe = "C:\\velmora\\" + std::string(1200, 'v') + ".exe";
    const struct {
        const char* name;
        std::string exe, description;
        std::string wantLine;
    } cases[] = {
        {"with a description", "C:\\velmora\\velmora.exe", "Runs velmora.",
         "\"C:\\Program Files\\Velmora\\velmora-svc.exe\" --exe C:\\velmora\\velmora.exe --log-dir "
         "\"C:\\velmora logs\""},
        {"without one: read as empty", "C:\\velmora\\velmora.exe", "",
         "\"C:\\Program Files\\Velmora\\velmora-svc.exe\" --exe C:\\velmora\\velmora.exe --log-dir "
         "\"C:\\velmora logs\""},
        {"a command line longer than the first buffer", longExe, "Runs velmora.",
         "\"C:\\Program Files\\Velmora\\velmora-svc.exe\" --exe " + longExe +
             " --log-dir \"C:\\velmora logs\""},
    };
    const std::string name = "velmora-w32-steps-" + std::to_string(GetCurrentProcessId());
    for (const auto& c : cases) {
        ASSERT_EQ(failure(velmora::installProgram(program, name, c.exe, "C:\\velmora logs",
                                                  "Velmora (steps test)", c.description)),
                  "")
            << c.name;
        const ScopeExit removeEntry([&] { EXPECT_EQ(failure(velmora::remove(name)), "") << c.name; });
        auto scm = platform::openSCManager(platform::scManagerConnect);
        ASSERT_TRUE(scm.ok()) << scm.error().message();
        // The package's narrower rights.
        auto service = platform::openService(
            scm.value(), name,
            platform::serviceQueryConfig | platform::serviceChangeConfig | platform::serviceQueryStatus);
        ASSERT_TRUE(service.ok()) << service.error().message();

        auto config = platform::queryServiceConfig(service.value());
        ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().message();
        EXPECT_EQ(config->binaryPath, c.wantLine) << c.name;
        EXPECT_EQ(config->displayName, "Velmora (steps test)") << c.name;
        EXPECT_EQ(config->description, c.description) << c.name;
        EXPECT_EQ(config->startType, 2u) << c.name << ": automatic";

        const std::string changedLine =
            "\"C:\\Velmora 2\\velmora-svc.exe\" --exe C:\\v2.exe --log-dir C:\\l2";
        ASSERT_EQ(failure(platform::changeServiceBinaryPath(service.value(), changedLine)), "") << c.name;
        config = platform::queryServiceConfig(service.value());
        ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().message();
        EXPECT_EQ(config->binaryPath, changedLine) << c.name;
        EXPECT_EQ(config->displayName, "Velmora (steps test)") << c.name << ": the display name stays";
        EXPECT_EQ(config->description, c.description) << c.name;
        EXPECT_EQ(config->startType, 2u) << c.name << ": the start type stays";

        ASSERT_EQ(failure(platform::changeServiceDisplayName(service.value(), "Velmora renamed")), "")
            << c.name;
        config = platform::queryServiceConfig(service.value());
        ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().message();
        EXPECT_EQ(config->binaryPath, changedLine) << c.name << ": the command line stays";
        EXPECT_EQ(config->displayName, "Velmora renamed") << c.name;
        EXPECT_EQ(config->description, c.description) << c.name;
        EXPECT_EQ(config->startType, 2u) << c.name;

        // Never started: stopped, no process, and the system's code for a service never started.
        auto status = platform::queryServiceStatus(service.value());
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
        EXPECT_EQ(toUnderlying(status->state), static_cast<std::uint32_t>(SERVICE_STOPPED)) << c.name;
        EXPECT_EQ(status->processId, 0u) << c.name;
        EXPECT_EQ(status->win32ExitCode, static_cast<std::uint32_t>(ERROR_SERVICE_NEVER_STARTED)) << c.name;
        EXPECT_EQ(status->serviceSpecificExitCode, 0u) << c.name;
        auto state = platform::queryServiceState(service.value());
        ASSERT_TRUE(state.ok()) << c.name;
        EXPECT_EQ(toUnderlying(state.value()), static_cast<std::uint32_t>(SERVICE_STOPPED)) << c.name;
    }
}

TEST(ScmSteps, CallsOnAClosedHandleGiveTheSystemsCode) {
    const platform::ScHandle none;
    EXPECT_EQ(codeOf(platform::queryServiceConfig(none)), std::optional<std::uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(codeOf(platform::queryServiceStatus(none)), std::optional<std::uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(codeOf(platform::changeServiceBinaryPath(none, "x")),
              std::optional<std::uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(codeOf(platform::changeServiceDisplayName(none, "x")),
              std::optional<std::uint32_t>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace velmora::wintest
