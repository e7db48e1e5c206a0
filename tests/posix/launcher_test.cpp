// The POSIX launcher with the test server: what reaches the child, exit codes, kill and wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform.hpp"
#include "posix_support.hpp"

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
    fs::path exe = installServer(dir.path() / "bin", "out=first\\sline err=e1\nout=second\\nmore err=e2 exit=3\n");
    posixtest::writeFile(dir.path() / "stdout.log", "kept");
    for (int run = 0; run < 2; ++run) {
        Outputs o = openOutputs(dir);
        runToEnd(commandFor(exe.string(), dir.str("bin"), o));
    }
    EXPECT_EQ(readFile(dir.path() / "stdout.log"), "keptfirst line\nsecond\nmore\n");
    EXPECT_EQ(readFile(dir.path() / "stderr.log"), "e1\ne2\n");
    EXPECT_EQ(readLines(dir.path() / "bin" / "runs.txt").size(), 2u);
}

TEST(PosixLauncher, ChildGetsNullStdinItsDirectoryAndOnlyThreeFds) {
    ScratchDir dir;
    fs::path exe = installServer(dir.path() / "bin", "info=1\n");
    fs::create_directory(dir.path() / "work");
    // A descriptor this process would hand to every exec'd child: the launcher must not.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    Outputs o = openOutputs(dir);
    auto child = launch(commandFor(exe.string(), dir.str("work"), o));
    ::close(leaky);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child->pid)), static_cast<pid_t>(child->pid));
    EXPECT_FALSE(waitChild(child.value()).has_value());

    auto info = readLines(dir.path() / "bin" / "info.txt");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(field(info[0], "pid"), std::to_string(child->pid));
    EXPECT_EQ(field(info[0], "stdin_null"), "1");
    EXPECT_EQ(field(info[0], "fds"), "3");
    EXPECT_EQ(field(info[0], "cwd"), dir.str("work"));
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

TEST(PosixLauncher, LaunchErrors) {
    ScratchDir dir;
    posixtest::writeFile(dir.path() / "plain.txt", "not a program");
    Outputs o = openOutputs(dir);
    EXPECT_EQ(runToEnd(commandFor("no-such-velmora-program", ".", o)),
              "launch: exec: \"no-such-velmora-program\": executable file not found in $PATH");
    EXPECT_EQ(runToEnd(commandFor(dir.str("missing/velmora"), dir.str("missing"), o)),
              "launch: exec: \"" + dir.str("missing/velmora") + "\": file does not exist");
    EXPECT_EQ(runToEnd(commandFor(dir.str("plain.txt"), dir.str(), o)),
              "launch: fork/exec " + dir.str("plain.txt") + ": Permission denied");
    fs::path exe = installServer(dir.path() / "bin", "exit=0\n");
    EXPECT_EQ(runToEnd(commandFor(exe.string(), dir.str("no-such-dir"), o)),
              "launch: fork/exec " + exe.string() + ": No such file or directory");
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

TEST(PosixLauncher, KillWakesTheWaitingThread) {
    ScratchDir dir;
    fs::path exe = installServer(dir.path() / "bin", "hang=1\n");
    Outputs o = openOutputs(dir);
    auto child = launch(commandFor(exe.string(), dir.str("bin"), o));
    ASSERT_TRUE(child.ok()) << child.error().message();

    auto waited = std::async(std::launch::async, [&] { return waitChild(child.value()); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    Err killed = killChild(child.value());
    EXPECT_FALSE(killed.has_value()) << killed->message();
    if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ::kill(static_cast<pid_t>(child->pid), SIGKILL);
        FAIL() << "the wait did not end after the kill";
    }
    Err result = waited.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind(), Error::Kind::exitStatus);
    EXPECT_EQ(result->exitCode(), std::optional<std::uint32_t>(137));

    // After the wait, a kill reaches nothing and says so.
    Err late = killChild(child.value());
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->osCode(), std::optional<std::uint32_t>(ESRCH));
    EXPECT_EQ(late->message(), "No such process");
}

TEST(PosixLauncher, ChildSignalsAreNotBlocked) {
    // The service thread runs with SIGTERM blocked; a child must not inherit that.
    ScratchDir dir;
    fs::path exe = installServer(dir.path() / "bin", "hang=1\n");
    Outputs o = openOutputs(dir);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    auto child = launch(commandFor(exe.string(), dir.str("bin"), o));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_EQ(::kill(static_cast<pid_t>(child->pid), SIGTERM), 0);
    Err result = waitChild(child.value());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitCode(), std::optional<std::uint32_t>(128 + SIGTERM));
}

}  // namespace
}  // namespace velmora::platform
