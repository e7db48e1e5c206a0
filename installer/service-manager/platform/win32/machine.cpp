// The machine as the package's steps read and change it: processes, files and folders, owners
// and access lists, the administrator's SID, account names and machine registry strings.
#include "platform/win32/backend.hpp"
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on

#include <vector>

namespace velmora::platform {

static_assert(errorAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(win32calls::invalidFileAttributes == INVALID_FILE_ATTRIBUTES);
static_assert(win32calls::fileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(win32calls::fileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(win32calls::ownerSecurityInformation == OWNER_SECURITY_INFORMATION);
static_assert(win32calls::daclSecurityInformation == DACL_SECURITY_INFORMATION);
static_assert(win32calls::protectedDaclSecurityInformation == PROTECTED_DACL_SECURITY_INFORMATION);
static_assert(win32calls::unprotectedDaclSecurityInformation == UNPROTECTED_DACL_SECURITY_INFORMATION);
static_assert(win32calls::seDaclProtected == SE_DACL_PROTECTED);
static_assert(win32calls::longestFiniteWait == INFINITE - 1);

struct WatchState {
    win32::ScopedHandle process;
};

void WatchTraits::close(WatchState* watch) noexcept { delete watch; }

namespace {

// A block the system allocated with LocalAlloc for the caller (a security descriptor, a SID, a
// text), freed with LocalFree.
template <class Pointer>
struct LocalTraits {
    using Type = Pointer;
    static Type invalid() noexcept { return nullptr; }
    static bool isValid(Type p) noexcept { return p != nullptr; }
    static void close(Type p) noexcept {
        const win32::LastErrorKept kept;
        LocalFree(p);
    }
};
template <class Pointer>
using LocalBlock = UniqueObject<LocalTraits<Pointer>>;

struct RegKeyTraits {
    using Type = HKEY;
    static Type invalid() noexcept { return nullptr; }
    static bool isValid(Type h) noexcept { return h != nullptr; }
    static void close(Type h) noexcept {
        const win32::LastErrorKept kept;
        RegCloseKey(h);
    }
};
using RegKey = UniqueObject<RegKeyTraits>;

Result<LocalBlock<PSECURITY_DESCRIPTOR>> parseDescriptor(const std::string& sddl) {
    LocalBlock<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::wide(sddl).c_str(), SDDL_REVISION_1,
                                                              descriptor.put(), nullptr))
        return win32::lastError();
    return descriptor;
}

// The full path of the program a process was started from.
std::optional<std::string> imageOf(DWORD pid) {
    win32::ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    std::wstring image(32768, L'\0');
    auto size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return std::nullopt;
    return win32::narrow(std::wstring_view(image.data(), size));
}

}  // namespace

Result<std::vector<ProcessInfo>> listProcesses() {
    win32::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return win32::lastError();
    std::vector<ProcessInfo> list;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == 0) continue;  // the idle process
        std::optional<std::string> image = imageOf(entry.th32ProcessID);
        if (!image) continue;
        list.push_back(ProcessInfo{entry.th32ProcessID, entry.th32ParentProcessID, std::move(*image)});
    }
    // The walk ends with ERROR_NO_MORE_FILES; any other error cut it short.
    const DWORD end = GetLastError();
    if (end != ERROR_NO_MORE_FILES) return osErrorOrInvalid(end);
    return list;
}

Result<ProcessWatch> watchProcess(std::uint32_t pid) {
    win32::ScopedHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return win32::lastError();
    return ProcessWatch(new WatchState{std::move(process)});
}

Result<bool> waitProcessEnd(const ProcessWatch& process, std::chrono::nanoseconds timeout) {
    const DWORD r = WaitForSingleObject(process ? process->process.get() : nullptr,
                                        win32calls::waitMilliseconds(timeout));
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    return win32::lastError();
}

PathInfo pathInfo(const std::string& path) {
    return win32calls::pathInfoOf(GetFileAttributesW(win32::filePath(path).c_str()));
}

Result<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(win32::filePath(path).c_str(), GetFileExInfoStandard, &data))
        return win32::lastError();
    return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

Result<std::string> readFileRange(const std::string& path, std::uint64_t from, std::size_t max) {
    // Every sharing mode: the file may be one the service appends to, renames or deletes meanwhile.
    win32::ScopedHandle file(CreateFileW(win32::filePath(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return win32::lastError();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return win32::lastError();
    std::string text(win32calls::rangeLength(static_cast<std::uint64_t>(size.QuadPart), from, max), '\0');
    if (text.empty()) return text;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(from);
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return win32::lastError();
    std::size_t got = 0;
    while (got < text.size()) {
        // One read takes at most what a DWORD counts; the file may also have shrunk meanwhile.
        const std::size_t left = text.size() - got;
        const auto ask = static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000);
        DWORD n = 0;
        if (!ReadFile(file.get(), text.data() + got, ask, &n, nullptr)) return win32::lastError();
        if (n == 0) break;
        got += n;
    }
    text.resize(got);
    return text;
}

Err copyFile(const std::string& from, const std::string& to) {
    if (!CopyFileW(win32::filePath(from).c_str(), win32::filePath(to).c_str(), FALSE))
        return win32::lastError();
    return std::nullopt;
}

Err deleteFile(const std::string& path) {
    if (!DeleteFileW(win32::filePath(path).c_str())) return win32::lastError();
    return std::nullopt;
}

Err makeFolder(const std::string& path, const std::string& sddl) {
    auto descriptor = parseDescriptor(sddl);
    if (!descriptor) return descriptor.error();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    if (!CreateDirectoryW(win32::filePath(path).c_str(), &attributes)) return win32::lastError();
    return std::nullopt;
}

Result<std::string> readSecurity(const std::string& path) {
    constexpr SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    LocalBlock<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD r = GetNamedSecurityInfoW(win32::filePath(path).c_str(), SE_FILE_OBJECT, parts, nullptr,
                                          nullptr, nullptr, nullptr, descriptor.put());
    if (r != ERROR_SUCCESS) return osErrorOrInvalid(r);  // the code is the result
    LocalBlock<LPWSTR> text;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1, parts,
                                                              text.put(), nullptr))
        return win32::lastError();
    return win32::narrow(text.get());
}

Err writeSecurity(const std::string& path, const std::string& sddl) {
    auto descriptor = parseDescriptor(sddl);
    if (!descriptor) return descriptor.error();
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor->get(), &owner, &ownerDefaulted)) return win32::lastError();
    BOOL daclPresent = FALSE;
    PACL dacl = nullptr;
    BOOL daclDefaulted = FALSE;
    if (!GetSecurityDescriptorDacl(descriptor->get(), &daclPresent, &dacl, &daclDefaulted))
        return win32::lastError();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor->get(), &control, &revision)) return win32::lastError();
    const DWORD parts = win32calls::securityInformationOf(owner != nullptr, daclPresent != FALSE, control);
    std::wstring name = win32::filePath(path);
    const DWORD r = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, parts, owner, nullptr, dacl, nullptr);
    if (r != ERROR_SUCCESS) return osErrorOrInvalid(r);
    return std::nullopt;
}

Result<std::string> administratorSid() {
    win32::ScopedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return win32::lastError();
    const win32calls::SizedRead user = win32calls::readSized([&](unsigned char* buffer, std::uint32_t size) {
        DWORD needed = 0;
        if (GetTokenInformation(token.get(), TokenUser, buffer, size, &needed))
            return win32calls::SizedAnswer{true, 0, 0};
        const DWORD error = GetLastError();
        return win32calls::SizedAnswer{false, error, needed};
    });
    if (!user.ok) return osErrorOrInvalid(user.error);
    // SECURITY_MAX_SID_SIZE bytes hold any SID.
    alignas(DWORD) BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(administrators);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize))
        return win32::lastError();
    // With no token, the check is made on the caller's own, and an Administrators group that is
    // there only to deny (a token that UAC filtered) does not count.
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) return win32::lastError();
    if (!member) return std::string();
    const auto* tokenUser = reinterpret_cast<const TOKEN_USER*>(user.buffer.data());
    LocalBlock<LPWSTR> text;
    if (!ConvertSidToStringSidW(tokenUser->User.Sid, text.put())) return win32::lastError();
    return win32::narrow(text.get());
}

std::string accountName(const std::string& sid) {
    LocalBlock<PSID> binary;
    if (!ConvertStringSidToSidW(win32::wide(sid).c_str(), binary.put())) return sid;
    // Names and domains are short; a second call takes the sizes the first one asked for.
    std::wstring name(256, L'\0');
    std::wstring domain(256, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto nameSize = static_cast<DWORD>(name.size());
        auto domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use{};
        if (LookupAccountSidW(nullptr, binary.get(), name.data(), &nameSize, domain.data(), &domainSize,
                              &use))
            return win32calls::accountText(std::u16string(domain.begin(), domain.begin() + domainSize),
                                           std::u16string(name.begin(), name.begin() + nameSize));
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        name.resize(nameSize);
        domain.resize(domainSize);
    }
    return sid;
}

Err writeMachineStrings(const std::string& key,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    RegKey opened;
    const LSTATUS made = RegCreateKeyExW(HKEY_LOCAL_MACHINE, win32::wide(key).c_str(), 0, nullptr, 0,
                                         KEY_WOW64_64KEY | KEY_SET_VALUE, nullptr, opened.put(), nullptr);
    if (made != ERROR_SUCCESS) return osErrorOrInvalid(static_cast<DWORD>(made));  // the code is the result
    for (const auto& [name, value] : values) {
        const std::wstring data = win32::wide(value);
        const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with its NUL
        const LSTATUS set = RegSetValueExW(opened.get(), win32::wide(name).c_str(), 0, REG_SZ,
                                           reinterpret_cast<const BYTE*>(data.c_str()), bytes);
        if (set != ERROR_SUCCESS) return osErrorOrInvalid(static_cast<DWORD>(set));
    }
    return std::nullopt;
}

}  // namespace velmora::platform
