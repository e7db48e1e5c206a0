// What every backend answers alike, checked the same way over each: the fake in the unit
// tests, POSIX in the native backend tests, Win32 under Wine. Each backend's test starts the
// children; the checks here hold the assertions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "platform/platform.hpp"

namespace velmora::contract {

// The appending open's refusal of a directory at `path`.
inline void expectDirectoryRefused(const Result<platform::File>& file, const std::string& path) {
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": is a directory");
    EXPECT_EQ(file.error().osCode(), std::nullopt);
    ASSERT_NE(file.error().cause(), nullptr);
    EXPECT_EQ(file.error().cause()->kind(), Error::Kind::plain);
    EXPECT_EQ(file.error().cause()->osCode(), std::nullopt);
}

// A call on a child whose wait has already ended, or on a Child without a state.
struct GoneCase {
    const char* name;
    Err (*call)(platform::Child& child);
};

inline const GoneCase goneCases[] = {
    {"wait", [](platform::Child& c) -> Err { return platform::waitChild(c); }},
    {"waitOrWake",
     [](platform::Child& c) -> Err {
         platform::ChildWait waited = platform::waitChildOrWake(c);
         EXPECT_TRUE(waited.ended) << "a wait on a gone child is not a wake-up";
         return waited.result;
     }},
    {"kill", [](platform::Child& c) -> Err { return platform::killChild(c); }},
};

// Every call of the table on `child` gives childGone(), an OS error.
inline void expectGoneEverywhere(platform::Child& child) {
    const Error gone = platform::childGone();
    EXPECT_EQ(gone.kind(), Error::Kind::os);
    EXPECT_TRUE(gone.osCode().has_value());
    for (const GoneCase& c : goneCases) {
        SCOPED_TRACE(c.name);
        Err err = c.call(child);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message(), gone.message());
        EXPECT_EQ(err->osCode(), gone.osCode());
    }
}

// A child launched to exit with code 7: its wait gives "exit status 7", and afterwards every
// call of the table gives childGone().
inline void expectGoneAfterItsWait(Result<platform::Child>& launched) {
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    Err waited = platform::waitChild(launched.value());
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->message(), "exit status 7");
    expectGoneEverywhere(launched.value());
}

// ---- The run's one wait on the child's end and its wake-up, and the kill that ends a wait.
// What a backend's tests give these checks.
struct WaitRig {
    // Ends the process `pid` without the backend's kill, for a wait that the kill did not end:
    // no test leaves a thread blocked or a process behind.
    std::function<void(std::uint32_t pid)> endOtherwise;
    std::uint32_t killedCode = 0;  // the exit code of a child ended by killChild
};

// Whether `pending` is still running after `ms` milliseconds: a wait that must block.
template <class T>
bool stillBlockedAfter(const std::future<T>& pending, int ms) {
    return pending.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout;
}

// The result of `pending`, a wait on `child` that must return: after 10 s the test fails,
// naming `what`, and the child is ended (by the backend's kill, else otherwise) so that it does.
template <class T>
T returnedWithin10s(std::future<T>& pending, platform::Child& child, const WaitRig& rig,
                    const std::string& what) {
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "waited 10 s in vain for " << what;
        (void)platform::killChild(child);
        if (pending.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            rig.endOtherwise(child.pid);
    }
    return pending.get();
}

inline std::future<platform::ChildWait> waitOrWakeAsync(platform::Child& child) {
    return std::async(std::launch::async, [&child] { return platform::waitChildOrWake(child); });
}

// `child` runs until it is killed. Two wake-ups raised before a wait are seen once, by that
// wait; the next wait blocks until a wake-up from another thread ends it; the one after that
// blocks too, until the kill, and then gives the child's end.
inline void expectWakeUpsSeenOnceThenTheEnd(platform::Child& child, const WaitRig& rig) {
    platform::wakeWaiter(child);
    platform::wakeWaiter(child);  // raised twice before the wait: seen once
    auto first = waitOrWakeAsync(child);
    const platform::ChildWait woken = returnedWithin10s(first, child, rig, "the wait to see the wake-ups");
    EXPECT_FALSE(woken.ended);
    EXPECT_FALSE(woken.result.has_value());

    auto second = waitOrWakeAsync(child);
    EXPECT_TRUE(stillBlockedAfter(second, 200)) << "the second raise before the wait was seen again";
    platform::wakeWaiter(child);  // from this thread, while the wait blocks on another
    const platform::ChildWait wokenAgain =
        returnedWithin10s(second, child, rig, "a wake-up from another thread to end the wait");
    EXPECT_FALSE(wokenAgain.ended);
    EXPECT_FALSE(wokenAgain.result.has_value());

    // A wake-up is used up by the wait that saw it: the next wait blocks until something new
    // happens, instead of returning again and again (a service spinning a core).
    auto third = waitOrWakeAsync(child);
    EXPECT_TRUE(stillBlockedAfter(third, 2000)) << "the next wait returned without a new wake-up";
    Err killed = platform::killChild(child);
    EXPECT_FALSE(killed.has_value()) << killed->message();
    const platform::ChildWait ended =
        returnedWithin10s(third, child, rig, "the killed child's wait to return");
    EXPECT_TRUE(ended.ended);
    ASSERT_TRUE(ended.result.has_value());
    EXPECT_EQ(ended.result->message(), "exit status " + std::to_string(rig.killedCode));
}

// `child` has exited with code 5 and was not waited for. With its wake-up raised too, the one
// wait takes the end; a wake-up after the end is harmless.
inline void expectTheEndTakenWhenBothAreReady(platform::Child& child, const WaitRig& rig) {
    platform::wakeWaiter(child);
    auto pending = waitOrWakeAsync(child);
    const platform::ChildWait both = returnedWithin10s(pending, child, rig, "the wait on an ended child");
    EXPECT_TRUE(both.ended);
    ASSERT_TRUE(both.result.has_value());
    EXPECT_EQ(both.result->message(), "exit status 5");
    platform::wakeWaiter(child);  // after the end: harmless
}

// `child` runs until it is killed. A kill from this thread ends a wait that is blocked on
// another; afterwards a kill reaches nothing and says so.
inline void expectKillWakesABlockedWait(platform::Child& child, const WaitRig& rig) {
    auto pending = std::async(std::launch::async, [&child] { return platform::waitChild(child); });
    ASSERT_TRUE(stillBlockedAfter(pending, 200)) << "the wait returned before the kill";
    Err killed = platform::killChild(child);
    EXPECT_FALSE(killed.has_value()) << killed->message();
    Err waited = returnedWithin10s(pending, child, rig, "the killed child's wait to return");
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->kind(), Error::Kind::exitStatus);
    EXPECT_EQ(waited->message(), "exit status " + std::to_string(rig.killedCode));
    EXPECT_EQ(waited->exitCode(), std::optional<std::uint32_t>(rig.killedCode));

    Err late = platform::killChild(child);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->message(), platform::childGone().message());
    EXPECT_EQ(late->osCode(), platform::childGone().osCode());
}

}  // namespace velmora::contract
