// The service-start test: is this process's parent the SCM's services.exe in session 0?
#include "platform/win32/win32.hpp"

#include <optional>
#include <vector>

namespace velmora::platform {

namespace {

using NtStatus = LONG;
constexpr NtStatus statusInfoLengthMismatch = static_cast<NtStatus>(0xC0000004L);
constexpr ULONG processBasicInformation = 0;
constexpr ULONG systemProcessInformation = 5;

// The documented prefixes of the records ntdll fills in; defined here because the SDK headers
// of the toolchains disagree about their members.
struct BasicProcessInfo {
    NtStatus exitStatus;
    void* pebBaseAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR inheritedFromUniqueProcessId;
};

struct CountedUnicode {
    USHORT length;  // in bytes
    USHORT maximumLength;
    wchar_t* buffer;
};

struct ProcessEntry {
    ULONG nextEntryOffset;
    ULONG numberOfThreads;
    BYTE reserved1[48];
    CountedUnicode imageName;
    LONG basePriority;
    HANDLE uniqueProcessId;
    void* reserved2;
    ULONG handleCount;
    ULONG sessionId;
};

using QueryInformationProcessFn = NtStatus(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using QuerySystemInformationFn = NtStatus(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using StatusToDosErrorFn = ULONG(WINAPI*)(NtStatus);

template <class Fn>
Fn ntdllFunction(HMODULE ntdll, const char* name) {
    // GetProcAddress gives a generic function pointer; the cast through void* is the usual way.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

Error ntError(HMODULE ntdll, std::string_view call, NtStatus status) {
    auto toDos = ntdllFunction<StatusToDosErrorFn>(ntdll, "RtlNtStatusToDosError");
    ULONG code = toDos ? toDos(status) : 0;
    if (code == 0) code = ERROR_INVALID_FUNCTION;
    return wrap(call, osError(code));
}

}  // namespace

Result<bool> IsServiceProcess() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return win32::lastErrorOf("GetModuleHandle(ntdll)");
    auto queryProcess = ntdllFunction<QueryInformationProcessFn>(ntdll, "NtQueryInformationProcess");
    auto querySystem = ntdllFunction<QuerySystemInformationFn>(ntdll, "NtQuerySystemInformation");
    if (!queryProcess || !querySystem) return osError(ERROR_PROC_NOT_FOUND);

    BasicProcessInfo self{};
    NtStatus status = queryProcess(GetCurrentProcess(), processBasicInformation, &self, sizeof(self), nullptr);
    if (status < 0) return ntError(ntdll, "NtQueryInformationProcess", status);
    const ULONG_PTR parentId = self.inheritedFromUniqueProcessId;

    // The list grows between the size query and the read; retry until it fits.
    std::vector<unsigned char> buffer(256 * 1024);
    for (;;) {
        ULONG needed = 0;
        status = querySystem(systemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status != statusInfoLengthMismatch) break;
        buffer.resize((needed > buffer.size() ? needed : buffer.size()) + 64 * 1024);
    }
    if (status < 0) return ntError(ntdll, "NtQuerySystemInformation", status);

    const bool underWine = ntdllFunction<void (*)()>(ntdll, "wine_get_version") != nullptr;

    std::optional<win32calls::ParentFacts> parent;
    for (std::size_t offset = 0; offset + sizeof(ProcessEntry) <= buffer.size();) {
        const auto* entry = reinterpret_cast<const ProcessEntry*>(buffer.data() + offset);
        if (reinterpret_cast<ULONG_PTR>(entry->uniqueProcessId) == parentId) {
            std::wstring_view image(entry->imageName.buffer ? entry->imageName.buffer : L"",
                                    entry->imageName.buffer ? entry->imageName.length / sizeof(wchar_t) : 0);
            parent = win32calls::ParentFacts{entry->sessionId, std::u16string(image.begin(), image.end())};
            break;
        }
        if (entry->nextEntryOffset == 0) break;
        offset += entry->nextEntryOffset;
    }
    return win32calls::isServiceStart(parent, underWine);
}

}  // namespace velmora::platform
