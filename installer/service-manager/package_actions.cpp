// The custom actions of the Windows Installer package, a DLL that the installer loads. Each
// entry point reads the installer's properties or its step's data, hands them to package_windows,
// which decides and does the work over the platform's operations, and writes what it says into
// the installer's log. Nothing else lives here: what is the installer's own API.
// clang-format off
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include <string>

#include "package_windows.hpp"
#include "platform/ascii.hpp"
#include "platform/format.hpp"
#include "platform/owner.hpp"
#include "platform/utf8.hpp"
#include "platform/winpath.hpp"

namespace {

using namespace velmora;
using namespace velmora::package;

std::wstring wide(std::string_view utf8) {
    const std::u16string u = toUtf16(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view utf16) { return toUtf8(std::u16string(utf16.begin(), utf16.end())); }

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

void setProperty(MSIHANDLE install, const std::string& name, const std::string& value) {
    MsiSetPropertyW(install, wide(name).c_str(), wide(value).c_str());
}

// One line of the installer's log ("velmora-svc: " and the text); an error also shows in the
// installer's dialog when it has one.
void say(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
    Record record(MsiCreateRecord(1));
    MsiRecordSetStringW(record.get(), 0, L"[1]");
    MsiRecordSetStringW(record.get(), 1, wide("velmora-svc: " + text).c_str());
    MsiProcessMessage(install, kind, record.get());
}

Log logOf(MSIHANDLE install) {
    return Log{[install](const std::string& text) { say(install, INSTALLMESSAGE_INFO, text); },
               [install](const std::string& text) { say(install, INSTALLMESSAGE_ERROR, text); }};
}

// Another version of this product is installed beside the one of this session: the removal
// under way is that of an older version by the newer one's upgrade.
bool otherVersionInstalled(MSIHANDLE install) {
    const std::wstring upgradeCode = wide(property(install, L"UpgradeCode"));
    const std::string self = property(install, L"ProductCode");
    wchar_t code[39];
    for (DWORD i = 0; MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, i, code) == ERROR_SUCCESS; ++i) {
        if (!equalsIgnoreCase(std::string_view(narrow(code)), std::string_view(self))) return true;
    }
    return false;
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

UINT checkInstallAction(MSIHANDLE install) {
    const Log log = logOf(install);
    // The installed product's folder, for every change to it (the uninstall included): the
    // entry names the program there, and its files are removed from there.
    const std::string installedDir = property(install, L"REMEMBERED_INSTALLDIR");
    if (!installedDir.empty()) {
        const UINT r = MsiSetTargetPathW(install, L"INSTALLDIR", wide(installedDir).c_str());
        if (r != ERROR_SUCCESS) {
            log.error(
                format("cannot keep the program folder \"%s\": %v", installedDir, platform::osError(r)));
            return ERROR_INSTALL_FAILURE;
        }
    }
    Session session;
    session.given = {property(install, L"SERVICENAME"), property(install, L"EXE"),
                     property(install, L"LOGDIR"),      property(install, L"DISPLAYNAME"),
                     property(install, L"DESCRIPTION"), property(install, L"GIVEN_INSTALLDIR")};
    session.remembered = {
        property(install, L"REMEMBERED_SERVICENAME"), property(install, L"REMEMBERED_EXE"),
        property(install, L"REMEMBERED_LOGDIR"),      property(install, L"REMEMBERED_DISPLAYNAME"),
        property(install, L"REMEMBERED_DESCRIPTION"), property(install, L"REMEMBERED_INSTALLDIR")};
    session.rememberedVersion = property(install, L"REMEMBERED_VERSION");
    session.version = property(install, L"ProductVersion");
    session.newerInstalled = !property(install, L"WIX_DOWNGRADE_DETECTED").empty();
    session.commonAppData = property(install, L"CommonAppDataFolder");
    session.installDir = property(install, L"INSTALLDIR");
    session.removing =
        equalsIgnoreCase(std::string_view(property(install, L"REMOVE")), std::string_view("ALL"));
    session.replacedByUpgrade = session.removing && (!property(install, L"UPGRADINGPRODUCTCODE").empty() ||
                                                     otherVersionInstalled(install));
    Result<Decision> decided = checkInstall(session, log);
    if (!decided) return ERROR_INSTALL_FAILURE;
    const Values& v = decided->values;
    // The values the product remembers for its upgrade, repair and uninstall.
    setProperty(install, "SERVICENAME", v.name);
    setProperty(install, "EXE", v.exe);
    setProperty(install, "LOGDIR", v.logDir);
    setProperty(install, "DISPLAYNAME", v.display);
    setProperty(install, "DESCRIPTION", v.desc);
    for (const auto& [step, data] : decided->steps) setProperty(install, step, data);
    return ERROR_SUCCESS;
}

// A deferred step over its data (CustomActionData): 1603 when it failed.
UINT runStep(MSIHANDLE install, bool (*step)(const std::string&, const Log&)) {
    return step(property(install, L"CustomActionData"), logOf(install)) ? ERROR_SUCCESS
                                                                        : ERROR_INSTALL_FAILURE;
}

}  // namespace

// The exported names are those of the package's CustomAction table, hence their case.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {
__declspec(dllexport) UINT __stdcall CheckInstall(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall StopService(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall UndoStop(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall KeepProgram(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall RestoreProgram(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall DropKept(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall LockFolders(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall WriteEntry(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall UndoEntry(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall StartAndVerify(MSIHANDLE install);
__declspec(dllexport) UINT __stdcall RemoveEntry(MSIHANDLE install);

__declspec(dllexport) UINT __stdcall CheckInstall(MSIHANDLE install) {
    return guarded(install, [&] { return checkInstallAction(install); });
}
__declspec(dllexport) UINT __stdcall StopService(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, stopService); });
}
__declspec(dllexport) UINT __stdcall UndoStop(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, undoStop); });
}
__declspec(dllexport) UINT __stdcall KeepProgram(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, keepProgram); });
}
__declspec(dllexport) UINT __stdcall RestoreProgram(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, restoreProgram); });
}
__declspec(dllexport) UINT __stdcall DropKept(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, dropKept); });
}
__declspec(dllexport) UINT __stdcall LockFolders(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, lockFolders); });
}
__declspec(dllexport) UINT __stdcall WriteEntry(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, writeEntry); });
}
__declspec(dllexport) UINT __stdcall UndoEntry(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, undoEntry); });
}
__declspec(dllexport) UINT __stdcall StartAndVerify(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, startAndVerify); });
}
__declspec(dllexport) UINT __stdcall RemoveEntry(MSIHANDLE install) {
    return guarded(install, [&] { return runStep(install, removeEntry); });
}
}

// NOLINTEND(readability-identifier-naming)
