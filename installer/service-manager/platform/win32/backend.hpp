// The Win32 backend's one window onto <windows.h>: scoped owners for handles, the UTF-8/UTF-16
// edge and the states that several backend files share.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"
#include "platform/utf8.hpp"
#include "platform/win32_calls.hpp"
#include "platform/winpath.hpp"

namespace velmora::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide characters are UTF-16 units");

inline std::wstring wide(std::string_view utf8) {
    std::u16string u = toUtf16(utf8);
    return std::wstring(u.begin(), u.end());
}

inline std::wstring wide(std::u16string_view utf16) { return std::wstring(utf16.begin(), utf16.end()); }

// A decided text argument: NULL when absent.
inline const wchar_t* orNull(const std::optional<std::wstring>& text) {
    return text ? text->c_str() : nullptr;
}
inline std::optional<std::wstring> wideOpt(const std::optional<std::u16string>& utf16) {
    if (!utf16) return std::nullopt;
    return wide(std::u16string_view(*utf16));
}

inline std::string narrow(std::wstring_view utf16) {
    return toUtf8(std::u16string(utf16.begin(), utf16.end()));
}

// Keeps the thread's last error across its own lifetime, so that a clean-up between a failing
// call and the reading of its error changes nothing.
class LastErrorKept {
public:
    LastErrorKept() noexcept : saved_(GetLastError()) {}
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;
    ~LastErrorKept() { SetLastError(saved_); }

private:
    DWORD saved_;
};

// Kernel handles. Win32 uses both NULL and INVALID_HANDLE_VALUE for "none", depending on the
// call, so both count as empty. The close keeps the thread's last error.
struct HandleTraits {
    using Type = HANDLE;
    static Type invalid() noexcept { return nullptr; }
    static bool isValid(Type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(Type h) noexcept {
        const LastErrorKept kept;
        CloseHandle(h);
    }
};
using ScopedHandle = UniqueObject<HandleTraits>;

// SCM and service handles, closed the same careful way.
struct ScHandleTraits {
    using Type = SC_HANDLE;
    static Type invalid() noexcept { return nullptr; }
    static bool isValid(Type h) noexcept { return h != nullptr; }
    static void close(Type h) noexcept {
        const LastErrorKept kept;
        CloseServiceHandle(h);
    }
};
using ScopedScHandle = UniqueObject<ScHandleTraits>;

// The error of the call that has just failed. A failure without an error code reads
// "invalid argument", so that a warning never shows the text of success.
inline Error lastError() { return osErrorOrInvalid(GetLastError()); }

// "<call>: <system message>" for the call that has just failed.
inline Error lastErrorOf(std::string_view call) { return wrap(call, lastError()); }

// The path to hand to a wide-character file call: absolute paths past the classic limit go in
// extended-length form.
inline std::wstring filePath(const std::string& path) { return wide(extendedLengthPath(toUtf16(path))); }

}  // namespace velmora::platform::win32

namespace velmora::platform {

// An open file of the appending open. The launcher reads the handle to duplicate it.
struct FileState {
    win32::ScopedHandle handle;
};

}  // namespace velmora::platform
