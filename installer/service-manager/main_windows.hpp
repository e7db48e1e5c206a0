// The program's entry: command-line splitting, option sets, dispatch and fatal reporting.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/format.hpp"

namespace velmora {

struct OptionSpec {
    std::string name;
    std::string defaultValue;
    std::string usage;
};

struct OptionSet {
    std::string name;
    std::vector<OptionSpec> options;  // in definition order
    // Whether words after the options are left unread (service mode, whose stored command line
    // is ours) or refused (the console commands: a word there is a mistyped option, and acting
    // on the defaults instead could touch a service the administrator did not name).
    bool ignoresLeftovers = false;
};

OptionSet svcOptions();
OptionSet installOptions();
// The set of remove, start or stop: `name` alone.
OptionSet nameOptions(const std::string& setName);

enum class ParseStatus { ok, help, error };

struct ParseOutcome {
    ParseStatus status = ParseStatus::ok;
    std::map<std::string, std::string> values;  // every option of the set, defaults filled in
    std::string message;                        // the error line, without its line break
};

// Parses the arguments after the program path or the subcommand word. The options end at the
// first plain word, at a lone "-" or at "--" (consumed); whatever follows is an error of its
// own ("unexpected argument: %q" with the first such argument) unless the set ignores it.
ParseOutcome parseOptions(const OptionSet& set, const std::vector<std::string>& args);

// "Usage of <set>:" and two lines per option in byte order of name.
std::string usageListing(const OptionSet& set);

// The argument list of the process: its command line split; only the executable's path when
// the line is empty.
std::vector<std::string> argumentList(std::string_view commandLine);

// Writes "velmora-svc: " and the formatted text and a line break to standard error and ends
// the process with status 1.
[[noreturn]] void fatalText(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
[[noreturn]] void fatalf(std::string_view format, const A&... args) {
    fatalText(format, {FmtArg(args)...});
}

// fatalf("%v", err) when `err` is set.
void must(const Err& err);

// fatalf("%s is required", name) when `val` is empty.
void requireFlag(std::string_view name, const std::string& val);

// Parses with `set`; on a help request writes the listing and exits 0, on an error writes
// the message line and the listing and exits 2.
std::map<std::string, std::string> parseOrExit(const OptionSet& set, const std::vector<std::string>& args);

// The whole program: decides the mode and runs it. Returns when it has ended without error.
void runMain();

}  // namespace velmora
