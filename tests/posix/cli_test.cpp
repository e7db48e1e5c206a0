// The native executable from the outside: standard error byte for byte, empty standard
// output and the exit status of each console case.
#include <gtest/gtest.h>

#include "main_windows.hpp"
#include "posix/subprocess.hpp"

namespace velmora {
namespace {

struct CliCase {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::string err;
};

// A row prints as its name, in ctest's list and in every failure.
void PrintTo(const CliCase& row, std::ostream* os) { *os << row.label; }

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, StderrStatusAndNothingOnStdout) {
    const CliCase& c = GetParam();
    std::vector<std::string> argv{VELMORA_SVC};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto f = testing::runCaptured(argv);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
}

const std::string noScm = "velmora-svc: connect to SCM: ";

INSTANTIATE_TEST_SUITE_P(
    Native, Cli,
    ::testing::Values(
        CliCase{"none", {}, 1, "velmora-svc: usage: velmora-svc <install|remove|start|stop> [flags]\n"},
        CliCase{"unknownWithSpaceAndQuote",
                {"in \"st"},
                1,
                "velmora-svc: unknown command \"in \\\"st\"; expected install|remove|start|stop\n"},
        CliCase{"installHelp", {"install", "-help"}, 0, usageListing(installOptions())},
        CliCase{
            "startHelpAfterValue", {"start", "--name", "x y", "--h"}, 0, usageListing(nameOptions("start"))},
        CliCase{"badSyntax",
                {"remove", "---name"},
                2,
                "bad flag syntax: ---name\n" + usageListing(nameOptions("remove"))},
        CliCase{"logDirMissing",
                {"install", "--exe", "C:\\a b\\v.exe"},
                1,
                "velmora-svc: --log-dir is required\n"},
        CliCase{"emptyArgumentKept",
                {"install", "--exe", "", "--log-dir", "x"},
                1,
                "velmora-svc: --exe is required\n"}));

TEST(CliNative, CommandsReportThatNoServiceManagerIsPresent) {
    for (const char* word : {"start", "stop", "remove"}) {
        const auto f = testing::runCaptured({VELMORA_SVC, word});
        EXPECT_EQ(f.status, 1) << word;
        EXPECT_EQ(f.err.rfind(noScm, 0), 0u) << f.err;
        EXPECT_EQ(f.err.find('\n'), f.err.size() - 1) << "one line";
        EXPECT_EQ(f.out, "");
    }
}

}  // namespace
}  // namespace velmora
