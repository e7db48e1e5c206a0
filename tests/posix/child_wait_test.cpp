// The run's one wait on the child's end and its wake-up together, with real processes.
#include <sys/wait.h>

#include <future>
#include <thread>

#include "platform/platform.hpp"
#include "posix/posix_support.hpp"

namespace velmora::platform {
namespace {

using posixtest::installServer;
using posixtest::ScratchDir;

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

// A wait that must return on its own: after 10 s the child is killed so that it does, and the
// test fails instead of hanging.
ChildWait waitWithin10s(Child& child) {
    auto waited = std::async(std::launch::async, [&] { return waitChildOrWake(child); });
    if (waited.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not return";
        (void)killChild(child);
    }
    return waited.get();
}

TEST(PosixChildWait, AWakeUpRaisedBeforeTheWaitIsSeenOnceThenTheEnd) {
    ScratchDir dir;
    Started s = start(dir, "hang=1\n");
    wakeWaiter(s.child);
    wakeWaiter(s.child);  // two raises before a wait count once
    ChildWait first = waitWithin10s(s.child);
    EXPECT_FALSE(first.ended);
    EXPECT_FALSE(first.result.has_value());
    // The next wait blocks until something happens: here the child's end after a kill.
    auto next = std::async(std::launch::async, [&] { return waitChildOrWake(s.child); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(killChild(s.child).has_value());
    EXPECT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ChildWait ended = next.get();
    EXPECT_TRUE(ended.ended);
    ASSERT_TRUE(ended.result.has_value());
    EXPECT_EQ(ended.result->message(), "exit status 137");
}

TEST(PosixChildWait, AWakeUpFromAnotherThreadEndsABlockedWait) {
    ScratchDir dir;
    Started s = start(dir, "hang=1\n");
    auto waited = std::async(std::launch::async, [&] { return waitChildOrWake(s.child); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    wakeWaiter(s.child);
    const bool returned = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the wake-up did not end the wait";
    if (!returned) (void)killChild(s.child);
    EXPECT_FALSE(waited.get().ended);
    (void)killChild(s.child);
    EXPECT_TRUE(waitChild(s.child).has_value());
}

TEST(PosixChildWait, WhenBothAreReadyTheEndIsTaken) {
    ScratchDir dir;
    Started s = start(dir, "exit=5\n");
    // Block until the child has ended, leaving it to be reaped; then raise the wake-up too.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(s.child.pid), &info, WEXITED | WNOWAIT), 0);
    wakeWaiter(s.child);
    ChildWait both = waitChildOrWake(s.child);
    EXPECT_TRUE(both.ended);
    ASSERT_TRUE(both.result.has_value());
    EXPECT_EQ(both.result->message(), "exit status 5");
    wakeWaiter(s.child);  // after the end: harmless
}

}  // namespace
}  // namespace velmora::platform
