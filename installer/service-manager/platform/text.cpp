// Pure text rules: UTF-8/UTF-16, Windows command lines and paths, environment blocks,
// program lookup along PATH, timestamps and the local zone's offset.
#include "text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace velmora {

// ---- UTF-8 <-> UTF-16

namespace {

// Results are computed from the arguments and no state is kept between calls; the program lookup
// sees the file system through callbacks in its context. Path handling rests on splitting off the
// volume and normalising the rest, and joining, finding a directory and the extended-length form
// build on that. The lookup reads PATH and PATHEXT from the given entries, forms candidates with
// the path functions and asks the callbacks about them. For time, the zone rules yield an offset
// in seconds east of UTC, the unit and sign that the timestamp formatter takes.
constexpr char32_t replacementChar = 0xFFFD;

}  // namespace

// Decodes one sequence at `i`, which must be below s.size(). A length of 0 reports malformed or
// cut input, so a caller that steps by the length must replace it or it would loop forever.
Utf8Step decodeUtf8(std::string_view s, std::size_t i, bool allowSurrogates) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    // These bounds apply to the second byte alone. After E0 and F0 they shut out overlong forms,
    // after ED the surrogates D800-DFFF, and after F4 everything above 10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED && !allowSurrogates) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    // The remaining size includes the lead byte, so need + 1 bytes must be there; this check keeps
    // s[i + k] in range.
    if (s.size() - i <= need) return {0, 0};
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, 0};
        // E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC after the third.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

namespace {

// Surrogate values are not rejected: toUtf8 passes lone ones on purpose and relies on getting
// their three-byte form.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: one to three bytes give at most one unit, and four bytes give two.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        // A surrogate's three-byte form stands for that lone UTF-16 unit (WTF-8).
        Utf8Step d = decodeUtf8(utf8, i, true);
        if (d.len == 0) d = {replacementChar, 1};  // one U+FFFD per byte that fits nowhere
        if (d.cp >= 0x10000) {
            // U+1F600 leaves v = 0xF600; its upper bits 0x3D give D83D and its lower ten bits
            // 0x200 give DE00.
            const char32_t v = d.cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.cp);
        }
        i += d.len;
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            // The low half was consumed with the high one; without this step it would be written a
            // second time as a lone surrogate.
            ++i;
        } else {
            appendUtf8(out, u);  // a lone surrogate keeps its three-byte form (WTF-8)
        }
    }
    return out;
}

// ---- Windows command lines

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // Backslashes are counted and held back, because their meaning depends on what follows:
        // before a quote each pair yields one, before anything else they are literal.
        std::size_t slashes = 0;
        for (; i < n; ++i) {
            const char c = line[i];
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"') {
                // Three backslashes and a quote give one backslash and a literal quote. Two
                // backslashes and a quote give one backslash, and the quote switches quoting on or
                // off.
                arg.append(slashes / 2, '\\');
                const bool escaped = slashes % 2 == 1;
                slashes = 0;
                if (escaped) {
                    arg += '"';
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    // The old C runtime rule: "" inside quotes is a literal quote and ends quoting.
                    arg += '"';
                    // Skips the second quote of the pair. Thus "a""b c" yields a"b as one
                    // argument, since the blank after b is no longer quoted, and c as the next.
                    ++i;
                    quoted = false;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            if (!quoted && isBlank(c)) break;
            arg.append(slashes, '\\');
            slashes = 0;
            arg += c;
        }
        // Backslashes still held at a blank or at the end of the line had no quote after them, so
        // they stay as they are. The argument is stored even when empty, which is how "" survives
        // as an argument.
        arg.append(slashes, '\\');
        args.push_back(std::move(arg));
    }
    return args;
}

// The inverse of splitCommandLine: splitting the result gives the text back as one argument. Empty
// text needs the pair of quotes, or it would vanish from the line.
std::string quoteArg(std::string_view text) {
    if (text.empty()) return "\"\"";
    if (text.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(text);
    const bool enclose = text.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    out.reserve(text.size() + 8);
    if (enclose) out += '"';
    std::size_t slashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++slashes;
        } else {
            if (c == '"') {
                // The backslashes before the quote are already in the output; adding as many again
                // plus one makes their number odd. For a\"b one becomes three, which splits back
                // into one backslash and a literal quote.
                out.append(slashes + 1, '\\');
            }
            slashes = 0;
        }
        out += c;
    }
    if (enclose) {
        out.append(slashes, '\\');
        out += '"';
    }
    return out;
}

// ---- Windows paths

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes must be identical, so names that differ in the case of an
// accented letter count as different.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

enum class VolumeKind { none, drive, unc, device };

struct Volume {
    VolumeKind kind = VolumeKind::none;
    std::size_t len = 0;  // bytes of the path that belong to the volume name
};

// Where the element that starts at `i` ends.
std::size_t elementEnd(std::string_view p, std::size_t i) {
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
}

// Measures the volume prefix without changing it: 2 bytes for C:\x and 11 for \\srv\share\x. A
// lone \\srv still counts as a share volume. With a third separator directly after the first two
// there is no volume.
Volume volumeOf(std::string_view p) {
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return {VolumeKind::drive, 2};
    if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
        // "\\?\" and "\\.\" name devices; "\\?\UNC\server\share" a share behind that prefix.
        if ((p[2] == '?' || p[2] == '.') && (p.size() == 3 || isSep(p[3]))) {
            if (p.size() <= 4) return {VolumeKind::device, p.size()};
            std::size_t end = elementEnd(p, 4);
            if (equalsIgnoreCase(p.substr(4, end - 4), "UNC") && end < p.size()) {
                end = elementEnd(p, end + 1);                   // server
                if (end < p.size()) end = elementEnd(p, end + 1);  // share
            }
            return {VolumeKind::device, end};
        }
        std::size_t end = elementEnd(p, 2);                // server
        if (end + 1 < p.size()) end = elementEnd(p, end + 1);  // share
        return {VolumeKind::unc, end};
    }
    return {};
}

std::string volumeText(std::string_view v) {
    std::string out(v);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Returns the part from the last dot, dot included: a.tar.gz gives .gz. The search stops at a
// separator or colon, so a dot in a directory name does not count.
std::string_view extensionOf(std::string_view path) {
    std::size_t i = path.size();
    while (i > 0 && !isSep(path[i - 1]) && path[i - 1] != ':') {
        --i;
        if (path[i] == '.') return path.substr(i);
    }
    return {};
}

// A colon also disqualifies a name, because C:x already says which drive to look on.
bool isBareName(std::string_view p) { return p.find_first_of(":\\/") == std::string_view::npos; }

}  // namespace

// Normalises by text alone, without asking the file system. C:/a/./b/../c becomes C:\a\c, an empty
// path becomes a single dot, and C: becomes C:. with the dot marking the drive's current
// directory.
std::string cleanWindowsPath(std::string_view path) {
    const Volume vol = volumeOf(path);
    std::string out = volumeText(path.substr(0, vol.len));
    std::string_view rest = path.substr(vol.len);
    // A share or a device has no relative form: "\\server\share" is the root of the share.
    const bool rooted = (!rest.empty() && isSep(rest[0])) || vol.kind == VolumeKind::unc ||
                        vol.kind == VolumeKind::device;
    std::vector<std::string_view> elems;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (isSep(rest[i])) {
            ++i;
            continue;
        }
        const std::size_t end = elementEnd(rest, i);
        const std::string_view e = rest.substr(i, end - i);
        i = end;
        if (e == ".") continue;
        if (e == "..") {
            // A kept ".." must not be cancelled by the next one: ..\..\x has to stay two levels
            // up.
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);  // above a relative start: kept
            }  // above a root: dropped
            continue;
        }
        elems.push_back(e);
    }
    if (rooted) out += '\\';
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k) out += '\\';
        out.append(elems[k]);
    }
    if (!rooted && elems.empty()) out += '.';
    return out;
}

// The name is appended even when it starts with a separator, so C:\a and \b give C:\a\b. Callers
// that want an absolute name to win must test for it first, as againstWorkDir does.
std::string joinWindowsPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return "";
    if (dir.empty()) return cleanWindowsPath(name);
    if (name.empty()) return cleanWindowsPath(dir);
    std::string joined(dir);
    // "C:" + "x" is "C:x", the drive's current directory, not its root.
    const Volume vol = volumeOf(dir);
    if (!(vol.kind == VolumeKind::drive && dir.size() == 2)) joined += '\\';
    joined.append(name);
    return cleanWindowsPath(joined);
}

// Cuts after the last separator but never into the volume: C:\a\b.exe gives C:\a, b.exe gives a
// dot, and C:x gives C:. with the drive kept.
std::string windowsDirOf(std::string_view path) {
    const Volume vol = volumeOf(path);
    std::size_t last = path.size();
    while (last > vol.len && !isSep(path[last - 1])) --last;
    return cleanWindowsPath(path.substr(0, last));
}

// C:x and \x are not absolute: the first depends on the drive's current directory, the second on
// the current drive.
bool isAbsWindowsPath(std::string_view path) {
    const Volume vol = volumeOf(path);
    switch (vol.kind) {
        case VolumeKind::unc:
        case VolumeKind::device:
            return true;
        case VolumeKind::drive:
            return path.size() > 2 && isSep(path[2]);
        case VolumeKind::none:
            return false;
    }
    return false;
}

std::string extendedLengthPath(std::string_view absPath) {
    constexpr std::size_t maxPath = 260;  // MAX_PATH, counted in UTF-16 units as the system does
    const Volume vol = volumeOf(absPath);
    // 259 units still fit, because the limit of 260 includes the terminating null. Device paths
    // already carry a prefix, and a relative path cannot take one.
    if (vol.kind == VolumeKind::device || !isAbsWindowsPath(absPath) || toUtf16(absPath).size() < maxPath) {
        return std::string(absPath);
    }
    // The system does not normalise an extended-length path, so it must already be clean.
    const std::string clean = cleanWindowsPath(absPath);
    // The two leading backslashes give way to the prefix: \\srv\share\x becomes
    // \\?\UNC\srv\share\x.
    if (vol.kind == VolumeKind::unc) return "\\\\?\\UNC\\" + clean.substr(2);
    return "\\\\?\\" + clean;
}

// ---- Environment of a child

namespace {

// The name of a "NAME=value" entry. Windows keeps per-drive directories under names such as
// "=C:", so a leading '=' belongs to the name.
std::optional<std::string_view> entryName(std::string_view entry) {
    // Searching from the second character makes =C:=C:\dir yield the name =C: instead of an empty
    // one.
    const std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) return std::nullopt;
    return entry.substr(0, eq);
}

}  // namespace

std::vector<std::string> buildChildEnvironment(const std::vector<std::string>& entries,
                                               std::string_view systemRoot) {
    std::vector<std::string> out;
    out.reserve(entries.size() + 1);
    // Any SYSTEMROOT entry counts, even one with an empty value; the caller's value fills in only
    // when the name is absent.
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
        // Names are compared without case and the later entry wins in the earlier one's place:
        // Path=a followed by PATH=b leaves PATH=b where Path=a stood.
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

// The last match wins, as in buildChildEnvironment. An entry with an empty value gives an empty
// string, a missing one gives no value; resolveExecutable relies on that difference.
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
    // Empty pieces are skipped, and a missing dot is added: .EXE;bat;; gives .exe and .bat.
    // Stepping past the end by one stops the loop after the last piece.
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
            // A moved-from string has unspecified content, so it is emptied before the next entry
            // is collected.
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last entry has no ';' after it. An empty PATH therefore yields one empty entry, which
    // resolveExecutable skips.
    dirs.push_back(std::move(cur));
    return dirs;
}

// Places a program path where the child will look for it: relative to its working directory.
std::string againstWorkDir(std::string_view workDir, std::string_view p) {
    if (isAbsWindowsPath(p)) return std::string(p);
    const Volume wv = volumeOf(workDir);
    const Volume pv = volumeOf(p);
    if (pv.kind == VolumeKind::drive) {
        // "D:x" is relative to D:'s own current directory; only a working dir on D: says where.
        if (wv.kind == VolumeKind::drive && lowerAscii(workDir[0]) == lowerAscii(p[0])) {
            // With the working directory D:\w, D:x becomes D:\w\x.
            return joinWindowsPath(workDir, p.substr(2));
        }
        return std::string(p);
    }
    if (!p.empty() && isSep(p[0])) {
        // Rooted without a drive: the root of the working directory's volume.
        if (wv.kind != VolumeKind::none) return cleanWindowsPath(std::string(workDir.substr(0, wv.len)) + std::string(p));
        return std::string(p);
    }
    return joinWindowsPath(workDir, p);
}

}  // namespace

// A name with a separator or colon is placed against the child's working directory. A bare name is
// searched along PATH, and success then requires an absolute result.
Result<std::string> resolveExecutable(std::string_view exe, const LookupContext& ctx) {
    auto fail = [&](std::string_view reason) {
        return Error::make("exec: " + quoteText(exe) + ": " + std::string(reason));
    };
    constexpr std::string_view notFound = "executable file not found in %PATH%";
    constexpr std::string_view foundRelative = "cannot run executable found relative to current directory";

    if (exe.empty()) return fail(notFound);
    const std::vector<std::string> exts = pathExtensions(ctx.environment);
    const std::string_view ext = extensionOf(exe);
    // Without a stat callback no candidate counts as a file, so the searches find nothing.
    auto isFile = [&](const std::string& p) { return ctx.stat && ctx.stat(p) == FileKind::file; };

    // The first existing file among `base` (when it has an extension) and `base` + each extension.
    auto complete = [&](const std::string& base, auto&& place) -> std::optional<std::string> {
        // app.v2 is tried as it stands and then as app.v2.com and so on, while plain app is tried
        // only with extensions added.
        if (!extensionOf(base).empty()) {
            std::string p = place(base);
            if (isFile(p)) return p;
        }
        for (const std::string& e : exts) {
            std::string p = place(base + e);
            if (isFile(p)) return p;
        }
        return std::nullopt;
    };

    if (!isBareName(exe)) {
        for (const std::string& e : exts) {
            // A name that already ends in a listed extension is returned without checking that the
            // file exists.
            if (equalsIgnoreCase(ext, e)) return againstWorkDir(ctx.workDir, exe);
        }
        auto placed = complete(std::string(exe), [&](const std::string& p) { return againstWorkDir(ctx.workDir, p); });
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
    // The variable's presence decides, whatever its value. The file found in the current directory
    // is not a result; it is kept for comparison with what PATH finds.
    if (!lookupEnv(ctx.environment, "NoDefaultCurrentDirectoryInExePath")) remembered = inDir(".");
    for (const std::string& dir : pathEntries(lookupEnv(ctx.environment, "PATH").value_or(""))) {
        if (dir.empty()) continue;
        const auto found = inDir(dir);
        if (!found) continue;
        // If both lookups reach the same file, the search goes on and the absolute PATH form can
        // be returned; a different file ends it with an error.
        if (remembered && !sameFile(*remembered, *found)) return fail(foundRelative);
        if (isAbsWindowsPath(*found)) return *found;
        // A hit through a relative PATH entry is treated like one in the current directory: a
        // later absolute hit must be the same file, and with none the error says why.
        if (!remembered) remembered = found;
    }
    return fail(remembered ? foundRelative : notFound);
}

// ---- Time

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. For 1970-01-01 that is 1969, era 4, year 369, day 306: 584388 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    std::int64_t year;
    int month, day;
};

CivilDate civilFromDays(std::int64_t z) {
    z += 719468;
    // Subtracting 146096 first turns the truncating division into a floor, so that days before
    // year 0 land in the right 400-year era.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Undoes the March start: January and February belong to the following calendar year.
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds towards minus infinity. With plain division, one second before the epoch would fall on
// day 0 with a negative time; here it is day -1, second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int daysInMonth(std::int64_t y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Seconds since the epoch, counted on the zone's own clock, of a switch in year `y`.
std::int64_t switchLocalSeconds(const ZoneSwitch& s, std::int64_t y) {
    std::int64_t day;
    // A nonzero year makes the rule a single fixed date, used whatever `y` is; otherwise the rule
    // names a weekday within the month.
    if (s.year != 0) {
        day = daysFromCivil(s.year, s.month, s.day);
    } else {
        const std::int64_t first = daysFromCivil(y, s.month, 1);
        const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
        // For the last Sunday of October 2024 the 1st is a Tuesday, so the first Sunday is the
        // 6th; adding four weeks gives 34, and stepping back one gives 27.
        int dom = 1 + ((s.dayOfWeek - firstWeekday) % 7 + 7) % 7 + (std::clamp(s.day, 1, 5) - 1) * 7;
        while (dom > daysInMonth(y, s.month)) dom -= 7;  // week 5 means the last one
        day = first + dom - 1;
    }
    return day * 86400 + s.hour * 3600 + s.minute * 60 + s.second;
}

}  // namespace

std::string formatTimestamp(std::int64_t unixSeconds, std::int32_t offsetSeconds) {
    const std::int64_t local = unixSeconds + offsetSeconds;
    const std::int64_t days = floorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    const CivilDate date = civilFromDays(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    std::string out = buf;
    const std::int32_t offsetMinutes = offsetSeconds / 60;
    if (offsetMinutes == 0) {
        out += 'Z';
    } else {
        // The sign is printed apart from the digits, so the minutes do not carry a second minus:
        // -12600 seconds is -210 minutes and prints as -03:30.
        const std::int32_t a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', static_cast<int>(a / 60),
                      static_cast<int>(a % 60));
        out += buf;
    }
    return out;
}

std::int32_t offsetAt(const ZoneRules& zone, std::int64_t unixSeconds) {
    // A bias is what must be added to local time to get UTC, hence the minus. Biases of 300 and
    // -60 give -18000 standard and -14400 daylight.
    const std::int32_t standard = -(zone.biasMinutes + zone.standardBiasMinutes) * 60;
    const std::int32_t daylight = -(zone.biasMinutes + zone.daylightBiasMinutes) * 60;
    const ZoneSwitch& toDaylight = zone.daylightDate;
    const ZoneSwitch& toStandard = zone.standardDate;
    // A month outside 1 to 12 means the zone does not switch. The test also protects the month
    // table, which is indexed by month - 1.
    if (toDaylight.month < 1 || toDaylight.month > 12 || toStandard.month < 1 || toStandard.month > 12) {
        return standard;
    }
    // Both switches of the year in which the instant falls on the standard clock, as instants:
    // daylight begins at a standard-time reading and ends at a daylight-time reading.
    const std::int64_t year = civilFromDays(floorDiv(unixSeconds + standard, 86400)).year;
    // At UTC-5, a switch at 02:00 standard time is 07:00 UTC, while the return at 02:00 daylight
    // time is 06:00 UTC.
    const std::int64_t begins = switchLocalSeconds(toDaylight, year) - standard;
    const std::int64_t ends = switchLocalSeconds(toStandard, year) - daylight;
    const bool inDaylight = begins < ends ? (unixSeconds >= begins && unixSeconds < ends)
                                          : (unixSeconds >= begins || unixSeconds < ends);  // southern hemisphere
    return inDaylight ? daylight : standard;
}

}  // namespace velmora
