// The environment of a child and the search for its program file (Windows rules).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora {

// `entries` are "NAME=value" texts in the order of the process's environment. Each name,
// compared without regard to case, keeps its last value (at the place of its first entry);
// "SYSTEMROOT=" + systemRoot is appended when no such name is present.
std::vector<std::string> buildChildEnvironment(const std::vector<std::string>& entries,
                                               std::string_view systemRoot);
// The value of `name` (case-insensitive) in `entries`; nullopt when absent.
std::optional<std::string> lookupEnv(const std::vector<std::string>& entries, std::string_view name);

enum class FileKind { missing, file, directory };
struct LookupContext {
    std::vector<std::string>
        environment;      // "NAME=value" entries (PATH, PATHEXT, NoDefaultCurrentDirectoryInExePath)
    std::string workDir;  // the child's working directory
    std::function<FileKind(const std::string&)> stat;  // file test on a path relative to the service process
    // Whether two found paths name the same file; when unset, paths are compared lexically
    // (cleaned, case-insensitive), which cannot match a relative path with an absolute one.
    std::function<bool(const std::string&, const std::string&)> sameFile;
};
// Resolves `exe` (see the child run cycle): gives the file to run, made absolute against
// `workDir` when relative (the result is still relative when `workDir` is), or the error
// "exec: %q: <reason>".
Result<std::string> resolveExecutable(std::string_view exe, const LookupContext& ctx);

}  // namespace velmora
