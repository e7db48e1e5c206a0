// The custom actions of the Windows Installer package, a DLL that the installer loads. Each
// entry point reads the package's properties, lets package_windows decide, and carries the
// decision out with velmora-svc's own install and remove and the service's own quoting. Every
// refusal and every failure goes into the installer's log in the product's own words.
// The backend's window onto <windows.h> comes first: the installer's headers need it.
#include "platform/win32/backend.hpp"
// clang-format off
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "commands_windows.hpp"
#include "package_windows.hpp"
#include "platform/ascii.hpp"
#include "platform/cmdline.hpp"
#include "platform/format.hpp"
#include "platform/winpath.hpp"

namespace {

using namespace velmora;
using namespace velmora::package;
using platform::win32::narrow;
using platform::win32::ScopedHandle;
using platform::win32::ScopedScHandle;
using platform::win32::wide;

struct MsiHandleTraits {
    using Type = MSIHANDLE;
    static Type invalid() noexcept { return 0; }
    static bool isValid(Type h) noexcept { return h != 0; }
    static void close(Type h) noexcept { MsiCloseHandle(h); }
};
using Record = UniqueObject<MsiHandleTraits>;

std::string property(MSIHANDLE install, const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        auto size = static_cast<DWORD>(value.size());
        const UINT r = MsiGetPropertyW(install, name, value.data(), &size);
        if (r == ERROR_MORE_DATA) {
            value.resize(size + 1);
            continue;
        }
        if (r != ERROR_SUCCESS) return {};
        value.resize(size);
        return narrow(value);
    }
}

void setProperty(MSIHANDLE install, const wchar_t* name, const std::string& value) {
    MsiSetPropertyW(install, name, wide(value).c_str());
}

// One line of the installer's log ("velmora-svc: " and the text); an error also shows in the
// installer's dialog when it has one.
void say(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
    Record record(MsiCreateRecord(1));
    MsiRecordSetStringW(record.get(), 0, L"[1]");
    MsiRecordSetStringW(record.get(), 1, wide("velmora-svc: " + text).c_str());
    MsiProcessMessage(install, kind, record.get());
}

UINT refuse(MSIHANDLE install, const std::string& text) {
    say(install, INSTALLMESSAGE_ERROR, text);
    return ERROR_INSTALL_FAILURE;
}

Result<ScopedScHandle> openService(const std::string& name, DWORD access) {
    ScopedScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return errorf("connect to SCM: %w", platform::win32::lastError());
    ScopedScHandle service(OpenServiceW(scm.get(), wide(name).c_str(), access));
    if (!service) return errorf("open service %q: %w", name, platform::win32::lastError());
    return service;  // a service handle stays valid after the SCM handle is closed
}

Result<Entry> entryOf(const std::string& name) {
    auto service = openService(name, SERVICE_QUERY_CONFIG);
    if (!service) {
        const Error* os = service.error().cause();
        if (os && os->osCode() == ERROR_SERVICE_DOES_NOT_EXIST) return Entry{};
        return service.error();
    }
    Entry entry;
    entry.exists = true;
    DWORD needed = 0;
    QueryServiceConfigW(service->get(), nullptr, 0, &needed);
    std::vector<unsigned char> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service->get(), config, static_cast<DWORD>(buffer.size()), &needed))
        return platform::win32::lastErrorOf("QueryServiceConfigW");
    if (config->lpBinaryPathName) entry.binaryPath = narrow(config->lpBinaryPathName);
    if (config->lpDisplayName) entry.display = narrow(config->lpDisplayName);
    needed = 0;
    QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<unsigned char> described(std::max<DWORD>(needed, sizeof(SERVICE_DESCRIPTIONW)));
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data());
    if (!QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, described.data(),
                              static_cast<DWORD>(described.size()), &needed))
        return platform::win32::lastErrorOf("QueryServiceConfig2W");
    if (description->lpDescription) entry.desc = narrow(description->lpDescription);
    return entry;
}

PathKind kindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(platform::win32::filePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::file;
}

// The entry's command line, and nothing else of it, becomes `binaryPath`.
Err setBinaryPath(const std::string& name, const std::string& binaryPath) {
    auto service = openService(name, SERVICE_CHANGE_CONFIG);
    if (!service) return service.error();
    if (!ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              wide(binaryPath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return errorf("change service \"%s\": %w", name, platform::win32::lastError());
    return std::nullopt;
}

// Makes `dir` and every missing folder above it, each with the package's security descriptor.
Err makeFolders(const std::string& dir) {
    std::vector<std::string> missing;
    for (std::string at = cleanWindowsPath(dir); kindOf(at) == PathKind::missing;) {
        missing.push_back(at);
        std::string up = windowsDirOf(at);
        if (up == at || up == ".") break;
        at = std::move(up);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(logDirSecurity).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return platform::win32::lastErrorOf("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    const ScopeExit freeDescriptor([&] { LocalFree(descriptor); });
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    std::reverse(missing.begin(), missing.end());  // the outermost first
    for (const auto& folder : missing) {
        if (!CreateDirectoryW(platform::win32::filePath(folder).c_str(), &attributes) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return errorf(R"(make folder "%s": %w)", folder, platform::win32::lastError());
    }
    return std::nullopt;
}

// The size of a file, 0 when it cannot be read.
std::uint64_t sizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(platform::win32::filePath(path).c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// What velmora-svc.log gained from byte `from` on, at most its last 4 KiB, one text a line.
std::vector<std::string> linesSince(const std::string& path, std::uint64_t from) {
    ScopedHandle file(CreateFileW(platform::win32::filePath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    const std::uint64_t size = sizeOf(path);
    if (size <= from) return {};
    from = std::max(from, size > 4096 ? size - 4096 : 0);
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(from);
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return {};
    std::string text(static_cast<std::size_t>(size - from), '\0');
    DWORD got = 0;
    if (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) return {};
    text.resize(got);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Calls `fn` with the id, the parent's id and an open handle (`access` and the right to read its
// image) of every running process started from `program`, until `fn` returns true.
template <class Fn>
void forEachProcessOf(const std::string& program, DWORD access, Fn fn) {
    ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    const std::string want = cleanWindowsPath(program);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == 0) continue;
        ScopedHandle process(
            OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) continue;
        std::wstring image(32768, L'\0');
        auto size = static_cast<DWORD>(image.size());
        DWORD code = 0;
        if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
        image.resize(size);
        if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) continue;
        if (!equalsIgnoreCase(std::string_view(cleanWindowsPath(narrow(image))), std::string_view(want)))
            continue;
        if (fn(entry.th32ProcessID, entry.th32ParentProcessID, process.get())) return;
    }
}

// A running child of process `parent` started from `exe`, or 0.
DWORD childStartedFrom(DWORD parent, const std::string& exe) {
    DWORD found = 0;
    forEachProcessOf(exe, 0, [&](DWORD pid, DWORD itsParent, HANDLE) {
        if (itsParent == parent) found = pid;
        return found != 0;
    });
    return found;
}

std::vector<std::string> actionData(MSIHANDLE install) {
    return unpackFields(property(install, L"CustomActionData"));
}

// The entry points: no exception leaves the library.
template <class Fn>
UINT guarded(MSIHANDLE install, Fn fn) noexcept {
    try {
        return fn();
    } catch (...) {
        say(install, INSTALLMESSAGE_ERROR, "out of memory");
        return ERROR_INSTALL_FAILURE;
    }
}

UINT checkInstall(MSIHANDLE install) {
    // The installed product's folder, for every change to it (the uninstall included): the
    // entry names the program there, and its files are removed from there.
    const std::string installedDir = property(install, L"REMEMBERED_INSTALLDIR");
    if (!installedDir.empty()) {
        const UINT r = MsiSetTargetPathW(install, L"INSTALLDIR", wide(installedDir).c_str());
        if (r != ERROR_SUCCESS)
            return refuse(install, format("cannot keep the program folder \"%s\": %v", installedDir,
                                          platform::osError(r)));
    }
    if (!installedDir.empty())
        setProperty(install, L"WaitForProgram", packFields({joinWindowsPath(installedDir, programFileName)}));
    if (equalsIgnoreCase(std::string_view(property(install, L"REMOVE")), std::string_view("ALL"))) {
        // An uninstall removes the entry; the removal of an older version by an upgrade keeps it.
        const std::string name = property(install, L"REMEMBERED_SERVICENAME");
        setProperty(install, L"SERVICENAME", name);  // the service that is stopped first
        if (!name.empty() && property(install, L"UPGRADINGPRODUCTCODE").empty())
            setProperty(install, L"RemoveEntry", packFields({name}));
        return ERROR_SUCCESS;
    }
    Facts facts;
    facts.given = {property(install, L"SERVICENAME"), property(install, L"EXE"),
                   property(install, L"LOGDIR"),      property(install, L"DISPLAYNAME"),
                   property(install, L"DESCRIPTION"), property(install, L"GIVEN_INSTALLDIR")};
    facts.remembered = {
        property(install, L"REMEMBERED_SERVICENAME"), property(install, L"REMEMBERED_EXE"),
        property(install, L"REMEMBERED_LOGDIR"),      property(install, L"REMEMBERED_DISPLAYNAME"),
        property(install, L"REMEMBERED_DESCRIPTION"), property(install, L"REMEMBERED_INSTALLDIR")};
    facts.newerInstalled = !property(install, L"WIX_DOWNGRADE_DETECTED").empty();
    facts.commonAppData = property(install, L"CommonAppDataFolder");
    facts.entryOf = entryOf;
    facts.kindOf = kindOf;
    Result<Plan> planned = planInstall(facts);
    if (!planned) return refuse(install, planned.error().message());
    const Plan& plan = planned.value();
    const Values& v = plan.values;

    const std::string program = joinWindowsPath(property(install, L"INSTALLDIR"), programFileName);
    // The values the product remembers for its upgrade, repair and uninstall.
    setProperty(install, L"SERVICENAME", v.name);
    setProperty(install, L"EXE", v.exe);
    setProperty(install, L"LOGDIR", v.logDir);
    setProperty(install, L"DISPLAYNAME", v.display);
    setProperty(install, L"DESCRIPTION", v.desc);
    if (plan.makeLogDir) setProperty(install, L"MakeLogDir", packFields({v.logDir}));
    setProperty(install, L"UndoEntry", packFields({v.name, plan.oldBinaryPath}));
    setProperty(install, L"WriteEntry", packFields({v.name, program, v.exe, v.logDir, v.display, v.desc}));
    setProperty(install, L"StartAndVerify", packFields({v.name, v.exe, v.logDir}));
    const char* step = plan.step == EntryStep::create     ? "writes a new entry"
                       : plan.step == EntryStep::takeOver ? "takes over the entry made by hand"
                                                          : "keeps the installed entry";
    say(install, INSTALLMESSAGE_INFO,
        format(R"(the service "%s" %s: program "%s", EXE "%s", LOGDIR "%s"%s)", v.name, step, program, v.exe,
               v.logDir, plan.makeLogDir ? " (made by this installation)" : ""));
    return ERROR_SUCCESS;
}

UINT makeLogDir(MSIHANDLE install) {
    const auto fields = actionData(install);
    if (fields.size() != 1) return refuse(install, "MakeLogDir: malformed action data");
    if (Err err = makeFolders(fields[0])) return refuse(install, err->message());
    say(install, INSTALLMESSAGE_INFO,
        format("made the log folder \"%s\": only SYSTEM and Administrators have access to it", fields[0]));
    return ERROR_SUCCESS;
}

UINT writeEntry(MSIHANDLE install) {
    const auto f = actionData(install);
    if (f.size() != 6) return refuse(install, "WriteEntry: malformed action data");
    const std::string &name = f[0], &program = f[1], &exe = f[2], &logDir = f[3];
    Result<Entry> entry = entryOf(name);
    if (!entry) return refuse(install, format("read service \"%s\": %v", name, entry.error()));
    if (entry->exists) {
        const std::string line = serviceCommandLine(program, exe, logDir);
        if (Err err = setBinaryPath(name, line)) return refuse(install, err->message());
        say(install, INSTALLMESSAGE_INFO, format("the service \"%s\" runs %s", name, line));
        return ERROR_SUCCESS;
    }
    if (Err err = installProgram(program, name, exe, logDir, f[4], f[5]))
        return refuse(install, err->message());
    say(install, INSTALLMESSAGE_INFO, format("installed the service \"%s\"", name));
    return ERROR_SUCCESS;
}

// Rollback of writeEntry: a new entry is deleted, one that was there runs its old program again.
UINT undoEntry(MSIHANDLE install) {
    const auto f = actionData(install);
    if (f.size() != 2) return refuse(install, "UndoEntry: malformed action data");
    Result<Entry> entry = entryOf(f[0]);
    if (!entry || !entry->exists) return ERROR_SUCCESS;
    Err err = f[1].empty() ? velmora::remove(f[0]) : setBinaryPath(f[0], f[1]);
    if (err)
        say(install, INSTALLMESSAGE_INFO, format("undo the service \"%s\": %v", f[0], *err));
    else
        say(install, INSTALLMESSAGE_INFO, format("undid the service \"%s\"", f[0]));
    return ERROR_SUCCESS;  // a rollback goes on whatever fails
}

UINT startAndVerify(MSIHANDLE install) {
    const auto f = actionData(install);
    if (f.size() != 3) return refuse(install, "StartAndVerify: malformed action data");
    const std::string &name = f[0], &exe = f[1], &logDir = f[2];
    auto service = openService(name, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) return refuse(install, service.error().message());
    const std::string log = joinWindowsPath(logDir, "velmora-svc.log");
    const std::uint64_t logBefore = sizeOf(log);
    if (!StartServiceW(service->get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return refuse(install, format("start service: %v", platform::win32::lastError()));
    auto failed = [&](const std::string& why) {
        say(install, INSTALLMESSAGE_ERROR, why);
        const auto lines = linesSince(log, logBefore);
        if (lines.empty()) say(install, INSTALLMESSAGE_INFO, format("%s has no new line", log));
        for (const auto& line : lines) say(install, INSTALLMESSAGE_INFO, format("%s: %s", log, line));
        return static_cast<UINT>(ERROR_INSTALL_FAILURE);
    };
    // The service reports running before it starts velmora: the install has succeeded once a
    // process started from EXE runs as the service's child. A service that stops instead
    // (velmora cannot be started, or gave up) fails it.
    const platform::MonoTime deadline = platform::now().mono + stateWaitTimeout;
    for (;;) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                  sizeof(status), &needed))
            return failed(format("query service: %v", platform::win32::lastError()));
        if (status.dwCurrentState == SERVICE_STOPPED)
            return failed(format("the service \"%s\" stopped (exit code %d): velmora does not run", name,
                                 status.dwWin32ExitCode));
        if (status.dwCurrentState == SERVICE_RUNNING) {
            if (const DWORD pid = childStartedFrom(status.dwProcessId, exe)) {
                say(install, INSTALLMESSAGE_INFO,
                    format(R"(velmora runs: pid %d, started from "%s" by the service "%s" (pid %d))", pid,
                           exe, name, status.dwProcessId));
                return ERROR_SUCCESS;
            }
        }
        if (platform::now().mono >= deadline)
            return failed(format("velmora did not start within %ds", stateWaitTimeout.count()));
        platform::sleepFor(statePollInterval);
    }
}

// The service reports stopped a moment before its process has ended, and the installer cannot
// replace or remove a program file that still runs: this waits for every process of the
// installed program to end, at most stateWaitTimeout in all, on the processes themselves.
UINT waitForProgram(MSIHANDLE install) {
    const auto f = actionData(install);
    if (f.size() != 1) return refuse(install, "WaitForProgram: malformed action data");
    const platform::MonoTime deadline = platform::now().mono + stateWaitTimeout;
    forEachProcessOf(f[0], SYNCHRONIZE, [&](DWORD pid, DWORD, HANDLE process) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::now().mono);
        const DWORD ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0)
            say(install, INSTALLMESSAGE_INFO, format("\"%s\" (pid %d) still runs", f[0], pid));
        return false;
    });
    return ERROR_SUCCESS;  // the installer's own handling of a file in use takes it from here
}

UINT removeEntry(MSIHANDLE install) {
    const auto f = actionData(install);
    if (f.size() != 1) return refuse(install, "RemoveEntry: malformed action data");
    Result<Entry> entry = entryOf(f[0]);
    if (entry && !entry->exists) {
        say(install, INSTALLMESSAGE_INFO, format("the service \"%s\" is gone already", f[0]));
        return ERROR_SUCCESS;
    }
    if (Err err = velmora::remove(f[0]))
        return refuse(install, format("remove service \"%s\": %v", f[0], *err));
    say(install, INSTALLMESSAGE_INFO, format("removed the service \"%s\"", f[0]));
    return ERROR_SUCCESS;
}

}  // namespace

// The exported names are those of the package's CustomAction table, hence their case.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
__declspec(dllexport) UINT __stdcall CheckInstall(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall MakeLogDir(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall WriteEntry(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall UndoEntry(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall StartAndVerify(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall RemoveEntry(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall WaitForProgram(MSIHANDLE install);

__declspec(dllexport) UINT __stdcall CheckInstall(MSIHANDLE install) {
    return guarded(install, [&] { return checkInstall(install); });
}
__declspec(dllexport) UINT __stdcall MakeLogDir(MSIHANDLE install) {
    return guarded(install, [&] { return makeLogDir(install); });
}
__declspec(dllexport) UINT __stdcall WriteEntry(MSIHANDLE install) {
    return guarded(install, [&] { return writeEntry(install); });
}
__declspec(dllexport) UINT __stdcall UndoEntry(MSIHANDLE install) {
    return guarded(install, [&] { return undoEntry(install); });
}
__declspec(dllexport) UINT __stdcall StartAndVerify(MSIHANDLE install) {
    return guarded(install, [&] { return startAndVerify(install); });
}
__declspec(dllexport) UINT __stdcall RemoveEntry(MSIHANDLE install) {
    return guarded(install, [&] { return removeEntry(install); });
}
__declspec(dllexport) UINT __stdcall WaitForProgram(MSIHANDLE install) {
    return guarded(install, [&] { return waitForProgram(install); });
}
}
// NOLINTEND(readability-identifier-naming)
