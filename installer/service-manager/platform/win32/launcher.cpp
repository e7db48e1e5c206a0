// The process launcher: CreateProcessW with exactly three inherited handles, the wait and the kill.
#include <memory>
#include <mutex>
#include <vector>

#include "platform/environment.hpp"
#include "platform/win32/backend.hpp"

namespace velmora::platform {

static_assert(createNewProcessGroup == CREATE_NEW_PROCESS_GROUP);
static_assert(win32calls::createUnicodeEnvironment == CREATE_UNICODE_ENVIRONMENT);
static_assert(win32calls::extendedStartupInfoPresent == EXTENDED_STARTUPINFO_PRESENT);
static_assert(win32calls::startfUseStdHandles == STARTF_USESTDHANDLES);

// The wait and the kill may run at the same time on two threads. The wait owns `process` and
// releases it when it has ended; the kill goes through its own terminate-only duplicate, so it
// never touches a handle that the wait may be closing.
struct ChildState {
    win32::ScopedHandle process;    // the waiter's; emptied when the wait ends
    win32::ScopedHandle terminate;  // the killer's; lives until the Child is destroyed
    win32::ScopedHandle wake;       // auto-reset event that wakes waitChildOrWake
    std::mutex m;
    bool waitEnded = false;
};

void ChildTraits::close(ChildState* child) noexcept { delete child; }

namespace {

std::vector<std::string> processEnvironment() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* p = block; *p != L'\0';) {
        std::wstring_view entry(p);
        entries.push_back(win32::narrow(entry));
        p += entry.size() + 1;
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

FileKind statFile(const std::string& path) {
    const std::wstring name = win32::filePath(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::file;
}

// Two paths name the same file when volume and file index agree (a relative and an absolute
// spelling, or a short and a long name, of one file).
bool sameFile(const std::string& a, const std::string& b) {
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        const std::wstring name = win32::filePath(path);
        win32::ScopedHandle h(CreateFileW(name.c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return h && GetFileInformationByHandle(h.get(), &info);
    };
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    if (!identity(a, x) || !identity(b, y)) return false;
    return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// A copy of `h` that the child can inherit, with the same access (append-only stays append-only).
win32::ScopedHandle duplicateForChild(HANDLE h) {
    win32::ScopedHandle copy;
    HANDLE self = GetCurrentProcess();
    DuplicateHandle(self, h, self, copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!storage_.empty() && InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<Child> launch(const Command& cmd) {
    const std::vector<std::string> environment = processEnvironment();

    LookupContext lookup;
    lookup.environment = environment;
    lookup.workDir = cmd.dir;
    lookup.stat = statFile;
    lookup.sameFile = sameFile;
    Result<std::string> resolved = resolveExecutable(cmd.path, lookup);
    if (!resolved) return resolved.error();
    const std::string& file = resolved.value();
    auto refused = [&file](DWORD code) { return wrap("fork/exec " + file, osErrorOrInvalid(code)); };

    // Made before the child exists, so that failing to make it leaves nothing running.
    win32::ScopedHandle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!wake) return refused(GetLastError());

    win32::ScopedHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) return refused(GetLastError());

    // The three copies are the only handles the child inherits; all are closed when we return.
    win32::ScopedHandle stdIn = duplicateForChild(nul.get());
    if (!stdIn) return refused(GetLastError());
    win32::ScopedHandle stdOut, stdErr;
    if (cmd.out && *cmd.out) {
        stdOut = duplicateForChild((*cmd.out)->handle.get());
        if (!stdOut) return refused(GetLastError());
    }
    if (cmd.err && *cmd.err) {
        stdErr = duplicateForChild((*cmd.err)->handle.get());
        if (!stdErr) return refused(GetLastError());
    }
    const win32calls::LaunchCall call = win32calls::launchCall(cmd, file, environment);
    std::vector<HANDLE> inherited;
    for (std::uintptr_t h : win32calls::inheritedHandles(reinterpret_cast<std::uintptr_t>(stdIn.get()),
                                                         reinterpret_cast<std::uintptr_t>(stdOut.get()),
                                                         reinterpret_cast<std::uintptr_t>(stdErr.get())))
        inherited.push_back(reinterpret_cast<HANDLE>(h));

    AttributeList attributes(1);
    if (!attributes.get()) return refused(GetLastError());
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return refused(GetLastError());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = call.startupFlags;
    si.StartupInfo.hStdInput = stdIn.get();
    si.StartupInfo.hStdOutput = stdOut.get();
    si.StartupInfo.hStdError = stdErr.get();
    si.lpAttributeList = attributes.get();

    const std::wstring application = win32::wide(call.applicationName);
    std::wstring commandLine = win32::wide(call.commandLine);
    std::wstring envBlock = win32::wide(call.environment);
    const std::optional<std::wstring> dir = win32::wideOpt(call.currentDirectory);

    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                        call.inheritHandles ? TRUE : FALSE, call.creationFlags, envBlock.data(),
                        win32::orNull(dir), &si.StartupInfo, &pi))
        return refused(GetLastError());
    win32::ScopedHandle process(pi.hProcess);
    win32::ScopedHandle thread(pi.hThread);
    thread.reset();

    auto state = UniqueObject<ChildTraits>(new ChildState);
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, process.get(), self, state->terminate.put(), PROCESS_TERMINATE, FALSE, 0)) {
        // Without its own handle the kill could race the wait's close; stop the child now.
        const DWORD code = GetLastError();
        TerminateProcess(process.get(), 1);
        return refused(code);
    }
    state->process = std::move(process);
    state->wake = std::move(wake);
    return Child{static_cast<std::uint32_t>(pi.dwProcessId), std::move(state)};
}

namespace {

// The wait result once `waited` (the outcome of a wait on the process) is known; then the
// process handle is released.
Err finishWait(ChildState& s, DWORD waited, DWORD endedAt, std::string_view call) {
    Err result;
    if (waited == WAIT_FAILED) {
        result = win32::lastErrorOf(call);
    } else if (waited != endedAt) {
        result = Error::make("unexpected result from " + std::string(call));
    } else {
        DWORD code = 0;
        if (!GetExitCodeProcess(s.process.get(), &code))
            result = win32::lastErrorOf("GetExitCodeProcess");
        else if (code != 0)
            result = Error::exitStatus(code);
    }
    std::lock_guard lock(s.m);
    s.waitEnded = true;
    s.process.reset();
    return result;
}

}  // namespace

Error childGone() { return osError(ERROR_INVALID_HANDLE); }

Err waitChild(Child& child) {
    if (!child.state) return childGone();
    ChildState& s = *child.state;
    HANDLE process = s.process.get();  // only a wait ever empties it
    if (!process) return childGone();
    return finishWait(s, WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0, "WaitForSingleObject");
}

ChildWait waitChildOrWake(Child& child) {
    if (!child.state) return {true, childGone()};
    ChildState& s = *child.state;
    if (!s.process) return {true, childGone()};
    // The process first: when both are signalled the lowest index is reported.
    const HANDLE both[] = {s.process.get(), s.wake.get()};
    const DWORD waited = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0 + 1) return {false, std::nullopt};
    return {true, finishWait(s, waited, WAIT_OBJECT_0, "WaitForMultipleObjects")};
}

void wakeWaiter(const Child& child) {
    if (child.state) SetEvent(child.state->wake.get());
}

Err killChild(Child& child) {
    if (!child.state) return childGone();
    ChildState& s = *child.state;
    // Under the lock so that a kill that finds the wait ended never terminates anything.
    std::lock_guard lock(s.m);
    if (s.waitEnded) return childGone();
    if (!TerminateProcess(s.terminate.get(), 1)) return win32::lastErrorOf("TerminateProcess");
    return std::nullopt;
}

}  // namespace velmora::platform
