// Fuzz target: any command line, split and parsed with every option set, ends in one of the
// parser's documented outcomes, with the same values and message as the written rules give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main_windows.hpp"
#include "platform/cmdline.hpp"
#include "platform/format.hpp"

namespace {

using velmora::OptionSet;
using velmora::ParseOutcome;
using velmora::ParseStatus;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The option rules as written for users, to compare the parser with.
ParseOutcome parseAsWritten(const OptionSet& set, const std::vector<std::string>& args) {
    ParseOutcome out;
    for (const auto& o : set.options) out.values[o.name] = o.defaultValue;
    auto defined = [&](const std::string& name) {
        for (const auto& o : set.options)
            if (o.name == name) return true;
        return false;
    };
    auto error = [&](std::string message) {
        ParseOutcome e;
        e.status = ParseStatus::error;
        e.message = std::move(message);
        return e;
    };
    std::size_t rest = args.size();  // the first argument after the options
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            rest = i + 1;
            break;
        }
        if (arg == "-" || !startsWith(arg, "-")) {
            rest = i;
            break;
        }
        if (startsWith(arg, "---") || startsWith(arg, "-=") || startsWith(arg, "--=")) {
            return error("bad flag syntax: " + arg);
        }
        const std::string body = arg.substr(startsWith(arg, "--") ? 2 : 1);
        const std::size_t eq = body.find('=');
        const std::string name = body.substr(0, eq);
        if (!defined(name)) {
            if (name == "h" || name == "help") {
                ParseOutcome help;
                help.status = ParseStatus::help;
                return help;
            }
            return error("flag provided but not defined: -" + name);
        }
        if (eq != std::string::npos) {
            out.values[name] = body.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            out.values[name] = args[++i];
        } else {
            return error("flag needs an argument: -" + name);
        }
    }
    // A console command refuses what follows its options; service mode leaves it unread.
    if (rest < args.size() && !set.ignoresLeftovers) {
        return error(velmora::format("unexpected argument: %q", args[rest]));
    }
    return out;
}

void checkParse(const OptionSet& set, const std::vector<std::string>& args) {
    const ParseOutcome got = velmora::parseOptions(set, args);
    const ParseOutcome want = parseAsWritten(set, args);
    check(got.status == want.status, "outcome differs from the written rules");
    switch (got.status) {
        case ParseStatus::ok: {
            check(got.values == want.values, "values differ from the written rules");
            check(got.values.size() == set.options.size(), "values for names the set does not define");
            break;
        }
        case ParseStatus::help:
            break;
        case ParseStatus::error:
            check(startsWith(got.message, "flag provided but not defined: -") ||
                      startsWith(got.message, "flag needs an argument: -") ||
                      startsWith(got.message, "bad flag syntax: ") ||
                      startsWith(got.message, "unexpected argument: \""),
                  "an undocumented error message");
            check(got.message == want.message, "error message differs from the written rules");
            break;
    }
}

const std::vector<OptionSet>& sets() {
    static const std::vector<OptionSet> all = {velmora::svcOptions(), velmora::installOptions(),
                                               velmora::nameOptions("remove"), velmora::nameOptions("start"),
                                               velmora::nameOptions("stop")};
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> list =
        velmora::splitCommandLine(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const OptionSet& set : sets()) {
        // After the program path (service mode) and after the subcommand word (console mode).
        for (std::size_t skip = 1; skip <= 2; ++skip) {
            const std::vector<std::string> args(
                list.begin() + static_cast<std::ptrdiff_t>(std::min(skip, list.size())), list.end());
            checkParse(set, args);
        }
        check(startsWith(velmora::usageListing(set), "Usage of " + set.name + ":\n"),
              "usage listing heading");
    }
    return 0;
}
