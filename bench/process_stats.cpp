// This process's resource figures and its own folder, per system.
#include "bench_support.hpp"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, whose types they use.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace velmora::bench {

#ifdef _WIN32

fs::path ownDir() {
    std::wstring buf(1024, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf).parent_path();
}

namespace {

// The system handle table's entries (SystemExtendedHandleInformation) that belong to this
// process. Wine 8's GetProcessHandleCount answers 0 whatever is open; this table is real.
struct HandleEntry {
    void* object;
    ULONG_PTR pid;
    ULONG_PTR value;
    ULONG access;
    USHORT backTrace;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};

long handlesInSystemTable() {
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll ? reinterpret_cast<Query>(
                             reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                       : nullptr;
    if (!query) return -1;
    constexpr ULONG systemExtendedHandleInformation = 64;
    constexpr LONG infoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const LONG status =
            query(systemExtendedHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
        if (status == infoLengthMismatch) {
            buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0) return -1;
        break;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buf.data());
    const ULONG_PTR self = GetCurrentProcessId();
    long n = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i)
        if (table->entries[i].pid == self) ++n;
    return n;
}

}  // namespace

ProcessStats sampleSelf() {
    ProcessStats s;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) s.apiHandles = static_cast<long>(handles);
    s.handles = handlesInSystemTable();

    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        const DWORD self = GetCurrentProcessId();
        THREADENTRY32 te{};
        te.dwSize = sizeof te;
        long n = 0;
        for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
            if (te.th32OwnerProcessID == self) ++n;
        CloseHandle(snap);
        s.threads = n;
    }

    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        s.rssKb = static_cast<long>(pmc.WorkingSetSize / 1024);
    return s;
}

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

fs::path ownDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

namespace {

long entries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace

ProcessStats sampleSelf() {
    ProcessStats s;
    s.handles = entries("/proc/self/fd") - 1;  // less the listing's own descriptor
    s.threads = entries("/proc/self/task");
    std::istringstream status(readText("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    return s;
}

bool underWine() { return false; }

#endif

}  // namespace velmora::bench
