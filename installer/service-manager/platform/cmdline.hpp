// Windows command lines: splitting as the C runtime does, quoting that splits back, and the
// service entry's command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Splits a command line the way the C runtime and CommandLineToArgvW do for arguments after
// the first (backslash/quote rules, "" inside quotes). An empty line gives an empty list.
std::vector<std::string> splitCommandLine(std::string_view line);

// Quotes one argument so that splitCommandLine gives it back: "" for an empty text; unchanged
// when it holds no space, tab, quote or backslash; backslashes before a quote doubled and the
// quote escaped; enclosed in quotes (trailing backslashes doubled) only when it holds a space
// or a tab.
std::string quoteArg(std::string_view text);

// The service entry's command line: the quoted program path, then --exe and --log-dir with
// their quoted values.
std::string serviceCommandLine(const std::string& program, const std::string& exe, const std::string& logDir);

}  // namespace velmora
