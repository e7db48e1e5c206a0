// The SCM client calls of the console commands and of the package's steps, and the path of the
// running executable.
#include "platform/win32/backend.hpp"

namespace velmora::platform {

static_assert(scManagerAllAccess == SC_MANAGER_ALL_ACCESS);
static_assert(serviceAllAccess == SERVICE_ALL_ACCESS);
static_assert(serviceWin32OwnProcess == SERVICE_WIN32_OWN_PROCESS);
static_assert(serviceAutoStart == SERVICE_AUTO_START);
static_assert(serviceErrorIgnore == SERVICE_ERROR_IGNORE);
static_assert(scManagerConnect == SC_MANAGER_CONNECT);
static_assert(serviceQueryConfig == SERVICE_QUERY_CONFIG);
static_assert(serviceChangeConfig == SERVICE_CHANGE_CONFIG);
static_assert(serviceQueryStatus == SERVICE_QUERY_STATUS);
static_assert(serviceStart == SERVICE_START);
static_assert(serviceStop == SERVICE_STOP);
static_assert(serviceDelete == DELETE);
static_assert(serviceDisabled == SERVICE_DISABLED);
static_assert(win32calls::serviceNoChange == SERVICE_NO_CHANGE);
static_assert(win32calls::errorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);

struct ScState {
    win32::ScopedScHandle handle;
};

void ScTraits::close(ScState* sc) noexcept { delete sc; }

namespace {

Result<ScHandle> owned(SC_HANDLE h) {
    if (!h) return win32::lastError();
    return ScHandle(new ScState{win32::ScopedScHandle(h)});
}

SC_HANDLE raw(const ScHandle& h) { return h ? h->handle.get() : nullptr; }

}  // namespace

Result<ScHandle> openSCManager(std::uint32_t access) {
    return owned(OpenSCManagerW(nullptr, nullptr, access));
}

Result<ScHandle> openService(const ScHandle& scm, const std::string& name, std::uint32_t access) {
    const std::wstring wname = win32::wide(name);
    return owned(OpenServiceW(raw(scm), wname.c_str(), access));
}

Result<ScHandle> createService(const ScHandle& scm, const CreateServiceArgs& args) {
    const win32calls::CreateServiceCall call = win32calls::createServiceCall(args);
    const std::wstring name = win32::wide(call.serviceName);
    const std::optional<std::wstring> display = win32::wideOpt(call.displayName);
    const std::wstring binary = win32::wide(call.binaryPathName);
    const std::optional<std::wstring> group = win32::wideOpt(call.loadOrderGroup);
    const std::optional<std::wstring> dependencies = win32::wideOpt(call.dependencies);
    const std::optional<std::wstring> account = win32::wideOpt(call.serviceStartName);
    const std::optional<std::wstring> password = win32::wideOpt(call.password);
    DWORD tag = 0;
    return owned(CreateServiceW(
        raw(scm), name.c_str(), win32::orNull(display), call.desiredAccess, call.serviceType, call.startType,
        call.errorControl, binary.c_str(), win32::orNull(group), call.wantsTagId ? &tag : nullptr,
        win32::orNull(dependencies), win32::orNull(account), win32::orNull(password)));
}

Err setDescription(const ScHandle& service, const std::string& description) {
    std::wstring text = win32::wide(description);
    SERVICE_DESCRIPTIONW info{};
    info.lpDescription = text.data();
    if (!ChangeServiceConfig2W(raw(service), SERVICE_CONFIG_DESCRIPTION, &info)) return win32::lastError();
    return std::nullopt;
}

Err deleteService(const ScHandle& service) {
    if (!DeleteService(raw(service))) return win32::lastError();
    return std::nullopt;
}

Err startService(const ScHandle& service) {
    if (!StartServiceW(raw(service), 0, nullptr)) return win32::lastError();
    return std::nullopt;
}

Err sendStopControl(const ScHandle& service) {
    SERVICE_STATUS status{};
    if (!ControlService(raw(service), toUnderlying(ServiceControl::stop), &status)) return win32::lastError();
    return std::nullopt;
}

Result<ServiceProcessStatus> queryServiceStatus(const ScHandle& service) {
    SERVICE_STATUS_PROCESS status{};
    static_assert(sizeof(status) == 36);
    DWORD needed = 0;
    if (!QueryServiceStatusEx(raw(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof(status), &needed))
        return win32::lastError();
    ServiceProcessStatus result;
    result.state = static_cast<ServiceState>(status.dwCurrentState);
    result.processId = status.dwProcessId;
    result.win32ExitCode = status.dwWin32ExitCode;
    result.serviceSpecificExitCode = status.dwServiceSpecificExitCode;
    return result;
}

namespace {

// One size-query loop of a call that fills a record with its texts behind it.
template <class Call>
Result<std::vector<unsigned char>> readRecord(Call call) {
    win32calls::SizedRead read = win32calls::readSized([&](unsigned char* buffer, std::uint32_t size) {
        DWORD needed = 0;
        if (call(buffer, size, &needed)) return win32calls::SizedAnswer{true, 0, 0};
        const DWORD error = GetLastError();
        return win32calls::SizedAnswer{false, error, needed};
    });
    if (!read.ok) return osErrorOrInvalid(read.error);
    return std::move(read.buffer);
}

std::string textOrEmpty(const wchar_t* text) { return text ? win32::narrow(text) : std::string(); }

}  // namespace

Result<ServiceConfig> queryServiceConfig(const ScHandle& service) {
    const SC_HANDLE h = raw(service);
    auto config = readRecord([h](unsigned char* buffer, DWORD size, DWORD* needed) {
        return QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), size, needed);
    });
    if (!config) return config.error();
    auto description = readRecord([h](unsigned char* buffer, DWORD size, DWORD* needed) {
        return QueryServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, buffer, size, needed);
    });
    if (!description) return description.error();
    const auto* entry = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config->data());
    const auto* described = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description->data());
    ServiceConfig result;
    result.binaryPath = textOrEmpty(entry->lpBinaryPathName);
    result.displayName = textOrEmpty(entry->lpDisplayName);
    result.description = textOrEmpty(described->lpDescription);
    result.startType = entry->dwStartType;
    return result;
}

namespace {

Err changeService(const ScHandle& service, const win32calls::ChangeServiceCall& call) {
    const std::optional<std::wstring> binary = win32::wideOpt(call.binaryPathName);
    const std::optional<std::wstring> group = win32::wideOpt(call.loadOrderGroup);
    const std::optional<std::wstring> dependencies = win32::wideOpt(call.dependencies);
    const std::optional<std::wstring> account = win32::wideOpt(call.serviceStartName);
    const std::optional<std::wstring> password = win32::wideOpt(call.password);
    const std::optional<std::wstring> display = win32::wideOpt(call.displayName);
    DWORD tag = 0;
    if (!ChangeServiceConfigW(raw(service), call.serviceType, call.startType, call.errorControl,
                              win32::orNull(binary), win32::orNull(group), call.wantsTagId ? &tag : nullptr,
                              win32::orNull(dependencies), win32::orNull(account), win32::orNull(password),
                              win32::orNull(display)))
        return win32::lastError();
    return std::nullopt;
}

}  // namespace

Err changeServiceBinaryPath(const ScHandle& service, const std::string& binaryPath) {
    return changeService(service, win32calls::binaryPathChange(binaryPath));
}

Err changeServiceDisplayName(const ScHandle& service, const std::string& displayName) {
    return changeService(service, win32calls::displayNameChange(displayName));
}

Result<std::string> executablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return win32::lastError();
        // A full buffer means the path was cut short (the error code differs between versions).
        if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
        if (buffer.size() >= 65536) return osError(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace velmora::platform
