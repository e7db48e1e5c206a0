// The Windows Installer package's decisions and steps: the values an install goes ahead with,
// what it refuses before anything changes, which deferred steps run with which data, and each
// step itself, as plain functions over the platform's operations. The custom-action library
// (package_actions.cpp) reads the installer's properties, hands them in and writes what the
// steps say into the installer's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/platform.hpp"

namespace velmora::package {

// The default log folder, under the machine's common application data folder (ProgramData).
inline constexpr const char* logDirUnderCommonAppData = "Velmora\\logs";
// The file the package installs, and the one an entry must run to be taken over.
inline constexpr const char* programFileName = "velmora-svc.exe";
// Windows' limits on a service entry's name and display name, in characters.
inline constexpr std::size_t maxServiceNameLength = 256;
inline constexpr std::size_t maxDisplayNameLength = 256;
// The security descriptor of a folder that the package makes: owned by Administrators, SYSTEM
// and Administrators have full control of it and all below, nobody else has any access, and
// nothing is inherited from the parent.
inline constexpr const char* lockedFolderSecurity = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The package's public properties. From the command line an empty text means "not given".
struct Values {
    std::string name;        // SERVICENAME
    std::string exe;         // EXE
    std::string logDir;      // LOGDIR
    std::string display;     // DISPLAYNAME
    std::string desc;        // DESCRIPTION
    std::string installDir;  // INSTALLDIR
};

// A service entry as the service manager holds it.
struct Entry {
    bool exists = false;
    std::string binaryPath;
    std::string display;
    std::string desc;
};

using platform::PathKind;

struct Facts {
    Values given;       // as given to msiexec
    Values remembered;  // the installed product's values; all empty when none is installed
    bool newerInstalled = false;
    std::string commonAppData;                                 // [CommonAppDataFolder]
    std::function<Result<Entry>(const std::string&)> entryOf;  // the entry of a service name
    std::function<PathKind(const std::string&)> kindOf;        // what a path names
};

// What the install does to the service entry.
enum class EntryStep {
    create,    // no entry of that name: velmora-svc's own install writes it
    takeOver,  // an entry made by hand that runs a velmora-svc.exe: it runs the package's now
    keep,      // the installed product's entry: it runs the package's program (again)
};

struct Plan {
    Values values;  // installDir empty: the package's default folder
    EntryStep step = EntryStep::create;
    std::string oldBinaryPath;  // takeOver and keep: what undoing the install writes back
    bool makeLogDir = false;    // the log folder does not exist yet
};

// Decides an install, an upgrade or a repair: the values to use and the entry's step, or the
// refusal, in words for the installer's log.
Result<Plan> planInstall(const Facts& facts);

// Whether version `a` ("major.minor.build", as Windows Installer counts) is higher than `b`; a
// text that is not a version is lower than any version.
bool versionAbove(std::string_view a, std::string_view b);

// Whether a service's command line runs velmora-svc.exe, and then its --exe and --log-dir as
// the service reads them.
struct EntryProgram {
    bool isVelmoraSvc = false;
    std::string program;
    std::string exe;
    std::string logDir;
};
EntryProgram entryProgram(const std::string& binaryPath);

// The data of a deferred step: texts that survive any content, one property value.
std::string packFields(const std::vector<std::string>& fields);
std::vector<std::string> unpackFields(const std::string& data);

// ---- the steps

// How long one run of velmora must last, once seen, for an install to count it as up. A velmora
// that fails on its configuration, a port or a missing file does so within a second or two of
// its start; five seconds tell it from one that runs, and keep a fleet's upgrade short.
inline constexpr std::chrono::seconds settleTime(5);
// At most this much of velmora-svc.log's new text is copied into the installer's log.
inline constexpr std::size_t logCopyLimit = 4096;
// At most this much of it is read to find the first run the service started.
inline constexpr std::size_t logReadLimit = 1 << 20;
// Where the product remembers its values (velmora-svc.wxs writes them there, by these names).
inline constexpr const char* rememberedKey = "SOFTWARE\\Quorvane\\velmora-svc";
// Beside the program while an install may still roll back: the program it replaces.
inline constexpr const char* keptSuffix = ".kept";

// What the steps tell the installer's log: lines of information, and errors (a refusal, a
// failure; the installer's dialog shows them too).
struct Log {
    std::function<void(const std::string&)> info;
    std::function<void(const std::string&)> error;
};

// What the installer knows when the package's check runs: its properties.
struct Session {
    Values given;                   // as given to msiexec
    Values remembered;              // the installed product's values; all empty when none is installed
    std::string rememberedVersion;  // the installed product's version, as it remembers it
    std::string version;            // this package's [ProductVersion]
    bool newerInstalled = false;    // the installer found a newer version (WIX_DOWNGRADE_DETECTED)
    std::string commonAppData;      // [CommonAppDataFolder]
    std::string installDir;         // [INSTALLDIR], resolved
    bool removing = false;          // REMOVE=ALL
    // This removal is an upgrade's: UPGRADINGPRODUCTCODE is set, or another version of the
    // product is installed already (Wine's installer removes the older one without saying so).
    bool replacedByUpgrade = false;
};

// The deferred steps, by the names of the package's custom actions.
inline constexpr const char* stopServiceStep = "StopService";        // the service stopped for the change
inline constexpr const char* undoStopStep = "UndoStop";              // rollback: started again
inline constexpr const char* keepProgramStep = "KeepProgram";        // the program file copied aside
inline constexpr const char* restoreProgramStep = "RestoreProgram";  // rollback: it and the values back
inline constexpr const char* dropKeptStep = "DropKept";              // commit: the copy deleted
inline constexpr const char* undoLockStep = "UndoLock";              // rollback: the old access lists
inline constexpr const char* lockFoldersStep = "LockFolders";        // the folders made or locked
inline constexpr const char* writeEntryStep = "WriteEntry";          // the entry written
inline constexpr const char* undoEntryStep = "UndoEntry";            // rollback: the entry as it was
inline constexpr const char* startAndVerifyStep = "StartAndVerify";  // started, velmora up
inline constexpr const char* removeEntryStep = "RemoveEntry";        // uninstall: the entry removed

// What the check decided: the values the product remembers, and the data of each deferred
// step that runs (a step not listed does not run).
struct Decision {
    Values values;
    std::vector<std::pair<std::string, std::string>> steps;
};

// The immediate check, before anything changes: gathers the facts, refuses what cannot work
// (an error, already said in the log) or gives the steps to run.
Result<Decision> checkInstall(const Session& session, const Log& log);

// The deferred steps, each over the data the check gave it; false when it failed (said in the
// log). A rollback step says what it could not undo and goes on.
bool stopService(const std::string& data, const Log& log);
bool undoStop(const std::string& data, const Log& log);
bool keepProgram(const std::string& data, const Log& log);
bool restoreProgram(const std::string& data, const Log& log);
bool dropKept(const std::string& data, const Log& log);
bool undoLock(const std::string& data, const Log& log);
bool lockFolders(const std::string& data, const Log& log);
bool writeEntry(const std::string& data, const Log& log);
bool undoEntry(const std::string& data, const Log& log);
bool startAndVerify(const std::string& data, const Log& log);
bool removeEntry(const std::string& data, const Log& log);

}  // namespace velmora::package
