// The program's entry: command-line splitting, option sets, dispatch and fatal reporting.
#include "main_windows.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "commands_windows.hpp"
#include "platform/cmdline.hpp"
#include "platform/platform.hpp"
#include "service_windows.hpp"

namespace velmora {

OptionSet svcOptions() { return {"svc", {{"exe", "", ""}, {"log-dir", "", ""}}, true}; }

OptionSet installOptions() {
    return {"install",
            {{"name", std::string(serviceName), "service name"},
             {"exe", "", "path to velmora executable (required)"},
             {"log-dir", "", "directory for log files (required)"},
             {"display", "Velmora", "service display name"},
             {"desc", "", "service description"}}};
}

OptionSet nameOptions(const std::string& setName) {
    return {setName, {{"name", std::string(serviceName), "service name"}}};
}

ParseOutcome parseOptions(const OptionSet& set, const std::vector<std::string>& args) {
    ParseOutcome out;
    for (const auto& opt : set.options) out.values[opt.name] = opt.defaultValue;
    auto fail = [&](std::string message) {
        out.status = ParseStatus::error;
        out.message = std::move(message);
        return out;
    };
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // a plain word or a single hyphen
        std::size_t hyphens = 1;
        if (arg[1] == '-') {
            hyphens = 2;
            if (arg.size() == 2) {  // "--" ends the options and is consumed
                ++i;
                break;
            }
        }
        std::string name = arg.substr(hyphens);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(format("bad flag syntax: %s", arg));
        ++i;
        bool hasValue = false;
        std::string value;
        if (const auto eq = name.find('=', 1); eq != std::string::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const bool known = std::any_of(set.options.begin(), set.options.end(),
                                       [&](const OptionSpec& o) { return o.name == name; });
        if (!known) {
            if (name == "h" || name == "help") {
                out.status = ParseStatus::help;
                return out;
            }
            return fail(format("flag provided but not defined: -%s", name));
        }
        if (!hasValue) {
            if (i >= args.size()) return fail(format("flag needs an argument: -%s", name));
            value = args[i++];
        }
        out.values[name] = value;
    }
    if (i < args.size() && !set.ignoresLeftovers) return fail(format("unexpected argument: %q", args[i]));
    return out;
}

std::string usageListing(const OptionSet& set) {
    std::vector<OptionSpec> sorted = set.options;
    std::sort(sorted.begin(), sorted.end(),
              [](const OptionSpec& a, const OptionSpec& b) { return a.name < b.name; });
    std::string text = format("Usage of %s:\n", set.name);
    for (const auto& opt : sorted) {
        text += format("  -%s string\n    \t%s", opt.name, opt.usage);
        if (!opt.defaultValue.empty()) text += format(" (default %q)", opt.defaultValue);
        text += "\n";
    }
    return text;
}

std::vector<std::string> argumentList(std::string_view commandLine) {
    std::vector<std::string> args = splitCommandLine(commandLine);
    if (args.empty()) {
        auto path = platform::executablePath();
        args.push_back(path ? path.value() : std::string());
    }
    return args;
}

void fatalText(std::string_view format, std::initializer_list<FmtArg> args) {
    const std::string joined = "velmora-svc: " + std::string(format) + "\n";
    platform::writeStderr(formatText(joined, args));
    std::exit(1);
}

void must(const Err& err) {
    if (err) fatalf("%v", err);
}

void requireFlag(std::string_view name, const std::string& val) {
    if (val.empty()) fatalf("%s is required", name);
}

std::map<std::string, std::string> parseOrExit(const OptionSet& set, const std::vector<std::string>& args) {
    ParseOutcome outcome = parseOptions(set, args);
    switch (outcome.status) {
        case ParseStatus::ok:
            break;
        case ParseStatus::help:
            platform::writeStderr(usageListing(set));
            std::exit(0);
        case ParseStatus::error:
            platform::writeStderr(outcome.message + "\n" + usageListing(set));
            std::exit(2);
    }
    return std::move(outcome.values);
}

namespace {

using Values = std::map<std::string, std::string>;

// One console command: its word, its option set and what it does with the parsed values.
struct CommandSpec {
    std::string_view word;
    OptionSet (*options)(const std::string& word);
    void (*act)(Values& values);
};

const CommandSpec commands[] = {
    {"install", [](const std::string&) { return installOptions(); },
     [](Values& values) {
         requireFlag("--exe", values["exe"]);
         requireFlag("--log-dir", values["log-dir"]);
         must(install(values["name"], values["exe"], values["log-dir"], values["display"], values["desc"]));
     }},
    {"remove", nameOptions, [](Values& values) { must(remove(values["name"])); }},
    {"start", nameOptions, [](Values& values) { must(start(values["name"])); }},
    {"stop", nameOptions, [](Values& values) { must(stop(values["name"])); }},
};

// The command words in table order, joined by '|'.
std::string commandWords() {
    std::string words;
    for (const CommandSpec& command : commands) {
        if (!words.empty()) words += '|';
        words += command.word;
    }
    return words;
}

}  // namespace

void runMain() {
    const std::vector<std::string> args = argumentList(platform::processCommandLine());
    auto isService = platform::IsServiceProcess();
    if (!isService) fatalf("failed to determine session type: %v", isService.error());

    if (isService.value()) {
        auto values = parseOrExit(svcOptions(), {args.begin() + 1, args.end()});
        if (values["exe"].empty() || values["log-dir"].empty())
            fatalf("service ImagePath missing --exe or --log-dir");
        runService(values["exe"], values["log-dir"]);
        return;
    }

    if (args.size() < 2) fatalf("usage: velmora-svc <%s> [flags]", commandWords());
    const std::string& word = args[1];
    const auto* command = std::find_if(std::begin(commands), std::end(commands),
                                       [&](const CommandSpec& c) { return c.word == word; });
    if (command == std::end(commands)) fatalf("unknown command %q; expected %s", word, commandWords());
    Values values = parseOrExit(command->options(word), {args.begin() + 2, args.end()});
    command->act(values);
}

}  // namespace velmora
