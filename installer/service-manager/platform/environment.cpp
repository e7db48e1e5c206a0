// The child environment block and program lookup along PATH.
#include "platform/environment.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/ascii.hpp"
#include "platform/format.hpp"
#include "platform/winpath.hpp"

namespace velmora {

namespace {

// The name of a "NAME=value" entry. Windows keeps per-drive directories under names such as
// "=C:", so a leading '=' belongs to the name.
std::optional<std::string_view> entryName(std::string_view entry) {
    const std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) return std::nullopt;
    return entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> buildChildEnvironment(const std::vector<std::string>& entries,
                                               std::string_view systemRoot) {
    std::vector<std::string> out;
    out.reserve(entries.size() + 1);
    bool haveSystemRoot = false;
    for (const std::string& entry : entries) {
        // An empty entry would end the block early.
        if (entry.empty()) continue;
        const auto name = entryName(entry);
        if (!name) {
            out.push_back(entry);
            continue;
        }
        if (equalsIgnoreCase(*name, "SYSTEMROOT")) haveSystemRoot = true;
        auto same = std::find_if(out.begin(), out.end(), [&](const std::string& kept) {
            const auto keptName = entryName(kept);
            return keptName && equalsIgnoreCase(*keptName, *name);
        });
        if (same == out.end()) {
            out.push_back(entry);
        } else {
            *same = entry;
        }
    }
    if (!haveSystemRoot) out.push_back("SYSTEMROOT=" + std::string(systemRoot));
    return out;
}

std::optional<std::string> lookupEnv(const std::vector<std::string>& entries, std::string_view name) {
    std::optional<std::string> value;
    for (const std::string& entry : entries) {
        const auto entryNameView = entryName(entry);
        if (entryNameView && equalsIgnoreCase(*entryNameView, name)) {
            value = entry.substr(entryNameView->size() + 1);
        }
    }
    return value;
}

// ---- Finding the program file of a child

namespace {

std::vector<std::string> pathExtensions(const std::vector<std::string>& env) {
    std::vector<std::string> exts;
    const std::string value = lookupEnv(env, "PATHEXT").value_or("");
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t end = value.find(';', i);
        if (end == std::string::npos) end = value.size();
        std::string e = lowerAscii(std::string_view(value).substr(i, end - i));
        if (!e.empty()) {
            if (e[0] != '.') e.insert(e.begin(), '.');
            exts.push_back(std::move(e));
        }
        i = end + 1;
    }
    if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
    return exts;
}

// PATH entries in order; a quoted part may hold ';' and loses its quotes.
std::vector<std::string> pathEntries(std::string_view path) {
    std::vector<std::string> dirs;
    std::string cur;
    bool quoted = false;
    for (const char c : path) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            dirs.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    dirs.push_back(std::move(cur));
    return dirs;
}

}  // namespace

Result<std::string> resolveExecutable(std::string_view exe, const LookupContext& ctx) {
    auto fail = [&](std::string_view reason) {
        return Error::make("exec: " + quoteText(exe) + ": " + std::string(reason));
    };
    constexpr std::string_view notFound = "executable file not found in %PATH%";
    constexpr std::string_view foundRelative = "cannot run executable found relative to current directory";

    if (exe.empty()) return fail(notFound);
    const std::vector<std::string> exts = pathExtensions(ctx.environment);
    const std::string_view ext = windowsExtensionOf(exe);
    auto isFile = [&](const std::string& p) { return ctx.stat && ctx.stat(p) == FileKind::file; };

    // The first existing file among `base` (when it has an extension) and `base` + each extension.
    auto complete = [&](const std::string& base, auto&& place) -> std::optional<std::string> {
        if (!windowsExtensionOf(base).empty()) {
            std::string p = place(base);
            if (isFile(p)) return p;
        }
        for (const std::string& e : exts) {
            std::string p = place(base + e);
            if (isFile(p)) return p;
        }
        return std::nullopt;
    };

    if (!isBareWindowsName(exe)) {
        for (const std::string& e : exts) {
            if (equalsIgnoreCase(ext, e)) return placeAgainstWorkDir(ctx.workDir, exe);
        }
        auto placed = complete(std::string(exe),
                               [&](const std::string& p) { return placeAgainstWorkDir(ctx.workDir, p); });
        if (placed) return *placed;
        return fail(ext.empty() ? notFound : "file does not exist");
    }

    auto sameFile = [&](const std::string& a, const std::string& b) {
        if (ctx.sameFile) return ctx.sameFile(a, b);
        return equalsIgnoreCase(cleanWindowsPath(a), cleanWindowsPath(b));
    };
    auto inDir = [&](std::string_view dir) {
        return complete(std::string(exe), [&](const std::string& p) { return joinWindowsPath(dir, p); });
    };

    // A file that only a relative lookup finds is never run: it could have been planted in
    // whatever directory the service happens to run in.
    std::optional<std::string> remembered;
    if (!lookupEnv(ctx.environment, "NoDefaultCurrentDirectoryInExePath")) remembered = inDir(".");
    for (const std::string& dir : pathEntries(lookupEnv(ctx.environment, "PATH").value_or(""))) {
        if (dir.empty()) continue;
        const auto found = inDir(dir);
        if (!found) continue;
        if (remembered && !sameFile(*remembered, *found)) return fail(foundRelative);
        if (isAbsWindowsPath(*found)) return *found;
        if (!remembered) remembered = found;
    }
    return fail(remembered ? foundRelative : notFound);
}

}  // namespace velmora
