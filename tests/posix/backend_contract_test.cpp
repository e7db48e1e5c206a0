// The POSIX backend answers as the others do where the contract fixes the answer.
#include "common/backend_contract.hpp"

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

}  // namespace
}  // namespace velmora::platform
