// The service host over the SCM: the dispatcher, the service's main function and its control handler.
#include "platform/win32/win32.hpp"

#include <bit>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velmora::platform {

namespace {

using win32calls::ScmStatus;
static_assert(sizeof(ScmStatus) == sizeof(SERVICE_STATUS));
static_assert(offsetof(ScmStatus, serviceType) == offsetof(SERVICE_STATUS, dwServiceType));
static_assert(offsetof(ScmStatus, currentState) == offsetof(SERVICE_STATUS, dwCurrentState));
static_assert(offsetof(ScmStatus, controlsAccepted) == offsetof(SERVICE_STATUS, dwControlsAccepted));
static_assert(offsetof(ScmStatus, win32ExitCode) == offsetof(SERVICE_STATUS, dwWin32ExitCode));
static_assert(offsetof(ScmStatus, serviceSpecificExitCode) == offsetof(SERVICE_STATUS, dwServiceSpecificExitCode));
static_assert(offsetof(ScmStatus, checkPoint) == offsetof(SERVICE_STATUS, dwCheckPoint));
static_assert(offsetof(ScmStatus, waitHint) == offsetof(SERVICE_STATUS, dwWaitHint));
static_assert(win32calls::serviceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS);

// What the dispatcher's thread, the service's main function and the control handler share.
// It lives in RunDispatcher's frame, which outlasts both callbacks.
struct HostContext {
    explicit HostContext(ServiceHandler& h)
        : handler(h), core([this](const ServiceStatus& s) { report(s); }) {}

    void report(const ServiceStatus& s) {
        SERVICE_STATUS st = std::bit_cast<SERVICE_STATUS>(win32calls::scmStatusOf(s));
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
    host->core.deliver(control, eventType, reinterpret_cast<std::uintptr_t>(eventData),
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

    host->statusHandle = RegisterServiceCtrlHandlerExW(argv && argc > 0 ? argv[0] : L"", controlHandler, host);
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
