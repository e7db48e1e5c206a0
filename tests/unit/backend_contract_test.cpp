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

}  // namespace
}  // namespace velmora
