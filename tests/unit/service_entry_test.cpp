// The entry as the service manager starts it: a stored command line that lacks one of the two
// texts the service needs ends the process before it connects to the service manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "main_windows.hpp"
#include "unit/support.hpp"

namespace velmora {
namespace {

struct ServiceEntryCase {
    std::string label;
    std::string commandLine;
};

// A row prints as its name, in ctest's list and in every failure.
void PrintTo(const ServiceEntryCase& row, std::ostream* os) { *os << row.label; }

class ServiceEntryIncomplete : public ::testing::TestWithParam<ServiceEntryCase> {};

TEST_P(ServiceEntryIncomplete, FatalLineStatusOneAndNoDispatcher) {
    const ServiceEntryCase& c = GetParam();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake::reset();
            fake::setCommandLine(c.commandLine);
            fake::setServiceProcess(true);
            runMain();
            // Still here: tell what happened instead, as the expected text never holds it.
            std::fprintf(stderr, "returned; dispatcher calls: %d\n", fake::calls("RunDispatcher"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        testing::exactly("velmora-svc: service ImagePath missing --exe or --log-dir\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Service, ServiceEntryIncomplete,
    ::testing::Values(
        ServiceEntryCase{"exeWithoutLogDir",
                         R"("C:\Program Files\Velmora\velmora-svc.exe" --exe C:\srv\velmora.exe)"},
        ServiceEntryCase{"exeAndEmptyLogDir", R"(svc.exe --exe C:\srv\velmora.exe --log-dir "")"},
        ServiceEntryCase{"logDirWithoutExe", R"(svc.exe --log-dir C:\logs)"},
        ServiceEntryCase{"neither", "svc.exe"}));

}  // namespace
}  // namespace velmora
