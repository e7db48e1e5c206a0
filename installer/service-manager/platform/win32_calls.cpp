// The arguments of the Win32 calls that only Windows acts on, as plain values.
#include "platform/win32_calls.hpp"

#include "platform/ascii.hpp"
#include "platform/cmdline.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"

namespace velmora::win32calls {

namespace {

std::optional<std::u16string> nullWhenEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return toUtf16(text);
}

}  // namespace

bool isServiceStart(const std::optional<ParentFacts>& parent, bool underWine) {
    if (!parent) return false;
    if (!underWine && parent->sessionId != 0) return false;
    return equalsIgnoreCase<char16_t>(parent->imageName, u"services.exe");
}

ProcessList readProcessList(const ProcessListQuery& query) {
    ProcessList list;
    list.buffer.resize(processListFirstSize);
    for (;;) {
        const auto size = static_cast<std::uint32_t>(list.buffer.size());
        const ListAnswer answer = query(list.buffer.data(), size);
        list.status = answer.status;
        if (answer.status != statusInfoLengthMismatch) return list;
        list.buffer.resize(std::size_t{answer.needed > size ? answer.needed : size} + processListMargin);
    }
}

std::u16string environmentBlock(const std::vector<std::string>& entries) {
    std::u16string block;
    for (const std::string& entry : entries) {
        block += toUtf16(entry);
        block.push_back(u'\0');
    }
    if (entries.empty()) block.push_back(u'\0');
    block.push_back(u'\0');
    return block;
}

LaunchCall launchCall(const platform::Command& cmd, const std::string& file,
                      const std::vector<std::string>& environment) {
    LaunchCall call;
    call.applicationName = toUtf16(file);
    call.commandLine = toUtf16(quoteArg(cmd.path));
    call.inheritHandles = true;
    call.creationFlags = cmd.creationFlags | createUnicodeEnvironment | extendedStartupInfoPresent;
    const std::string systemRoot = lookupEnv(environment, "SYSTEMROOT").value_or("");
    call.environment = environmentBlock(buildChildEnvironment(environment, systemRoot));
    if (!cmd.dir.empty()) call.currentDirectory = toUtf16(cmd.dir);
    call.startupFlags = startfUseStdHandles;
    return call;
}

std::vector<std::uintptr_t> inheritedHandles(std::uintptr_t in, std::uintptr_t out, std::uintptr_t err) {
    std::vector<std::uintptr_t> list;
    for (std::uintptr_t h : {in, out, err})
        if (h != 0) list.push_back(h);
    return list;
}

JobLimitRecord killOnCloseLimits() {
    JobLimitRecord record;
    record.limitFlags = jobObjectLimitKillOnJobClose;
    return record;
}

CreateServiceCall createServiceCall(const platform::CreateServiceArgs& args) {
    CreateServiceCall call;
    call.serviceName = toUtf16(args.name);
    call.displayName = nullWhenEmpty(args.displayName);
    call.desiredAccess = args.desiredAccess;
    call.serviceType = args.serviceType;
    call.startType = args.startType;
    call.errorControl = args.errorControl;
    call.binaryPathName = toUtf16(args.binaryPath);
    return call;
}

std::string systemMessageText(std::uint32_t code, const MessageQuery& ask) {
    std::u16string text = ask(languageEnglishUs);
    if (text.empty()) text = ask(languageOfTheSystem);
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    if (text.empty()) return "winapi error #" + std::to_string(code);
    return toUtf8(text);
}

ScmStatus scmStatusOf(const ServiceStatus& reported) {
    ScmStatus s;
    s.serviceType = serviceWin32OwnProcess;
    s.currentState = toUnderlying(reported.state);
    s.controlsAccepted = toUnderlying(reported.accepts);
    s.win32ExitCode = reported.win32ExitCode;
    s.serviceSpecificExitCode = reported.serviceSpecificExitCode;
    s.checkPoint = reported.checkPoint;
    s.waitHint = reported.waitHint;
    return s;
}

SizedRead readSized(const SizedQuery& query) {
    SizedRead read;
    read.buffer.resize(sizedFirstSize);
    for (;;) {
        const auto size = static_cast<std::uint32_t>(read.buffer.size());
        const SizedAnswer answer = query(read.buffer.data(), size);
        read.ok = answer.ok;
        read.error = answer.ok ? 0 : answer.error;
        if (answer.ok || answer.error != errorInsufficientBuffer) return read;
        const std::uint64_t next = answer.needed > size ? answer.needed : std::uint64_t{size} * 2;
        if (next > sizedReadLimit) return read;
        read.buffer.resize(static_cast<std::size_t>(next));
    }
}

namespace {

ChangeServiceCall noChange() {
    ChangeServiceCall call;
    call.serviceType = serviceNoChange;
    call.startType = serviceNoChange;
    call.errorControl = serviceNoChange;
    return call;
}

}  // namespace

ChangeServiceCall binaryPathChange(const std::string& binaryPath) {
    ChangeServiceCall call = noChange();
    call.binaryPathName = toUtf16(binaryPath);
    return call;
}

ChangeServiceCall displayNameChange(const std::string& displayName) {
    ChangeServiceCall call = noChange();
    call.displayName = toUtf16(displayName);
    return call;
}

std::uint32_t waitMilliseconds(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return ms >= std::int64_t{longestFiniteWait} ? longestFiniteWait : static_cast<std::uint32_t>(ms);
}

platform::PathInfo pathInfoOf(std::uint32_t attributes) {
    platform::PathInfo info;
    if (attributes == invalidFileAttributes) return info;
    info.kind =
        (attributes & fileAttributeDirectory) != 0 ? platform::PathKind::folder : platform::PathKind::file;
    info.link = (attributes & fileAttributeReparsePoint) != 0;
    return info;
}

std::size_t rangeLength(std::uint64_t size, std::uint64_t from, std::size_t max) {
    if (from >= size) return 0;
    const std::uint64_t left = size - from;
    return left < max ? static_cast<std::size_t>(left) : max;
}

std::uint32_t securityInformationOf(bool hasOwner, bool hasDacl, std::uint16_t control) {
    std::uint32_t info = hasOwner ? ownerSecurityInformation : 0;
    if (hasDacl)
        info |=
            daclSecurityInformation | ((control & seDaclProtected) != 0 ? protectedDaclSecurityInformation
                                                                        : unprotectedDaclSecurityInformation);
    return info;
}

std::string accountText(std::u16string_view domain, std::u16string_view name) {
    if (domain.empty()) return toUtf8(name);
    return toUtf8(domain) + "\\" + toUtf8(name);
}

}  // namespace velmora::win32calls
