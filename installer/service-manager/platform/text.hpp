// Pure text rules shared by every backend: UTF-8/UTF-16, Windows command lines, Windows
// paths, environment blocks, program lookup and timestamps. No OS calls; tested natively.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velmora {

// ---- UTF-8 <-> UTF-16, lossless for whatever Windows hands us
// Inside, text is UTF-8 extended to carry lone UTF-16 surrogates (WTF-8): valid UTF-16 gives
// ordinary UTF-8, and a lone surrogate is kept as the three-byte form of its code unit, so
// toUtf16(toUtf8(x)) == x for every UTF-16 sequence x. Bytes that are not WTF-8 become U+FFFD.
// One code point decoded strictly at `i` (no overlong forms, no values above U+10FFFF, and no
// surrogates unless `allowSurrogates`); `len` is 0 when the byte at `i` starts no valid sequence.
struct Utf8Step {
    char32_t cp;
    std::size_t len;
};
Utf8Step decodeUtf8(std::string_view s, std::size_t i, bool allowSurrogates = false);
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// ---- Windows command lines
// Splits a command line the way the C runtime and CommandLineToArgvW do for arguments after
// the first (backslash/quote rules, "" inside quotes). An empty line gives an empty list.
std::vector<std::string> splitCommandLine(std::string_view line);

// Quotes one argument so that splitCommandLine gives it back: "" for an empty text; unchanged
// when it holds no space, tab, quote or backslash; backslashes before a quote doubled and the
// quote escaped; enclosed in quotes (trailing backslashes doubled) only when it holds a space
// or a tab.
std::string quoteArg(std::string_view text);

// ---- Windows paths (lexical only; '/' and '\\' both separate, the result uses '\\')
// Cleans a path: one separator between elements, "." removed, ".." resolved against the
// element before it (and dropped at a root), an empty result becomes ".". Keeps a volume
// name ("C:", "\\\\server\\share", "\\\\?\\...") in front.
std::string cleanWindowsPath(std::string_view path);
// Joins with one '\\' and cleans. An empty element is skipped.
std::string joinWindowsPath(std::string_view dir, std::string_view name);
// All but the last element, cleaned; "." for a bare file name.
std::string windowsDirOf(std::string_view path);
bool isAbsWindowsPath(std::string_view path);
// Prefixes "\\\\?\\" (or "\\\\?\\UNC\\") to an absolute path of MAX_PATH or more characters.
std::string extendedLengthPath(std::string_view absPath);

// ---- Environment of a child
// `entries` are "NAME=value" texts in the order of the process's environment. Each name,
// compared without regard to case, keeps its last value (at the place of its first entry);
// "SYSTEMROOT=" + systemRoot is appended when no such name is present.
std::vector<std::string> buildChildEnvironment(const std::vector<std::string>& entries,
                                               std::string_view systemRoot);
// The value of `name` (case-insensitive) in `entries`; nullopt when absent.
std::optional<std::string> lookupEnv(const std::vector<std::string>& entries, std::string_view name);

// ---- Finding the program file of a child (Windows rules)
enum class FileKind { missing, file, directory };
struct LookupContext {
    std::vector<std::string> environment;      // "NAME=value" entries (PATH, PATHEXT, NoDefaultCurrentDirectoryInExePath)
    std::string workDir;                       // the child's working directory
    std::function<FileKind(const std::string&)> stat;  // file test on a path relative to the service process
    // Whether two found paths name the same file; when unset, paths are compared lexically
    // (cleaned, case-insensitive), which cannot match a relative path with an absolute one.
    std::function<bool(const std::string&, const std::string&)> sameFile;
};
// Resolves `exe` (see the child run cycle): gives the file to run, made absolute against
// `workDir` when relative (the result is still relative when `workDir` is), or the error
// "exec: %q: <reason>".
Result<std::string> resolveExecutable(std::string_view exe, const LookupContext& ctx);

// ---- Time
// One timestamp: RFC 3339 local date-time to the second, "Z" for a zero offset,
// else "+hh:mm" / "-hh:mm".
std::string formatTimestamp(std::int64_t unixSeconds, std::int32_t offsetSeconds);

// A yearly switch rule as GetTimeZoneInformation gives it (SYSTEMTIME fields). month 0 means
// no daylight saving. With year 0, `day` is the week of the month (5 = last) and `dayOfWeek`
// the weekday (0 = Sunday); otherwise it is a fixed date of that year.
struct ZoneSwitch {
    int year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0;
};
struct ZoneRules {
    std::int32_t biasMinutes = 0;          // UTC = local + bias
    std::int32_t standardBiasMinutes = 0;
    std::int32_t daylightBiasMinutes = 0;
    ZoneSwitch standardDate;               // switch to standard time (in daylight local time)
    ZoneSwitch daylightDate;               // switch to daylight time (in standard local time)
};
// The offset from UTC (local - UTC) in seconds at the instant `unixSeconds`.
std::int32_t offsetAt(const ZoneRules& zone, std::int64_t unixSeconds);

}  // namespace velmora
