// The fake backend answers as the real ones do where the contract fixes the answer.
#include "common/backend_contract.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "unit/support.hpp"

namespace velmora {
namespace {

using testing::FakeTest;

TEST_F(FakeTest, ContractDirectoryRefused) {
    fake::addDirectory("C:\\logs\\stdout.log");
    const std::string path = "C:\\logs\\stdout.log";
    contract::expectDirectoryRefused(platform::openAppend(path), path);
}

TEST_F(FakeTest, ContractChildGoneAfterItsWait) {
    fake::scriptRuns({fake::Run{7}});
    platform::Command cmd;
    cmd.path = "C:\\srv\\velmora.exe";
    auto child = platform::launch(cmd);
    contract::expectGoneAfterItsWait(child);
    EXPECT_EQ(platform::childGone().message(), "The handle is invalid.");  // the fake speaks Windows
}

TEST_F(FakeTest, ContractChildGoneWithoutState) {
    platform::Child empty;
    contract::expectGoneEverywhere(empty);
}

// The fake ends a killed child with exit code 1, as Windows does; endChild ends a wait the kill
// did not end.
contract::WaitRig fakeWaitRig() {
    return {[](std::uint32_t pid) { fake::endChild(pid, 1); }, 1};
}

fake::Run hangingRun() {
    fake::Run run;
    run.hang = true;
    return run;
}

TEST_F(FakeTest, ContractWakeUpsSeenOnceThenTheEnd) {
    fake::scriptRuns({hangingRun()});
    platform::Command cmd;
    cmd.path = "C:\\srv\\velmora.exe";
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    contract::expectWakeUpsSeenOnceThenTheEnd(child.value(), fakeWaitRig());
}

TEST_F(FakeTest, ContractTheEndTakenWhenBothAreReady) {
    fake::scriptRuns({fake::Run{5}});  // ends at its first wait
    platform::Command cmd;
    cmd.path = "C:\\srv\\velmora.exe";
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    contract::expectTheEndTakenWhenBothAreReady(child.value(), fakeWaitRig());
}

TEST_F(FakeTest, ContractKillWakesABlockedWait) {
    fake::scriptRuns({hangingRun()});
    platform::Command cmd;
    cmd.path = "C:\\srv\\velmora.exe";
    auto child = platform::launch(cmd);
    ASSERT_TRUE(child.ok()) << child.error().message();
    contract::expectKillWakesABlockedWait(child.value(), fakeWaitRig());
}

}  // namespace
}  // namespace velmora
