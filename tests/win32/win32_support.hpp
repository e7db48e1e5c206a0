// Helpers of the Win32 backend tests: the tests' child program, scratch folders,
// whole-file reads and scoped environment variables.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// The tests' child program, built beside the test executable.
inline std::string childPath() {
    return platform::joinPath(platform::dirOf(selfPath()), "velmora-w32-child.exe");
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
            if (CreateDirectoryW(wide(path_).c_str(), nullptr)) break;
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                ADD_FAILURE() << "cannot create a scratch folder under " << root;
                break;
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { removeTree(path_); }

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
class DispatcherTestLock {
public:
    DispatcherTestLock() : mutex_(CreateMutexW(nullptr, FALSE, L"velmora-w32-dispatcher-tests")) {
        const DWORD r = mutex_ ? WaitForSingleObject(mutex_.get(), INFINITE) : WAIT_FAILED;
        held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    }
    DispatcherTestLock(const DispatcherTestLock&) = delete;
    DispatcherTestLock& operator=(const DispatcherTestLock&) = delete;
    ~DispatcherTestLock() {
        if (held_) ReleaseMutex(mutex_.get());
    }

private:
    platform::win32::ScopedHandle mutex_;
    bool held_ = false;
};

// Waits for a process or an event, with a limit so that a broken backend fails instead of hanging.
inline bool signalledWithin(HANDLE h, DWORD ms) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }

}  // namespace velmora::wintest
