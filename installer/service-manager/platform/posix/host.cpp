// The service host on POSIX: an in-process host whose controls are signals, SIGTERM for a
// stop and SIGINT for a shutdown.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/backend.hpp"

namespace velmora::platform {

namespace {

// The native test host's switches: run as a service, and where to record the reports.
constexpr const char* serviceFlagVar = "VELMORA_SVC_POSIX_SERVICE";
constexpr const char* statusFileVar = "VELMORA_SVC_POSIX_STATUS";
// Sent by the handler's thread to the dispatching thread once Execute has returned.
constexpr int doneSignal = SIGUSR1;

// Collects the signals that are pending for this thread or the process and are in `set`,
// so that restoring the old mask does not let a late SIGTERM end the process.
void drainPending(const sigset_t& set) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    for (int sig : {SIGTERM, SIGINT, doneSignal}) {
        if (sigismember(&set, sig) && sigismember(&pending, sig)) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            int got = 0;
            ::sigwait(&one, &got);
        }
    }
}

}  // namespace

Result<bool> IsServiceProcess() {
    const char* flag = std::getenv(serviceFlagVar);
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

Err RunDispatcher(const std::string& serviceName, ServiceHandler& handler) {
    auto service = IsServiceProcess();
    if (!service) return service.error();
    if (!service.value()) return Error::make("not started by a service manager");

    // Blocked before any thread starts, so every thread inherits the mask and the signals
    // wait for sigwait below; the launcher gives children an empty mask again.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, doneSignal);
    sigset_t oldMask;
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &controls, &oldMask); rc != 0) {
        return osError(static_cast<std::uint32_t>(rc));
    }

    const char* statusEnv = std::getenv(statusFileVar);
    std::string statusPath = statusEnv ? statusEnv : "";
    HostCore core([statusPath](const ServiceStatus& s) {
        if (statusPath.empty()) return;
        auto file = openAppend(statusPath);
        if (!file) return;
        char line[96];
        int n = std::snprintf(line, sizeof line, "state=%u accepts=%u win32=%u\n", toUnderlying(s.state),
                              toUnderlying(s.accepts), s.win32ExitCode);
        if (n > 0) writeOnce(file.value(), std::string_view(line, static_cast<std::size_t>(n)));
    });

    std::atomic<bool> done{false};
    const pthread_t dispatcher = ::pthread_self();
    std::thread serviceThread;
    try {
        serviceThread = std::thread([&] {
            core.run(handler, {serviceName});
            done.store(true);
            ::pthread_kill(dispatcher, doneSignal);
        });
    } catch (const std::system_error& e) {
        ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        return osError(static_cast<std::uint32_t>(e.code().value()));
    }

    while (!done.load()) {
        int sig = 0;
        if (::sigwait(&controls, &sig) != 0) continue;
        if (done.load()) break;
        // deliver() returns false at once when Execute has meanwhile returned; the done
        // signal is then pending and ends the loop.
        if (sig == SIGTERM)
            core.deliver(ServiceControl::stop);
        else if (sig == SIGINT)
            core.deliver(ServiceControl::shutdown);
    }
    serviceThread.join();

    drainPending(controls);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return std::nullopt;
}

}  // namespace velmora::platform
