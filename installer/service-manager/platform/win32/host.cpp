// The service host over the SCM: the service-start test (is the parent services.exe?), the
// dispatcher, the service's main function and its control handler.
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/backend.hpp"

namespace velmora::platform {

namespace {

using win32calls::ScmStatus;
static_assert(sizeof(ScmStatus) == sizeof(SERVICE_STATUS));
static_assert(offsetof(ScmStatus, serviceType) == offsetof(SERVICE_STATUS, dwServiceType));
static_assert(offsetof(ScmStatus, currentState) == offsetof(SERVICE_STATUS, dwCurrentState));
static_assert(offsetof(ScmStatus, controlsAccepted) == offsetof(SERVICE_STATUS, dwControlsAccepted));
static_assert(offsetof(ScmStatus, win32ExitCode) == offsetof(SERVICE_STATUS, dwWin32ExitCode));
static_assert(offsetof(ScmStatus, serviceSpecificExitCode) ==
              offsetof(SERVICE_STATUS, dwServiceSpecificExitCode));
static_assert(offsetof(ScmStatus, checkPoint) == offsetof(SERVICE_STATUS, dwCheckPoint));
static_assert(offsetof(ScmStatus, waitHint) == offsetof(SERVICE_STATUS, dwWaitHint));
static_assert(win32calls::serviceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(toUnderlying(ServiceState::stopped) == SERVICE_STOPPED);
static_assert(toUnderlying(ServiceState::startPending) == SERVICE_START_PENDING);
static_assert(toUnderlying(ServiceState::stopPending) == SERVICE_STOP_PENDING);
static_assert(toUnderlying(ServiceState::running) == SERVICE_RUNNING);
static_assert(toUnderlying(ServiceControl::stop) == SERVICE_CONTROL_STOP);
static_assert(toUnderlying(ServiceControl::interrogate) == SERVICE_CONTROL_INTERROGATE);
static_assert(toUnderlying(ServiceControl::shutdown) == SERVICE_CONTROL_SHUTDOWN);
static_assert(toUnderlying(ServiceAccept::stop) == SERVICE_ACCEPT_STOP);
static_assert(toUnderlying(ServiceAccept::shutdown) == SERVICE_ACCEPT_SHUTDOWN);
static_assert(errorServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

// What the dispatcher's thread, the service's main function and the control handler share.
// It lives in RunDispatcher's frame, which outlasts both callbacks.
struct HostContext {
    explicit HostContext(ServiceHandler& h)
        : handler(h), core([this](const ServiceStatus& s) { report(s); }) {}

    void report(const ServiceStatus& s) {
        auto st = std::bit_cast<SERVICE_STATUS>(win32calls::scmStatusOf(s));
        SetServiceStatus(statusHandle, &st);
    }

    ServiceHandler& handler;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    Err registerError;
    HostCore core;
    // Guarded by hostMutex.
    bool entered = false;
    bool finished = false;
};

// ServiceMain gets no context argument, so the one dispatcher of the process is found here.
std::mutex hostMutex;
std::condition_variable hostChanged;
HostContext* activeHost = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) noexcept {
    auto* host = static_cast<HostContext*>(context);
    // Returns at once once Execute has returned, so the dispatcher is never held up by a late stop.
    host->core.deliver(static_cast<ServiceControl>(control), eventType,
                       reinterpret_cast<std::uintptr_t>(eventData),
                       reinterpret_cast<std::uintptr_t>(context));
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) noexcept {
    HostContext* host;
    {
        std::lock_guard lock(hostMutex);
        host = activeHost;
        if (!host) return;
        host->entered = true;
    }
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i] ? argv[i] : L""));

    host->statusHandle =
        RegisterServiceCtrlHandlerExW(argv && argc > 0 ? argv[0] : L"", controlHandler, host);
    if (host->statusHandle) {
        host->core.run(host->handler, args);
    } else {
        host->registerError = wrap("RegisterServiceCtrlHandlerEx", win32::lastError());
    }
    {
        std::lock_guard lock(hostMutex);
        host->finished = true;
    }
    hostChanged.notify_all();
}

}  // namespace

Err RunDispatcher(const std::string& serviceName, ServiceHandler& handler) {
    HostContext host(handler);
    {
        std::lock_guard lock(hostMutex);
        if (activeHost) return Error::make("RunDispatcher: a dispatcher is already running");
        activeHost = &host;
    }
    std::wstring name = win32::wide(serviceName);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
    const BOOL connected = StartServiceCtrlDispatcherW(table);
    const DWORD code = connected ? 0 : GetLastError();

    {
        std::unique_lock lock(hostMutex);
        // Wine's dispatcher returns at the first stopped report while the service's main
        // function still runs; its last report only counts if we wait for it here.
        hostChanged.wait(lock, [&] { return !host.entered || host.finished; });
        activeHost = nullptr;
    }
    if (!connected) return osError(code);
    if (host.registerError) return host.registerError;
    return std::nullopt;
}

}  // namespace velmora::platform

namespace velmora::platform {

namespace {

using NtStatus = LONG;
static_assert(win32calls::statusInfoLengthMismatch == static_cast<NtStatus>(0xC0000004L));
constexpr ULONG processBasicInformation = 0;
constexpr ULONG systemProcessInformation = 5;

// The documented prefixes of the records ntdll fills in; defined here because the SDK headers
// of the toolchains disagree about their members.
struct BasicProcessInfo {
    NtStatus exitStatus;
    void* pebBaseAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR inheritedFromUniqueProcessId;
};

struct CountedUnicode {
    USHORT length;  // in bytes
    USHORT maximumLength;
    wchar_t* buffer;
};

struct ProcessEntry {
    ULONG nextEntryOffset;
    ULONG numberOfThreads;
    BYTE reserved1[48];
    CountedUnicode imageName;
    LONG basePriority;
    HANDLE uniqueProcessId;
    void* reserved2;
    ULONG handleCount;
    ULONG sessionId;
};

using QueryInformationProcessFn = NtStatus(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using QuerySystemInformationFn = NtStatus(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using StatusToDosErrorFn = ULONG(WINAPI*)(NtStatus);

template <class Fn>
Fn ntdllFunction(HMODULE ntdll, const char* name) {
    // GetProcAddress gives a generic function pointer; the cast through void* is the usual way.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

Error ntError(HMODULE ntdll, std::string_view call, NtStatus status) {
    auto toDos = ntdllFunction<StatusToDosErrorFn>(ntdll, "RtlNtStatusToDosError");
    ULONG code = toDos ? toDos(status) : 0;
    if (code == 0) code = ERROR_INVALID_FUNCTION;
    return wrap(call, osError(code));
}

}  // namespace

Result<bool> IsServiceProcess() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return win32::lastErrorOf("GetModuleHandle(ntdll)");
    auto queryProcess = ntdllFunction<QueryInformationProcessFn>(ntdll, "NtQueryInformationProcess");
    auto querySystem = ntdllFunction<QuerySystemInformationFn>(ntdll, "NtQuerySystemInformation");
    if (!queryProcess || !querySystem) return osError(ERROR_PROC_NOT_FOUND);

    BasicProcessInfo self{};
    NtStatus status =
        queryProcess(GetCurrentProcess(), processBasicInformation, &self, sizeof(self), nullptr);
    if (status < 0) return ntError(ntdll, "NtQueryInformationProcess", status);
    const ULONG_PTR parentId = self.inheritedFromUniqueProcessId;

    win32calls::ProcessList list = win32calls::readProcessList([&](unsigned char* buffer,
                                                                   std::uint32_t size) {
        ULONG needed = 0;
        const NtStatus answer = querySystem(systemProcessInformation, buffer, size, &needed);
        return win32calls::ListAnswer{static_cast<std::int32_t>(answer), static_cast<std::uint32_t>(needed)};
    });
    status = list.status;
    const std::vector<unsigned char>& buffer = list.buffer;
    if (status < 0) return ntError(ntdll, "NtQuerySystemInformation", status);

    const bool underWine = ntdllFunction<void (*)()>(ntdll, "wine_get_version") != nullptr;

    std::optional<win32calls::ParentFacts> parent;
    for (std::size_t offset = 0; offset + sizeof(ProcessEntry) <= buffer.size();) {
        const auto* entry = reinterpret_cast<const ProcessEntry*>(buffer.data() + offset);
        if (reinterpret_cast<ULONG_PTR>(entry->uniqueProcessId) == parentId) {
            std::wstring_view image(entry->imageName.buffer ? entry->imageName.buffer : L"",
                                    entry->imageName.buffer ? entry->imageName.length / sizeof(wchar_t) : 0);
            parent = win32calls::ParentFacts{entry->sessionId, std::u16string(image.begin(), image.end())};
            break;
        }
        if (entry->nextEntryOffset == 0) break;
        offset += entry->nextEntryOffset;
    }
    return win32calls::isServiceStart(parent, underWine);
}

}  // namespace velmora::platform
