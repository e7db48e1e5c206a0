// The POSIX backend answers as the others do where the contract fixes the answer.
#include "common/backend_contract.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.hpp"
#include "posix/posix_support.hpp"

namespace velmora::platform {
namespace {

using posixtest::installServer;
using posixtest::ScratchDir;

TEST(PosixContract, DirectoryRefused) {
    ScratchDir dir;
    const std::string path = dir.str("stdout.log");
    std::filesystem::create_directory(path);
    contract::expectDirectoryRefused(openAppend(path), path);
}

TEST(PosixContract, ChildGoneAfterItsWait) {
    ScratchDir dir;
    const std::filesystem::path exe = installServer(dir.path() / "bin", "exit=7\n");
    auto out = openAppend(dir.str("stdout.log"));
    auto err = openAppend(dir.str("stderr.log"));
    ASSERT_TRUE(out.ok() && err.ok());
    Command cmd;
    cmd.path = exe.string();
    cmd.dir = dir.str("bin");
    cmd.out = &out.value();
    cmd.err = &err.value();
    auto child = launch(cmd);
    contract::expectGoneAfterItsWait(child);
    EXPECT_EQ(childGone().message(), "No such process");
}

TEST(PosixContract, ChildGoneWithoutState) {
    Child empty;
    contract::expectGoneEverywhere(empty);
}

// A child killed by SIGKILL reads as exit status 137; a wait the kill did not end is ended by
// SIGKILL sent here.
contract::WaitRig waitRig() {
    return {[](std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }, 137};
}

struct Started {
    File out, err;
    Child child;
};

// Starts the test server with `plan` and its output in `dir`.
Started start(const ScratchDir& dir, const std::string& plan) {
    const auto exe = installServer(dir.path() / "bin", plan);
    auto out = openAppend(dir.str("stdout.log"));
    auto err = openAppend(dir.str("stderr.log"));
    EXPECT_TRUE(out.ok() && err.ok());
    Started s{std::move(out.value()), std::move(err.value()), {}};
    Command cmd;
    cmd.path = exe.string();
    cmd.dir = dir.str("bin");
    cmd.out = &s.out;
    cmd.err = &s.err;
    auto child = launch(cmd);
    EXPECT_TRUE(child.ok()) << child.error().message();
    if (child) s.child = std::move(child.value());
    return s;
}

TEST(PosixContract, WakeUpsSeenOnceThenTheEnd) {
    ScratchDir dir;
    Started s = start(dir, "hang=1\n");
    ASSERT_TRUE(s.child.state);
    contract::expectWakeUpsSeenOnceThenTheEnd(s.child, waitRig());
}

TEST(PosixContract, TheEndTakenWhenBothAreReady) {
    ScratchDir dir;
    Started s = start(dir, "exit=5\n");
    ASSERT_TRUE(s.child.state);
    // Blocks until the child has ended, leaving it to be reaped.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(s.child.pid), &info, WEXITED | WNOWAIT), 0);
    contract::expectTheEndTakenWhenBothAreReady(s.child, waitRig());
}

TEST(PosixContract, KillWakesABlockedWait) {
    ScratchDir dir;
    Started s = start(dir, "hang=1\n");
    ASSERT_TRUE(s.child.state);
    contract::expectKillWakesABlockedWait(s.child, waitRig());
    EXPECT_EQ(childGone().osCode(), std::optional<std::uint32_t>(ESRCH));
}

}  // namespace
}  // namespace velmora::platform
