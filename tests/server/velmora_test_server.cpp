// The stand-in for velmora in the tests: each start records itself in runs.txt beside the
// executable and does what the matching line of plan.txt there says.
//
// Plan line keys (space-separated key=value): exit=<code> (decimal or 0x hex), sleep_ms=<n>,
// hang=1, out=<text>, err=<text> (with \n \s \\ escapes), grandchild=1, crash=1, info=1.
// info=1 appends one line to info.txt: pid, whether standard input is the null device, and
// (POSIX) the open descriptors, whether 1 and 2 are non-blocking, VELMORA_TEST_PROBE_ENV and
// the working directory, last.
// Actions run in this order: info, grandchild, out, err, sleep, crash, hang, exit, so that
// output can announce a grandchild that is already running.
// Other roles (Windows only), chosen by VELMORA_TEST_ROLE, answer for the scripts instead:
//   control  sends the control code VELMORA_TEST_CONTROL to the service VELMORA_TEST_SERVICE and
//            exits with the outcome;
//   state    prints the state and Win32 exit code of the service VELMORA_TEST_SERVICE
//            ("4 0"), or "absent" when the service manager has no such service;
//   sddl     prints the owner and access list of the file or folder VELMORA_TEST_PATH as
//            SDDL ("O:...D:...");
//   session  prints the session id of the process VELMORA_TEST_PID.
// A role that cannot answer prints nothing on standard output, says why on standard error and
// exits with the system's error code.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The service control and security descriptor calls, which the lean <windows.h> leaves out.
#include <aclapi.h>
#include <sddl.h>
#include <winsvc.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- the few OS operations the server needs, per system

#ifdef _WIN32

std::string toUtf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring toWide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::wstring ownPathW() {
    std::wstring buf(512, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// A variable of the environment as the system holds it (UTF-16): getenv would give it in the
// ANSI code page, which cannot hold every path.
bool envW(const wchar_t* name, std::wstring& out) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return false;
    out.assign(n, L'\0');
    n = GetEnvironmentVariableW(name, out.data(), n);
    out.resize(n);
    return true;
}

std::string ownDir() {
    std::string path = toUtf8(ownPathW());
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

std::string joinDir(const std::string& dir, const char* name) { return dir + "\\" + name; }

std::string currentDir() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    buf.resize(n);
    return toUtf8(buf);
}

unsigned long currentPid() { return GetCurrentProcessId(); }

bool readWhole(const std::string& path, std::string& out) {
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(h);
    return true;
}

void appendText(const std::string& path, const std::string& text) {
    HANDLE h = CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD n = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
}

void writeStd(bool toErr, const std::string& text) {
    HANDLE h = GetStdHandle(toErr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD n = 0;
    if (h && h != INVALID_HANDLE_VALUE)
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

void sleepMs(unsigned long ms) { Sleep(ms); }

[[noreturn]] void blockForever() {
    for (;;) Sleep(INFINITE);
}

[[noreturn]] void exitWith(std::uint32_t code) { ExitProcess(code); }

std::string infoLine() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // The null device is a character device that is not a console.
    bool stdinNull =
        in && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_CHAR && !GetConsoleMode(in, &mode);
    std::string probe = "-";
    if (const char* v = std::getenv("VELMORA_TEST_PROBE_HANDLE")) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(v, nullptr, 0)));
        DWORD flags = 0;
        probe = GetHandleInformation(h, &flags) ? "1" : "0";
    }
    return "pid=" + std::to_string(currentPid()) + " stdin_null=" + (stdinNull ? "1" : "0") +
           " probe=" + probe + " cwd=" + currentDir() + "\n";
}

// Waits until the supervisor has put this process into its job, so that the grandchild starts
// inside it whatever the timing. Nothing signals the assignment, so this looks every
// millisecond; after ten seconds it goes on, and the tests then see the grandchild survive.
void awaitJob() {
    for (int i = 0; i < 10000; ++i) {
        BOOL inJob = FALSE;
        if (IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) && inJob) return;
        Sleep(1);
    }
}

// Starts the grandchild once in the job and waits until it has written its pid: it writes one
// byte into the inherited pipe after that, or the pipe breaks when it dies first.
void startGrandchild() {
    awaitJob();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return;
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    SetEnvironmentVariableW(L"VELMORA_TEST_ROLE", L"grandchild");
    SetEnvironmentVariableW(L"VELMORA_TEST_READY_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(w)).c_str());
    std::wstring self = ownPathW();
    std::wstring line = L"\"" + self + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok =
        CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableW(L"VELMORA_TEST_ROLE", nullptr);
    SetEnvironmentVariableW(L"VELMORA_TEST_READY_HANDLE", nullptr);
    CloseHandle(w);
    if (ok) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        char b = 0;
        DWORD n = 0;
        ReadFile(r, &b, 1, &n, nullptr);
    }
    CloseHandle(r);
}

void signalReady() {
    if (const char* v = std::getenv("VELMORA_TEST_READY_HANDLE")) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(v, nullptr, 10)));
        DWORD n = 0;
        WriteFile(h, "r", 1, &n, nullptr);
        CloseHandle(h);
    }
}

[[noreturn]] void crashNow() {
    int* volatile p = nullptr;
    *p = 1;
    ExitProcess(0xC0000005u);
}

// The "control" role: sends one control code to a service through ControlService, for the
// scenarios (sc.exe under Wine cannot interrogate or send a user code). Exits with 0 when the
// SCM took the control, else with the system's error code.
[[noreturn]] void sendControl(const std::string& service, unsigned long code) {
    DWORD rc = 0;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) exitWith(GetLastError());
    SC_HANDLE handle =
        OpenServiceW(scm, toWide(service).c_str(), SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
    if (!handle) {
        rc = GetLastError();
    } else {
        SERVICE_STATUS status{};
        if (!ControlService(handle, code, &status)) rc = GetLastError();
        CloseServiceHandle(handle);
    }
    CloseServiceHandle(scm);
    exitWith(rc);
}

// Ends a role that cannot answer: what failed on standard error, the error code as the status.
[[noreturn]] void roleFailed(const std::string& what, DWORD code) {
    writeStd(true, what + ": error " + std::to_string(code) + "\n");
    exitWith(code != 0 ? code : ERROR_GEN_FAILURE);
}

// The "state" role: one line, "STATE WIN32-EXIT-CODE" (4 running, 1 stopped, ...), or "absent"
// when the service does not exist; any other failure of the query is no answer at all.
[[noreturn]] void printState(const std::wstring& service) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) roleFailed("OpenSCManagerW", GetLastError());
    SC_HANDLE handle = OpenServiceW(scm, service.c_str(), SERVICE_QUERY_STATUS);
    if (!handle) {
        DWORD rc = GetLastError();
        CloseServiceHandle(scm);
        if (rc != ERROR_SERVICE_DOES_NOT_EXIST) roleFailed("OpenServiceW", rc);
        writeStd(false, "absent\n");
        exitWith(0);
    }
    SERVICE_STATUS status{};
    BOOL ok = QueryServiceStatus(handle, &status);
    DWORD rc = GetLastError();
    CloseServiceHandle(handle);
    CloseServiceHandle(scm);
    if (!ok) roleFailed("QueryServiceStatus", rc);
    writeStd(false,
             std::to_string(status.dwCurrentState) + " " + std::to_string(status.dwWin32ExitCode) + "\n");
    exitWith(0);
}

// The "session" role: the session a process runs in.
[[noreturn]] void printSession(DWORD pid) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) roleFailed("ProcessIdToSessionId", GetLastError());
    writeStd(false, std::to_string(session) + "\n");
    exitWith(0);
}

// The "sddl" role: the owner and the access list of a path, read back as the system holds them.
[[noreturn]] void printSddl(const std::wstring& path) {
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) roleFailed("GetNamedSecurityInfoW", rc);
    LPWSTR text = nullptr;
    BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr);
    rc = GetLastError();
    LocalFree(sd);
    if (!ok) roleFailed("ConvertSecurityDescriptorToStringSecurityDescriptorW", rc);
    std::string line = toUtf8(text) + "\n";
    LocalFree(text);
    writeStd(false, line);
    exitWith(0);
}

#else  // POSIX

std::string ownPath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string ownDir() {
    std::string path = ownPath();
    std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? "." : (cut == 0 ? "/" : path.substr(0, cut));
}

std::string joinDir(const std::string& dir, const char* name) { return dir + "/" + name; }

std::string currentDir() {
    std::string buf(4096, '\0');
    if (!getcwd(buf.data(), buf.size())) return "?";
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

unsigned long currentPid() { return static_cast<unsigned long>(getpid()); }

bool readWhole(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

void writeAll(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void appendText(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, text);
    close(fd);
}

void writeStd(bool toErr, const std::string& text) { writeAll(toErr ? 2 : 1, text); }

void sleepMs(unsigned long ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void blockForever() {
    for (;;) pause();
}

[[noreturn]] void exitWith(std::uint32_t code) { _exit(static_cast<int>(code & 0xFF)); }

bool isNullDevice(int fd) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

int openFdCount() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

std::string nonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? "?" : (flags & O_NONBLOCK) ? "1" : "0";
}

std::string infoLine() {
    const char* probe = std::getenv("VELMORA_TEST_PROBE_ENV");
    return "pid=" + std::to_string(currentPid()) + " stdin_null=" + (isNullDevice(0) ? "1" : "0") +
           " fds=" + std::to_string(openFdCount()) + " nonblock=" + nonBlocking(1) + nonBlocking(2) +
           " env=" + (probe ? probe : "-") + " cwd=" + currentDir() + "\n";
}

void startGrandchild() {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the grandchild
    std::string self = ownPath();
    setenv("VELMORA_TEST_ROLE", "grandchild", 1);
    setenv("VELMORA_TEST_READY_FD", std::to_string(fds[1]).c_str(), 1);
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
    unsetenv("VELMORA_TEST_ROLE");
    unsetenv("VELMORA_TEST_READY_FD");
    close(fds[1]);
    if (rc == 0) {
        char b = 0;
        while (read(fds[0], &b, 1) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
}

void signalReady() {
    if (const char* v = std::getenv("VELMORA_TEST_READY_FD")) {
        int fd = std::atoi(v);
        writeAll(fd, "r");
        close(fd);
    }
}

[[noreturn]] void crashNow() {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);  // a null write may be compiled into a trap at higher optimisation levels
    abort();
}

#endif

// ---- plan

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 's' ? ' ' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Plan {
    std::uint32_t exitCode = 0;
    unsigned long sleepMs = 0;
    bool hang = false, grandchild = false, crash = false, info = false;
    bool hasOut = false, hasErr = false;
    std::string out, err;
};

Plan parsePlan(std::string_view line) {
    Plan p;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        std::string_view tok = line.substr(i, j - i);
        i = j + 1;
        std::size_t eq = tok.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(tok.substr(0, eq));
        std::string value(tok.substr(eq + 1));
        if (key == "exit")
            p.exitCode = static_cast<std::uint32_t>(std::strtoull(value.c_str(), nullptr, 0));
        else if (key == "sleep_ms")
            p.sleepMs = std::strtoul(value.c_str(), nullptr, 10);
        else if (key == "hang")
            p.hang = value == "1";
        else if (key == "grandchild")
            p.grandchild = value == "1";
        else if (key == "crash")
            p.crash = value == "1";
        else if (key == "info")
            p.info = value == "1";
        else if (key == "out")
            p.hasOut = true, p.out = unescape(value);
        else if (key == "err")
            p.hasErr = true, p.err = unescape(value);
    }
    return p;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        i = j + 1;
    }
    return lines;
}

}  // namespace

int main() {
    const std::string dir = ownDir();
    const char* roleName = std::getenv("VELMORA_TEST_ROLE");
    const std::string_view role = roleName ? roleName : "";
#ifdef _WIN32
    if (role == "control") {
        const char* service = std::getenv("VELMORA_TEST_SERVICE");
        const char* code = std::getenv("VELMORA_TEST_CONTROL");
        if (!service || !code) exitWith(ERROR_INVALID_PARAMETER);
        sendControl(service, std::strtoul(code, nullptr, 10));
    }
    if (role == "state") {
        std::wstring service;
        if (!envW(L"VELMORA_TEST_SERVICE", service))
            roleFailed("VELMORA_TEST_SERVICE is not set", ERROR_INVALID_PARAMETER);
        printState(service);
    }
    if (role == "session") {
        const char* pid = std::getenv("VELMORA_TEST_PID");
        if (!pid) roleFailed("VELMORA_TEST_PID is not set", ERROR_INVALID_PARAMETER);
        printSession(static_cast<DWORD>(std::strtoul(pid, nullptr, 10)));
    }
    if (role == "sddl") {
        std::wstring path;
        if (!envW(L"VELMORA_TEST_PATH", path))
            roleFailed("VELMORA_TEST_PATH is not set", ERROR_INVALID_PARAMETER);
        printSddl(path);
    }
#endif
    if (role == "grandchild") {
        appendText(joinDir(dir, "grandchildren.txt"), std::to_string(currentPid()) + "\n");
        signalReady();
        blockForever();
    }

    // One run at a time is all the tests start, so counting and then appending is enough.
    std::string runs;
    readWhole(joinDir(dir, "runs.txt"), runs);
    std::size_t run = splitLines(runs).size() + 1;
    appendText(joinDir(dir, "runs.txt"),
               std::to_string(run) + " " + std::to_string(currentPid()) + " " + currentDir() + "\n");

    std::string planText;
    if (!readWhole(joinDir(dir, "plan.txt"), planText)) exitWith(0);
    std::vector<std::string> lines = splitLines(planText);
    if (lines.empty()) exitWith(0);
    Plan plan = parsePlan(lines[run <= lines.size() ? run - 1 : lines.size() - 1]);

    if (plan.info) appendText(joinDir(dir, "info.txt"), infoLine());
    if (plan.grandchild) startGrandchild();
    if (plan.hasOut) writeStd(false, plan.out + "\n");
    if (plan.hasErr) writeStd(true, plan.err + "\n");
    if (plan.sleepMs) sleepMs(plan.sleepMs);
    if (plan.crash) crashNow();
    if (plan.hang) blockForever();
    exitWith(plan.exitCode);
}
