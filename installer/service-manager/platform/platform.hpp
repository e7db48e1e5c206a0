// The operating-system operations that the three logic modules call. One backend implements
// them per build: win32/ (the product), posix/ (native runs) and fake/ (unit tests).
// Handles are move-only owners; a null owner means "none". Every operation that fails gives
// an Error whose text is the system's message for the code (Error::fromOs), unless its
// comment says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/host.hpp"
#include "platform/owner.hpp"

namespace velmora::platform {

// Owners of backend objects: opaque states that each backend defines, closed by the backend's
// `close`, which frees the object and ignores the outcome of the close.
struct FileState;
struct ChildState;
struct JobState;
struct ProcessRefState;
struct ScState;
struct WatchState;
struct FileTraits : StateTraits<FileState> {
    static void close(FileState*) noexcept;
};
struct ChildTraits : StateTraits<ChildState> {
    static void close(ChildState*) noexcept;
};
struct JobTraits : StateTraits<JobState> {
    static void close(JobState*) noexcept;
};
struct ProcessRefTraits : StateTraits<ProcessRefState> {
    static void close(ProcessRefState*) noexcept;
};
struct ScTraits : StateTraits<ScState> {
    static void close(ScState*) noexcept;
};
struct WatchTraits : StateTraits<WatchState> {
    static void close(WatchState*) noexcept;
};
using File = UniqueObject<FileTraits>;
using Job = UniqueObject<JobTraits>;  // closing kills every process in it
using ProcessRef = UniqueObject<ProcessRefTraits>;
using ScHandle = UniqueObject<ScTraits>;
using ProcessWatch = UniqueObject<WatchTraits>;  // a process of the machine, held open to wait for its end

// Each section below is one file in every backend: <backend>/process.cpp, clock.cpp,
// files.cpp, launcher.cpp, job.cpp, scm.cpp, machine.cpp and host.cpp.

// ---- process facts (process.cpp): the system's texts, the command line, standard error
// The system's message for `code` without trailing line breaks, or "winapi error #<code>".
std::string systemMessage(std::uint32_t code);
// Error::fromOs(code, systemMessage(code)).
Error osError(std::uint32_t code);
// osError(code) for a failure that left a code; one that left none reads "invalid argument",
// so that a message never shows the text of success.
inline Error osErrorOrInvalid(std::uint32_t code) {
    return code == 0 ? Error::make("invalid argument") : osError(code);
}

// The process command line as one text (GetCommandLineW), UTF-8.
std::string processCommandLine();
// Writes bytes to standard error; a failed write changes nothing.
void writeStderr(std::string_view bytes);

// ---- clock (clock.cpp)
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;  // since 1970-01-01T00:00:00Z
using MonoTime =
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;  // arbitrary origin
struct TimePoint {
    WallTime wall{};
    MonoTime mono{};  // elapsed time is measured on this one
    bool isZero() const { return wall == WallTime{} && mono == MonoTime{}; }
};
TimePoint now();
void sleepFor(std::chrono::nanoseconds duration);
// The local zone's offset from UTC at `at`. The zone is read once per process; when it cannot
// be read the offset is 0.
std::chrono::seconds localOffsetSeconds(std::chrono::sys_seconds at);

// ---- files and paths (files.cpp)
// The path rules of this system: one separator between the two, cleaned lexically.
std::string joinPath(std::string_view dir, std::string_view name);
// The directory part of a program path, cleaned; "." for a bare file name.
std::string dirOf(std::string_view path);
// The appending open: write-only, created when absent, never truncated, every write at the
// end, others may read and write meanwhile, not inheritable. It never waits for another
// process: a file that cannot be opened at once (a FIFO without a reader) is refused with
// its error. Error text: "open <path>: <system message>", or directoryRefused(path).
Result<File> openAppend(const std::string& path);
// The appending open's refusal of a directory, alike in every backend: "open <path>: is a
// directory", whose cause is a plain error without a code (Windows itself says only "access
// denied", POSIX "Is a directory").
inline Error directoryRefused(const std::string& path) {
    return wrap("open " + path, Error::make("is a directory"));
}
// One write of all of `bytes`; the outcome is not examined. It neither waits for a reader
// nor fails its caller: what cannot be written at once (a full pipe, a pipe without a
// reader) is dropped.
void writeOnce(const File& file, std::string_view bytes);

// ---- process launcher (launcher.cpp)
// The creation flag that gives the child a process group of its own.
inline constexpr std::uint32_t createNewProcessGroup = 0x200;
struct Command {
    std::string path;                 // the program as configured; also the whole command line
    std::string dir;                  // working directory, passed unchanged
    const File* out = nullptr;        // standard output (must stay open during launch)
    const File* err = nullptr;        // standard error (must stay open during launch)
    std::uint32_t creationFlags = 0;  // createNewProcessGroup from the run cycle
};
// A started child. waitChild and killChild may run at the same time on two threads; the
// owner destroys the Child only after both have returned. wakeWaiter may be called from any
// thread while the Child lives.
struct Child {
    std::uint32_t pid = 0;
    UniqueObject<ChildTraits> state;
};
// Starts the child: null standard input, the two files as output and error, nothing else
// inherited, the service process's environment. Errors: "exec: %q: <reason>" when the
// program is not found, "fork/exec <file>: <system message>" when the system refuses.
// The calling thread must outlive the child: the POSIX backend kills the child when the
// thread that launched it ends, which is how the child never outlives a killed service.
Result<Child> launch(const Command& cmd);
// Blocks until the child has ended; then releases its process handle. None for exit code 0,
// Error::exitStatus(code) for any other code, another error when waiting fails.
Err waitChild(Child& child);
// Terminates the child with exit code 1.
Err killChild(Child& child);
// Once the child's wait has ended (or for a Child without a state), waitChild, waitChildOrWake
// and killChild wait for and terminate nothing and give this error: the system's error for a
// process that is no longer there, osError(ESRCH) "No such process" on POSIX and
// osError(ERROR_INVALID_HANDLE) on Windows, whose process handle the wait has released.
Error childGone();
// The outcome of waitChildOrWake: either the child has ended, with its wait result as waitChild
// gives it, or the waiter was woken.
struct ChildWait {
    bool ended = false;
    Err result;  // the wait result, when ended
};
// One wait of the OS on the child's end and the child's wake-up event together, with no time
// limit. When both are ready the child's end is taken. After the end the process handle is
// released as by waitChild.
ChildWait waitChildOrWake(Child& child);
// Raises the child's wake-up event: the current or next waitChildOrWake returns woken (once,
// however often it was raised meanwhile).
void wakeWaiter(const Child& child);

// ---- kill-on-close job, step by step (job.cpp)
// Step 1: a new unnamed job, not inheritable.
Result<Job> createJob();
// Step 2: the job's only limit becomes kill-on-close.
Err setKillOnClose(const Job& job);
// Step 3: the child opened for the assignment (terminate and set-quota rights).
Result<ProcessRef> openProcessForJob(std::uint32_t pid);
// Step 4: puts the process into the job.
Err assignToJob(const Job& job, const ProcessRef& process);

// ---- SCM client (scm.cpp)
// The access rights, service type, start type and error control that the commands ask for.
inline constexpr std::uint32_t scManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t serviceAllAccess = 0xF01FF;
inline constexpr std::uint32_t serviceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t serviceAutoStart = 2;
inline constexpr std::uint32_t serviceErrorIgnore = 0;
struct CreateServiceArgs {
    std::string name;
    std::string displayName;  // empty: passed as NULL
    std::uint32_t desiredAccess = 0;
    std::uint32_t serviceType = 0;
    std::uint32_t startType = 0;
    std::uint32_t errorControl = 0;
    std::string binaryPath;
    // Load-order group, tag, dependencies, account and password are always NULL.
};
Result<ScHandle> openSCManager(std::uint32_t access);
Result<ScHandle> openService(const ScHandle& scm, const std::string& name, std::uint32_t access);
Result<ScHandle> createService(const ScHandle& scm, const CreateServiceArgs& args);
Err setDescription(const ScHandle& service, const std::string& description);
Err deleteService(const ScHandle& service);
Err startService(const ScHandle& service);
Err sendStopControl(const ScHandle& service);
// What QueryServiceStatusEx(SC_STATUS_PROCESS_INFO) gives: the state, the service's process (0
// when none runs) and, once stopped, its exit codes.
struct ServiceProcessStatus {
    ServiceState state{};
    std::uint32_t processId = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
};
Result<ServiceProcessStatus> queryServiceStatus(const ScHandle& service);
// Its dwCurrentState alone.
inline Result<ServiceState> queryServiceState(const ScHandle& service) {
    auto status = queryServiceStatus(service);
    if (!status) return status.error();
    return status->state;
}
// The narrower rights of the installer's steps, which read and change an entry they did not make.
inline constexpr std::uint32_t scManagerConnect = 0x1;
inline constexpr std::uint32_t serviceQueryConfig = 0x1;
inline constexpr std::uint32_t serviceChangeConfig = 0x2;
inline constexpr std::uint32_t serviceQueryStatus = 0x4;
inline constexpr std::uint32_t serviceStart = 0x10;
inline constexpr std::uint32_t serviceStop = 0x20;
inline constexpr std::uint32_t serviceDelete = 0x10000;
inline constexpr std::uint32_t serviceDisabled = 4;
// What QueryServiceConfigW and QueryServiceConfig2W(SERVICE_CONFIG_DESCRIPTION) give of an entry.
struct ServiceConfig {
    std::string binaryPath;
    std::string displayName;
    std::string description;
    std::uint32_t startType = 0;
};
Result<ServiceConfig> queryServiceConfig(const ScHandle& service);
// ChangeServiceConfigW of the command line alone: everything else of the entry stays.
Err changeServiceBinaryPath(const ScHandle& service, const std::string& binaryPath);
// ChangeServiceConfigW of the display name alone.
Err changeServiceDisplayName(const ScHandle& service, const std::string& displayName);
// The path of the running executable (GetModuleFileNameW).
Result<std::string> executablePath();

// ---- the machine, as the installer's steps read and change it (machine.cpp)
// The running processes that can be opened to read their program: id, parent's id and the full
// path of the program each was started from.
struct ProcessInfo {
    std::uint32_t pid = 0;
    std::uint32_t parentPid = 0;
    std::string image;
};
Result<std::vector<ProcessInfo>> listProcesses();
// The process `pid`, held open to wait for it (the id stays its own while the owner lives).
Result<ProcessWatch> watchProcess(std::uint32_t pid);
// One OS wait, at most `timeout`, for the process to end: true when it has ended.
Result<bool> waitProcessEnd(const ProcessWatch& process, std::chrono::nanoseconds timeout);

enum class PathKind { missing, file, folder };
struct PathInfo {
    PathKind kind = PathKind::missing;
    bool link = false;  // a reparse point: a symbolic link, a junction or a mount point
};
// What a path names now; a path that cannot be read is missing.
PathInfo pathInfo(const std::string& path);
// The size of a file, and `max` bytes of it at most from byte `from` on.
Result<std::uint64_t> fileSize(const std::string& path);
Result<std::string> readFileRange(const std::string& path, std::uint64_t from, std::size_t max);
// Copies a file over another (made or replaced), and deletes one.
Err copyFile(const std::string& from, const std::string& to);
Err deleteFile(const std::string& path);
// Makes one folder whose owner and access list are those of `sddl` (SDDL, owner and DACL); a
// folder that exists already is not changed and gives osError(ERROR_ALREADY_EXISTS, 183).
inline constexpr std::uint32_t errorAlreadyExists = 183;
Err makeFolder(const std::string& path, const std::string& sddl);
// The owner and the DACL of a file or folder, as SDDL ("O:...D:...").
Result<std::string> readSecurity(const std::string& path);
// Sets the owner (when `sddl` has one) and the DACL of `sddl`, protected from inheritance when
// its flags say so; what the DACL's inheritable entries give is passed on to what the folder holds.
Err writeSecurity(const std::string& path, const std::string& sddl);
// The SID ("S-1-...") of the account this process runs as, when that account is an
// administrator (its token holds the Administrators group enabled); empty otherwise.
Result<std::string> administratorSid();
// The account's name as the system gives it ("NT AUTHORITY\Authenticated Users"), or the SID.
std::string accountName(const std::string& sid);
// Writes string values under a key of HKEY_LOCAL_MACHINE (made when missing), in the 64-bit view.
Err writeMachineStrings(const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& values);

// ---- service host (host.cpp)
// True when the SCM started this process. An error only when process data cannot be read.
Result<bool> IsServiceProcess();
// Connects to the SCM as an own-process service and runs `handler` through a HostCore;
// returns once Execute has returned and the last stopped report has been made.
Err RunDispatcher(const std::string& serviceName, ServiceHandler& handler);

}  // namespace velmora::platform
