// The POSIX launcher with the test server: what reaches the child, exit codes, kill and wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.hpp"
#include "platform/posix/backend.hpp"
#include "posix/posix_support.hpp"

namespace velmora::platform {
namespace {

using posixtest::field;
using posixtest::installServer;
using posixtest::readFile;
using posixtest::readLines;
using posixtest::ScratchDir;
namespace fs = std::filesystem;

struct Outputs {
    File out, err;
};

Outputs openOutputs(const ScratchDir& dir) {
    auto out = openAppend(dir.str("stdout.log"));
    auto err = openAppend(dir.str("stderr.log"));
    EXPECT_TRUE(out.ok() && err.ok());
    return Outputs{std::move(out.value()), std::move(err.value())};
}

Command commandFor(const std::string& path, const std::string& dir, const Outputs& o) {
    Command cmd;
    cmd.path = path;
    cmd.dir = dir;
    cmd.out = &o.out;
    cmd.err = &o.err;
    cmd.creationFlags = 0x200;
    return cmd;
}

// Launches and waits; gives the wait result's text, "<nil>" for none.
std::string runToEnd(const Command& cmd) {
    auto child = launch(cmd);
    if (!child.ok()) return "launch: " + child.error().message();
    Err result = waitChild(child.value());
    return result ? result->message() : "<nil>";
}

TEST(PosixLauncher, OutputLandsByteForByteAcrossRuns) {
    ScratchDir dir;
    fs::path exe =
        installServer(dir.path() / "bin", "out=first\\sline err=e1\nout=second\\nmore err=e2 exit=3\n");
    posixtest::writeFile(dir.path() / "stdout.log", "kept");
    for (int run = 0; run < 2; ++run) {
        Outputs o = openOutputs(dir);
        runToEnd(commandFor(exe.string(), dir.str("bin"), o));
    }
    EXPECT_EQ(readFile(dir.path() / "stdout.log"), "keptfirst line\nsecond\nmore\n");
    EXPECT_EQ(readFile(dir.path() / "stderr.log"), "e1\ne2\n");
    EXPECT_EQ(readLines(dir.path() / "bin" / "runs.txt").size(), 2u);
}

// Puts `fd` in place of this process's standard input until destroyed.
class StdinReplaced {
public:
    explicit StdinReplaced(int fd) : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) {
        ::dup2(fd, STDIN_FILENO);
    }
    ~StdinReplaced() {
        if (saved_ < 0) {
            ::close(STDIN_FILENO);
            return;
        }
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StdinReplaced(const StdinReplaced&) = delete;
    StdinReplaced& operator=(const StdinReplaced&) = delete;

private:
    int saved_;
};

// What reaches the child, whatever the launching process holds: the null device as standard
// input even when the launcher's own is something else, the two files as blocking 1 and 2
// even when the service's descriptors are non-blocking (as a pipe's or a device's are), no
// other descriptor, its own process group and working directory, the environment.
TEST(PosixLauncher, WhatReachesTheChild) {
    struct Case {
        const char* label;
        bool fifoOut;      // standard output is a FIFO with a reader
        bool nonBlocking;  // the service's descriptors of both files are non-blocking
    };
    const Case cases[] = {
        {"regular files", false, false},
        {"non-blocking descriptors, output a FIFO", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        fs::path exe = installServer(dir.path() / "bin", "info=1\n");
        fs::create_directory(dir.path() / "work");
        int reader = -1;
        if (c.fifoOut) {
            ASSERT_EQ(::mkfifo(dir.str("stdout.log").c_str(), 0600), 0);
            reader = ::open(dir.str("stdout.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        Outputs o = openOutputs(dir);
        if (c.nonBlocking) {
            for (const File* f : {&o.out, &o.err}) {
                ASSERT_EQ(::fcntl((*f)->fd.get(), F_SETFL, ::fcntl((*f)->fd.get(), F_GETFL) | O_NONBLOCK), 0);
            }
        }
        // Standard input of the launching process: a regular file, not the null device.
        posixtest::writeFile(dir.path() / "stdin.txt", "not the null device\n");
        const int input = ::open(dir.str("stdin.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        // A descriptor this process would hand to every exec'd child: the launcher must not.
        int leaky = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(leaky, 0);
        ::setenv("VELMORA_TEST_PROBE_ENV", "inherited", 1);
        Result<Child> child = Error::make("not launched");
        {
            StdinReplaced replaced(input);
            struct stat st {};
            ASSERT_TRUE(::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode));
            child = launch(commandFor(exe.string(), dir.str("work"), o));
        }
        ::unsetenv("VELMORA_TEST_PROBE_ENV");
        ::close(leaky);
        ::close(input);
        ASSERT_TRUE(child.ok()) << child.error().message();
        EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid)), static_cast<pid_t>(child->pid));
        EXPECT_FALSE(waitChild(child.value()).has_value());
        if (reader >= 0) ::close(reader);

        auto info = readLines(dir.path() / "bin" / "info.txt");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(field(info[0], "pid"), std::to_string(child->pid));
        EXPECT_EQ(field(info[0], "stdin_null"), "1");
        EXPECT_EQ(field(info[0], "fds"), "3");
        EXPECT_EQ(field(info[0], "nonblock"), "00");
        EXPECT_EQ(field(info[0], "env"), "inherited");
        EXPECT_EQ(field(info[0], "cwd"), dir.str("work"));
    }
}

TEST(PosixLauncher, RelativePathCountsFromTheWorkingDirectory) {
    // "bin/server" with working directory "bin" runs bin/bin/server, as on Windows.
    ScratchDir dir;
    fs::path exe = installServer(dir.path() / "bin" / "bin", "exit=0\n");
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    Outputs o = openOutputs(dir);
    std::string result = runToEnd(commandFor("bin/velmora-test-server", "bin", o));
    fs::current_path(old);
    EXPECT_EQ(result, "<nil>");
    auto runs = readLines(dir.path() / "bin" / "bin" / "runs.txt");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].substr(runs[0].rfind(' ') + 1), dir.str("bin"));
}

TEST(PosixLauncher, BareNameIsFoundThroughAbsolutePathEntriesOnly) {
    ScratchDir dir;
    installServer(dir.path() / "bin", "exit=3\n");
    const char* oldPath = std::getenv("PATH");
    std::string saved = oldPath ? oldPath : "";
    Outputs o = openOutputs(dir);

    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    ::setenv("PATH", ("/nonexistent::bin:" + dir.str("bin")).c_str(), 1);
    std::string found = runToEnd(commandFor("velmora-test-server", ".", o));
    ::setenv("PATH", "bin:/nonexistent", 1);
    std::string relativeOnly = runToEnd(commandFor("velmora-test-server", ".", o));
    ::setenv("PATH", saved.c_str(), 1);
    fs::current_path(old);

    EXPECT_EQ(found, "exit status 3");
    EXPECT_EQ(relativeOnly, "launch: exec: \"velmora-test-server\": executable file not found in $PATH");
}

int openDescriptorCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// True when a child of this process has ended and waits to be collected.
bool childLeftToCollect() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Each refusal in its own words, with no descriptor and no process left behind.
TEST(PosixLauncher, LaunchErrors) {
    ScratchDir dir;
    posixtest::writeFile(dir.path() / "plain.txt", "not a program");
    fs::path exe = installServer(dir.path() / "bin", "exit=0\n");
    Outputs o = openOutputs(dir);
    struct Case {
        std::string path, workDir, want;
    };
    const Case cases[] = {
        {"no-such-velmora-program", ".",
         "launch: exec: \"no-such-velmora-program\": executable file not found in $PATH"},
        {dir.str("missing/velmora"), dir.str("missing"),
         "launch: exec: \"" + dir.str("missing/velmora") + "\": file does not exist"},
        {dir.str("plain.txt"), dir.str(),
         "launch: fork/exec " + dir.str("plain.txt") + ": Permission denied"},
        {exe.string(), dir.str("no-such-dir"),
         "launch: fork/exec " + exe.string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const int before = openDescriptorCount();
        EXPECT_EQ(runToEnd(commandFor(c.path, c.workDir, o)), c.want);
        EXPECT_EQ(openDescriptorCount(), before) << c.want;
        EXPECT_FALSE(childLeftToCollect()) << c.want;
    }
}

TEST(PosixLauncher, ExitCodesComeBack) {
    // POSIX keeps 8 bits of an exit code, so 65535 and 65536 cannot be told here; a death
    // by signal N reads as 128+N.
    struct Case {
        const char* plan;
        const char* want;
    };
    const Case cases[] = {
        {"exit=0", "<nil>"},
        {"exit=3", "exit status 3"},
        {"exit=255", "exit status 255"},
        {"exit=0x41", "exit status 65"},
        {"crash=1", "exit status 139"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        fs::path exe = installServer(dir.path() / "bin", std::string(c.plan) + "\n");
        Outputs o = openOutputs(dir);
        EXPECT_EQ(runToEnd(commandFor(exe.string(), dir.str("bin"), o)), c.want) << c.plan;
    }
}

// Whether `sig` is in the mask that /proc/<pid>/status shows on the line starting `key`.
bool signalListed(pid_t pid, const std::string& key, int sig) {
    for (const auto& line : readLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.rfind(key, 0) != 0) continue;
        return (std::stoull(line.substr(key.size()), nullptr, 16) >> (sig - 1)) & 1;
    }
    ADD_FAILURE() << "no " << key << " for process " << pid;
    return false;
}

// The child starts with the default action for the signals that a service process blocks or
// may ignore, whatever the launching thread's mask and the process's dispositions are.
TEST(PosixLauncher, ChildStartsWithDefaultSignalActions) {
    struct Case {
        const char* label;
        int sig;
        bool ignored;  // ignored by this process; else blocked on the launching thread
    };
    const Case cases[] = {
        {"SIGTERM blocked", SIGTERM, false}, {"SIGINT blocked", SIGINT, false},
        {"SIGTERM ignored", SIGTERM, true},  {"SIGINT ignored", SIGINT, true},
        {"SIGPIPE ignored", SIGPIPE, true},  {"SIGUSR1 ignored", SIGUSR1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        fs::path exe = installServer(dir.path() / "bin", "hang=1\n");
        Outputs o = openOutputs(dir);
        sigset_t block, oldMask;
        sigemptyset(&block);
        sigaddset(&block, c.sig);
        struct sigaction ignore {
        }, oldAction{};
        ignore.sa_handler = SIG_IGN;
        if (c.ignored) {
            ASSERT_EQ(::sigaction(c.sig, &ignore, &oldAction), 0);
        } else {
            ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
        }
        auto child = launch(commandFor(exe.string(), dir.str("bin"), o));
        if (c.ignored) {
            ::sigaction(c.sig, &oldAction, nullptr);
        } else {
            ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        }
        ASSERT_TRUE(child.ok()) << child.error().message();
        // The kernel's view first, so that a signal held back fails at once rather than
        // after a wait; then the signal itself.
        const pid_t pid = static_cast<pid_t>(child->pid);
        const bool heldBack = signalListed(pid, "SigBlk:", c.sig) || signalListed(pid, "SigIgn:", c.sig);
        EXPECT_FALSE(heldBack) << "blocked or ignored in the child";
        const int pidfd = posixtest::openPidfd(pid);
        ASSERT_GE(pidfd, 0);
        ASSERT_EQ(::kill(pid, c.sig), 0);
        const bool ended = !heldBack && posixtest::readableWithin(pidfd, 10000);
        ::close(pidfd);
        if (!ended) {
            if (!heldBack) ADD_FAILURE() << "the child did not end on the signal";
            static_cast<void>(
                killChild(child.value()));  // the failure is reported; only the wait below matters
        }
        Err result = waitChild(child.value());
        ASSERT_TRUE(result.has_value());
        if (ended) {
            EXPECT_EQ(result->exitCode(), std::optional<std::uint32_t>(128 + c.sig));
        }
    }
}

}  // namespace
}  // namespace velmora::platform
