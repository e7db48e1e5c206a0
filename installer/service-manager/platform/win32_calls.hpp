// The arguments of the Win32 calls whose values only Windows acts on, decided as plain values:
// the service-start test, CreateProcessW, the job's limit record, CreateServiceW,
// SetServiceStatus, the languages FormatMessageW is asked in, the size-query loop,
// ChangeServiceConfigW, a wait's milliseconds, a path's attributes, a file range, the parts of a
// security descriptor that are set, and an account's name. The Win32 backend passes each result on
// unchanged, so a native table of these functions shows exactly what reaches the system. No OS calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/service_records.hpp"

namespace velmora::win32calls {

// ---- service-start test
// The parent process as the process list shows it.
struct ParentFacts {
    std::uint32_t sessionId = 0;
    std::u16string imageName;
};
// True when the parent is the SCM: image "services.exe" (any case) in session 0. `parent` is
// empty when the parent is not listed. Every Wine process, services.exe included, runs in
// session 1, so under Wine only the name counts.
bool isServiceStart(const std::optional<ParentFacts>& parent, bool underWine);

// ---- NtQuerySystemInformation(SystemProcessInformation)
// The list of processes is read into a buffer of processListFirstSize bytes; while the system
// answers that it does not fit, the buffer grows to the size the system asks for (or its own,
// when that is larger) plus processListMargin, since the list may grow again before the next
// read. A busy server needs more than the first size.
inline constexpr std::int32_t statusInfoLengthMismatch = static_cast<std::int32_t>(0xC0000004u);
inline constexpr std::uint32_t processListFirstSize = 256 * 1024;
inline constexpr std::uint32_t processListMargin = 64 * 1024;
// One answer of the system: its status and the size it says it needs.
struct ListAnswer {
    std::int32_t status = 0;
    std::uint32_t needed = 0;
};
// One read of the list into `size` bytes at `buffer`.
using ProcessListQuery = std::function<ListAnswer(unsigned char* buffer, std::uint32_t size)>;
struct ProcessList {
    std::int32_t status = 0;            // of the last read: negative when it failed
    std::vector<unsigned char> buffer;  // the list, when status is not negative
};
// Reads the list through `query`, growing the buffer as above, until an answer other than
// statusInfoLengthMismatch.
ProcessList readProcessList(const ProcessListQuery& query);

// ---- CreateProcessW
inline constexpr std::uint32_t createUnicodeEnvironment = 0x400;
inline constexpr std::uint32_t extendedStartupInfoPresent = 0x80000;
inline constexpr std::uint32_t startfUseStdHandles = 0x100;

struct LaunchCall {
    std::u16string applicationName;  // the resolved file
    std::u16string commandLine;      // the configured path alone, quoted
    bool inheritHandles = true;      // limited by the handle list
    std::uint32_t creationFlags = 0;
    std::u16string environment;                      // "NAME=value\0...\0\0"
    std::optional<std::u16string> currentDirectory;  // empty: NULL, the caller's own
    std::uint32_t startupFlags = 0;                  // STARTUPINFO dwFlags
};
// `file` is the resolved program file, `environment` the service process's own entries
// ("NAME=value", in order). Each name (any case) keeps its last value, and SYSTEMROOT with the
// process's value (empty when unset) is appended when absent.
LaunchCall launchCall(const platform::Command& cmd, const std::string& file,
                      const std::vector<std::string>& environment);
// The environment block of a child: each entry NUL-terminated, then one more NUL (two for an
// empty list).
std::u16string environmentBlock(const std::vector<std::string>& entries);
// The handles the child inherits, and nothing else: standard input, output and error, in that
// order. Empty values are left out.
std::vector<std::uintptr_t> inheritedHandles(std::uintptr_t in, std::uintptr_t out, std::uintptr_t err);

// ---- SetInformationJobObject(JobObjectExtendedLimitInformation)
// The layout of JOBOBJECT_EXTENDED_LIMIT_INFORMATION on x86-64, member for member (the Win32
// backend checks every offset against the SDK's record).
struct JobLimitRecord {
    std::int64_t perProcessUserTimeLimit = 0;
    std::int64_t perJobUserTimeLimit = 0;
    std::uint32_t limitFlags = 0;
    std::uint64_t minimumWorkingSetSize = 0;
    std::uint64_t maximumWorkingSetSize = 0;
    std::uint32_t activeProcessLimit = 0;
    std::uint64_t affinity = 0;
    std::uint32_t priorityClass = 0;
    std::uint32_t schedulingClass = 0;
    std::uint64_t ioCounters[6] = {};
    std::uint64_t processMemoryLimit = 0;
    std::uint64_t jobMemoryLimit = 0;
    std::uint64_t peakProcessMemoryUsed = 0;
    std::uint64_t peakJobMemoryUsed = 0;
};
inline constexpr std::uint32_t jobObjectLimitKillOnJobClose = 0x2000;
// Kill-on-close and nothing else: no other limit and no breakaway.
JobLimitRecord killOnCloseLimits();

// ---- CreateServiceW
struct CreateServiceCall {
    std::u16string serviceName;
    std::optional<std::u16string> displayName;  // empty: NULL
    std::uint32_t desiredAccess = 0;
    std::uint32_t serviceType = 0;
    std::uint32_t startType = 0;
    std::uint32_t errorControl = 0;
    std::u16string binaryPathName;
    std::optional<std::u16string> loadOrderGroup;    // always NULL
    bool wantsTagId = false;                         // lpdwTagId NULL
    std::optional<std::u16string> dependencies;      // always NULL
    std::optional<std::u16string> serviceStartName;  // always NULL: LocalSystem
    std::optional<std::u16string> password;          // always NULL
};
CreateServiceCall createServiceCall(const platform::CreateServiceArgs& args);

// ---- FormatMessageW
inline constexpr std::uint32_t languageEnglishUs = 0x0409;  // MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
inline constexpr std::uint32_t languageOfTheSystem = 0;     // the system picks: thread, user, system
// One FormatMessageW call for the code at hand in `languageId`: its text, empty when the system
// has none in that language.
using MessageQuery = std::function<std::u16string(std::uint32_t languageId)>;
// The system's text for error `code`, asked through `ask`: in US English first, so that a reason
// reads alike on every server whatever its display language, and in the system's own language
// only for a code that has no English text. Without its trailing line ends;
// "winapi error #<code>" when neither answers.
std::string systemMessageText(std::uint32_t code, const MessageQuery& ask);

// ---- SetServiceStatus
// SERVICE_STATUS, member for member.
struct ScmStatus {
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    friend bool operator==(const ScmStatus&, const ScmStatus&) = default;
};
using platform::serviceWin32OwnProcess;
// The record that reaches the SCM for a record the host reports.
ScmStatus scmStatusOf(const ServiceStatus& reported);

// ---- the size-query loop (QueryServiceConfigW, QueryServiceConfig2W, GetTokenInformation)
// A call that fills a buffer of the caller's is made with sizedFirstSize bytes; while it answers
// ERROR_INSUFFICIENT_BUFFER the buffer grows to the size it asks for, or to twice its own when it
// asks for no more than it has, so that the reads always end. A buffer that would pass
// sizedReadLimit is not made: the reads end with the insufficient buffer error.
inline constexpr std::uint32_t errorInsufficientBuffer = 122;
inline constexpr std::uint32_t sizedFirstSize = 1024;
inline constexpr std::uint32_t sizedReadLimit = 1024 * 1024;
// One answer of the call: whether it succeeded, else the error it left and the size it asks for.
struct SizedAnswer {
    bool ok = false;
    std::uint32_t error = 0;
    std::uint32_t needed = 0;
};
using SizedQuery = std::function<SizedAnswer(unsigned char* buffer, std::uint32_t size)>;
struct SizedRead {
    bool ok = false;                    // the last call's
    std::uint32_t error = 0;            // the last call's, when it failed
    std::vector<unsigned char> buffer;  // what it filled in, when it succeeded
};
SizedRead readSized(const SizedQuery& query);

// ---- ChangeServiceConfigW
inline constexpr std::uint32_t serviceNoChange = 0xFFFFFFFF;
struct ChangeServiceCall {
    std::uint32_t serviceType = 0;
    std::uint32_t startType = 0;
    std::uint32_t errorControl = 0;
    std::optional<std::u16string> binaryPathName;  // empty: NULL, unchanged
    std::optional<std::u16string> loadOrderGroup;  // always NULL
    bool wantsTagId = false;                       // lpdwTagId NULL
    std::optional<std::u16string> dependencies;    // always NULL
    std::optional<std::u16string> serviceStartName;
    std::optional<std::u16string> password;
    std::optional<std::u16string> displayName;
    friend bool operator==(const ChangeServiceCall&, const ChangeServiceCall&) = default;
};
// The change of one entry's command line alone, or of its display name alone: every number
// SERVICE_NO_CHANGE and every other text NULL.
ChangeServiceCall binaryPathChange(const std::string& binaryPath);
ChangeServiceCall displayNameChange(const std::string& displayName);

// ---- WaitForSingleObject
// The wait's milliseconds for `timeout`: rounded up, so that a wait never ends before its time
// (1 ns waits 1 ms); 0 for none or a negative one; at most 0xFFFFFFFE, so that no timeout becomes
// INFINITE (0xFFFFFFFF).
inline constexpr std::uint32_t longestFiniteWait = 0xFFFFFFFE;
std::uint32_t waitMilliseconds(std::chrono::nanoseconds timeout);

// ---- GetFileAttributesW
inline constexpr std::uint32_t invalidFileAttributes = 0xFFFFFFFF;
inline constexpr std::uint32_t fileAttributeDirectory = 0x10;
inline constexpr std::uint32_t fileAttributeReparsePoint = 0x400;
// What a path names for the attributes the system gives (invalidFileAttributes: nothing).
platform::PathInfo pathInfoOf(std::uint32_t attributes);

// ---- ReadFile of a range
// How many bytes a read of at most `max` bytes from byte `from` on takes of a file of `size`
// bytes: none from the end on.
std::size_t rangeLength(std::uint64_t size, std::uint64_t from, std::size_t max);

// ---- SetNamedSecurityInfoW
inline constexpr std::uint32_t ownerSecurityInformation = 0x1;
inline constexpr std::uint32_t daclSecurityInformation = 0x4;
inline constexpr std::uint32_t protectedDaclSecurityInformation = 0x80000000;
inline constexpr std::uint32_t unprotectedDaclSecurityInformation = 0x20000000;
inline constexpr std::uint16_t seDaclProtected = 0x1000;
// What of a parsed descriptor is set: its owner when it has one; its DACL when it has one
// (present, even when NULL), protected from inheritance when its control has SE_DACL_PROTECTED
// and open to it otherwise. A descriptor without a DACL leaves the object's DACL as it is.
std::uint32_t securityInformationOf(bool hasOwner, bool hasDacl, std::uint16_t control);

// ---- LookupAccountSidW
// The account's name as "DOMAIN\name", the name alone when the system gives no domain (as for
// "Everyone").
std::string accountText(std::u16string_view domain, std::u16string_view name);

}  // namespace velmora::win32calls
