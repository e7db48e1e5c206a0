// The option listings of the console and service sets, written out byte for byte, for the
// tables that compare standard error with what a user reads.
#pragma once

#include <string>

namespace velmora::testing {

inline const std::string installListing =
    "Usage of install:\n"
    "  -desc string\n    \tservice description\n"
    "  -display string\n    \tservice display name (default \"Velmora\")\n"
    "  -exe string\n    \tpath to velmora executable (required)\n"
    "  -log-dir string\n    \tdirectory for log files (required)\n"
    "  -name string\n    \tservice name (default \"com.quorvane.velmora\")\n";

// The listing of remove, start or stop: only the heading differs.
inline std::string nameListing(const std::string& command) {
    return "Usage of " + command +
           ":\n  -name string\n    \tservice name (default \"com.quorvane.velmora\")\n";
}

inline const std::string svcListing = "Usage of svc:\n  -exe string\n    \t\n  -log-dir string\n    \t\n";

}  // namespace velmora::testing
