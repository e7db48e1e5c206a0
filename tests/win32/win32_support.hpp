// Helpers of the Win32 backend tests: the tests' child program, scratch folders,
// whole-file reads, programs started with the handles given, scoped environment variables, the
// system's texts per host, processes ended on every way out, one run of the child and bounded
// waits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win32/backend.hpp"

namespace velmora::wintest {

using platform::win32::narrow;
using platform::win32::wide;

// The variables through which a test tells its re-launched executable what to do.
inline constexpr const char* childActionVar = "VELMORA_WIN32_TEST_CHILD";
inline constexpr const char* childArgVar = "VELMORA_WIN32_TEST_ARG";
// The flag that turns the test executable into a service run by the SCM.
inline constexpr const char* serviceFlag = "--velmora-w32-service";
// What the "write" action puts on its standard output and standard error.
inline constexpr std::string_view childStdout{"out:line1\nline2\r\n\x01\xff\0end", 23};
inline constexpr std::string_view childStderr{"err:\xc3\xa9\r\n"};

inline std::string selfPath() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return narrow(std::wstring_view(buffer, n));
}

// True under Wine, whose ntdll exports wine_get_version (Windows' never does): the same test as
// the service-start test's.
inline bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The system's message for `code` in the wording of the host the tests run on, written out by
// hand in common/system_text.inc; a code missing there fails the test that asked.
inline std::string systemText(std::uint32_t code) {
    struct Row {
        std::uint32_t code;
        const char* wine;
        const char* windows;
    };
    static const Row rows[] = {
#define VELMORA_SYSTEM_TEXT(code, wine, windows) {code, wine, windows},
#include "common/system_text.inc"
#undef VELMORA_SYSTEM_TEXT
    };
    for (const Row& row : rows)
        if (row.code == code) return underWine() ? row.wine : row.windows;
    ADD_FAILURE() << "no expected text for code " << code << " in common/system_text.inc";
    return "<no expected text>";
}

// The tests' child program, built beside the test executable.
inline std::string childPath() {
    return platform::joinPath(platform::dirOf(selfPath()), "velmora-w32-child.exe");
}

// Starts `program` with `arguments` after its quoted path, exactly as given, inheriting handles:
// `output` and `error` become its standard output and error (a null one stays null). `flags`
// and `environment` go to CreateProcessW as they are. False when it cannot start.
inline bool startProgram(const std::string& program, const std::wstring& arguments, HANDLE output,
                         HANDLE error, PROCESS_INFORMATION& pi, DWORD flags = 0,
                         void* environment = nullptr) {
    const std::wstring app = wide(program);
    std::wstring line = L"\"" + app + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = output;
    si.hStdError = error;
    return CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment, nullptr, &si,
                          &pi) != 0;
}

// Sets a variable of this process for the length of a scope, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value) : name_(wide(name)) {
        wchar_t old[32768];
        DWORD n = GetEnvironmentVariableW(name_.c_str(), old, 32768);
        had_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        if (had_) old_.assign(old, n);
        SetEnvironmentVariableW(name_.c_str(), wide(value).c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

private:
    std::wstring name_;
    std::wstring old_;
    bool had_ = false;
};

// A fresh folder under the temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        wchar_t base[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, base);
        std::string root = narrow(std::wstring_view(base, n));
        for (;;) {
            path_ = platform::joinPath(root, "velmora-w32-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                 std::to_string(++counter));
            if (CreateDirectoryW(wide(path_).c_str(), nullptr)) {
                made_ = true;
                break;
            }
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                ADD_FAILURE() << "cannot create a scratch folder under " << root;
                break;
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // A process ended a moment ago may still hold a file here for a little while: the removal
    // is tried again for up to 5 s, and a folder still there then fails the test by its name.
    ~TempDir() {
        if (!made_) return;
        const ULONGLONG until = GetTickCount64() + 5000;
        for (;;) {
            removeTree(path_);
            if (GetFileAttributesW(wide(path_).c_str()) == INVALID_FILE_ATTRIBUTES) return;
            if (GetTickCount64() >= until) break;
            Sleep(50);
        }
        ADD_FAILURE() << "tried 5 s in vain to remove the scratch folder " << path_;
    }

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return platform::joinPath(path_, name); }

private:
    static void removeTree(const std::string& dir) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW(wide(dir + "\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                std::string child = dir + "\\" + narrow(name);
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(child);
                else
                    DeleteFileW(wide(child).c_str());
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        RemoveDirectoryW(wide(dir).c_str());
    }

    std::string path_;
    bool made_ = false;
};

inline bool exists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::string readFile(const std::string& path) {
    platform::win32::ScopedHandle h(CreateFileW(wide(path).c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string out;
    if (!h) {
        ADD_FAILURE() << "cannot read " << path;
        return out;
    }
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
    platform::win32::ScopedHandle h(CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << "cannot write " << path;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
}

// Held by the tests that start service dispatchers: under Wine a console process may connect
// to the control pipe of a service that another test process is starting at that moment.
// A holder's own waits end within about a minute; after 90 s the lock is not taken, the test
// fails naming it, and held() is false.
class DispatcherTestLock {
public:
    static constexpr DWORD boundMs = 90000;
    DispatcherTestLock() : mutex_(CreateMutexW(nullptr, FALSE, L"velmora-w32-dispatcher-tests")) {
        const DWORD r = mutex_ ? WaitForSingleObject(mutex_.get(), boundMs) : WAIT_FAILED;
        held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        if (r == WAIT_TIMEOUT)
            ADD_FAILURE()
                << "waited " << boundMs / 1000
                << " s in vain for the dispatcher tests' lock (mutex velmora-w32-dispatcher-tests), "
                   "which another test process holds";
        else if (!held_)
            ADD_FAILURE() << "cannot take the dispatcher tests' lock: " << GetLastError();
    }
    DispatcherTestLock(const DispatcherTestLock&) = delete;
    DispatcherTestLock& operator=(const DispatcherTestLock&) = delete;
    ~DispatcherTestLock() {
        if (held_) ReleaseMutex(mutex_.get());
    }
    bool held() const { return held_; }

private:
    platform::win32::ScopedHandle mutex_;
    bool held_ = false;
};

// Waits for a process or an event, with a limit so that a broken backend fails instead of hanging.
inline bool signalledWithin(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

// A process that must not outlive the scope that started it: on every way out, unless it has
// ended by itself, it is terminated and waited for (up to 5 s). Owns its handle.
class ProcessGuard {
public:
    ProcessGuard() = default;
    explicit ProcessGuard(HANDLE process) : process_(process) {}
    explicit ProcessGuard(std::uint32_t pid)
        : process_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {}
    ProcessGuard(ProcessGuard&&) = default;
    ProcessGuard& operator=(ProcessGuard&&) = default;
    ~ProcessGuard() { end(); }

    HANDLE get() const { return process_.get(); }
    explicit operator bool() const { return static_cast<bool>(process_); }
    void end() {
        if (process_ && !signalledWithin(process_.get(), 0)) {
            TerminateProcess(process_.get(), 1);
            signalledWithin(process_.get(), 5000);
        }
    }

private:
    platform::win32::ScopedHandle process_;
};

// Ends a process through a handle of the test's own, for when the backend's kill cannot.
inline void terminateByPid(std::uint32_t pid) { ProcessGuard(pid).end(); }

// Runs `wait` (a wait for `child`) on a thread of its own and gives it 10 s. A wait that has
// not returned by then fails the test, naming what it waited for, and the child is ended (by
// the backend's kill, else through the test's own handle) so that the wait returns. One that
// still has not returned 2 s after that never will, and a join would block for as long: the
// failure is reported and this process ends at once with exit code 1 (its child already ended,
// a job it holds closed with it; its scratch folders stay in the temporary directory).
template <class Wait>
void boundedWait(platform::Child& child, const std::string& what, Wait wait) {
    platform::win32::ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread waiter([&] {
        wait();
        SetEvent(done.get());
    });
    if (!signalledWithin(done.get(), 10000)) {
        ADD_FAILURE() << "waited 10 s in vain for " << what;
        (void)platform::killChild(child);
        if (!signalledWithin(done.get(), 2000)) terminateByPid(child.pid);
        if (!signalledWithin(done.get(), 2000)) {
            ADD_FAILURE() << "the wait for " << what
                          << " did not return once the child had ended: the test process ends here";
            std::fflush(stdout);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 1);
        }
    }
    waiter.join();
}

// One launch of this executable doing `action`, with its output going to two files of a scratch folder.
struct ChildRun {
    TempDir dir;
    platform::File out;
    platform::File err;

    // `existing`: content that stdout.log holds before the run.
    explicit ChildRun(std::string_view existing = "") {
        if (!existing.empty()) writeFile(dir.file("stdout.log"), existing);
        auto o = platform::openAppend(dir.file("stdout.log"));
        auto e = platform::openAppend(dir.file("stderr.log"));
        EXPECT_TRUE(o.ok() && e.ok());
        if (o) out = std::move(o.value());
        if (e) err = std::move(e.value());
    }

    platform::Command command(const std::string& workDir = "") const {
        platform::Command cmd;
        cmd.path = childPath();
        cmd.dir = workDir.empty() ? platform::dirOf(cmd.path) : workDir;
        cmd.out = &out;
        cmd.err = &err;
        cmd.creationFlags = platform::createNewProcessGroup;
        return cmd;
    }

    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    // A child that the test left running (its kill failed, or an assertion ended the test
    // early) is ended by its guard, before the scratch folder goes, so that no process
    // outlives the test and none holds a file of the folder.
    ~ChildRun() = default;

    // Ends `child` with this run, whoever launched it. The test's own handle also keeps the
    // pid from being reused.
    void track(const platform::Child& child) { started_.emplace_back(child.pid); }

    Result<platform::Child> start(const std::string& action, const std::string& arg = "",
                                  const std::string& workDir = "") {
        ScopedEnv a(childActionVar, action);
        ScopedEnv b(childArgVar, arg);
        Result<platform::Child> child = platform::launch(command(workDir));
        if (child) track(child.value());
        return child;
    }

    // The wait result of `child`, within the bound of boundedWait; `what` names the end waited for.
    static Err waitFor(platform::Child& child, const std::string& what) {
        Err result;
        boundedWait(child, what, [&] { result = platform::waitChild(child); });
        return result;
    }

    // Starts, waits and gives the wait result.
    Err run(const std::string& action, const std::string& arg = "", const std::string& workDir = "") {
        auto child = start(action, arg, workDir);
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return child.error();
        }
        EXPECT_NE(child->pid, 0u);
        return waitFor(child.value(), "the end of the child doing \"" + action + "\"");
    }

    std::string stdoutText() const { return readFile(dir.file("stdout.log")); }
    std::string stderrText() const { return readFile(dir.file("stderr.log")); }

private:
    std::vector<ProcessGuard> started_;  // last member: ended first
};

}  // namespace velmora::wintest
