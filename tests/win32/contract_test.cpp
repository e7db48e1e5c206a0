// The Win32 backend answers as the others do where the contract fixes the answer.
#include "common/backend_contract.hpp"
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

TEST(Win32Contract, DirectoryRefused) {
    TempDir dir;
    const std::string path = dir.file("stdout.log");
    ASSERT_TRUE(CreateDirectoryW(wide(path).c_str(), nullptr));
    contract::expectDirectoryRefused(platform::openAppend(path), path);
}

TEST(Win32Contract, ChildGoneAfterItsWait) {
    TempDir dir;
    auto out = platform::openAppend(dir.file("stdout.log"));
    auto err = platform::openAppend(dir.file("stderr.log"));
    ASSERT_TRUE(out.ok() && err.ok());
    platform::Command cmd;
    cmd.path = childPath();
    cmd.dir = platform::dirOf(cmd.path);
    cmd.out = &out.value();
    cmd.err = &err.value();
    ScopedEnv action(childActionVar, "exit");
    ScopedEnv arg(childArgVar, "7");
    auto child = platform::launch(cmd);
    contract::expectGoneAfterItsWait(child);
    EXPECT_EQ(platform::childGone().osCode(), std::optional<std::uint32_t>(ERROR_INVALID_HANDLE));
}

TEST(Win32Contract, ChildGoneWithoutState) {
    platform::Child empty;
    contract::expectGoneEverywhere(empty);
}

}  // namespace
}  // namespace velmora::wintest
