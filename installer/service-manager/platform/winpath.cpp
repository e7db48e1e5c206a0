// Windows path rules over text. The rules are written once for both text forms: UTF-8 for the
// program's own use, UTF-16 for the extended-length form that the system measures.
#include "platform/winpath.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/ascii.hpp"

namespace velmora {

namespace {

template <class C>
bool isSep(C c) {
    return c == C('\\') || c == C('/');
}

template <class C>
bool isUncWord(std::basic_string_view<C> w) {
    return w.size() == 3 && lowerAscii(w[0]) == C('u') && lowerAscii(w[1]) == C('n') &&
           lowerAscii(w[2]) == C('c');
}

enum class VolumeKind { none, drive, unc, device };

struct Volume {
    VolumeKind kind = VolumeKind::none;
    std::size_t len = 0;  // units of the path that belong to the volume name
};

// Where the element that starts at `i` ends.
template <class C>
std::size_t elementEnd(std::basic_string_view<C> p, std::size_t i) {
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
}

template <class C>
Volume volumeOf(std::basic_string_view<C> p) {
    if (p.size() >= 2 && isAsciiLetter(p[0]) && p[1] == C(':')) return {VolumeKind::drive, 2};
    if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
        // "\\?\" and "\\.\" name devices; "\\?\UNC\server\share" a share behind that prefix.
        if ((p[2] == C('?') || p[2] == C('.')) && (p.size() == 3 || isSep(p[3]))) {
            if (p.size() <= 4) return {VolumeKind::device, p.size()};
            std::size_t end = elementEnd(p, 4);
            if (isUncWord(p.substr(4, end - 4)) && end < p.size()) {
                end = elementEnd(p, end + 1);                      // server
                if (end < p.size()) end = elementEnd(p, end + 1);  // share
            }
            return {VolumeKind::device, end};
        }
        std::size_t end = elementEnd(p, 2);                    // server
        if (end + 1 < p.size()) end = elementEnd(p, end + 1);  // share
        return {VolumeKind::unc, end};
    }
    return {};
}

template <class C>
bool isAbs(std::basic_string_view<C> path) {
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

template <class C>
bool isDotDot(std::basic_string_view<C> e) {
    return e.size() == 2 && e[0] == C('.') && e[1] == C('.');
}

template <class C>
std::basic_string<C> clean(std::basic_string_view<C> path) {
    const Volume vol = volumeOf(path);
    std::basic_string<C> out(path.substr(0, vol.len));
    std::replace(out.begin(), out.end(), C('/'), C('\\'));
    std::basic_string_view<C> rest = path.substr(vol.len);
    // A share or a device has no relative form: "\\server\share" is the root of the share.
    const bool rooted =
        (!rest.empty() && isSep(rest[0])) || vol.kind == VolumeKind::unc || vol.kind == VolumeKind::device;
    std::vector<std::basic_string_view<C>> elems;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (isSep(rest[i])) {
            ++i;
            continue;
        }
        const std::size_t end = elementEnd(rest, i);
        const std::basic_string_view<C> e = rest.substr(i, end - i);
        i = end;
        if (e.size() == 1 && e[0] == C('.')) continue;
        if (isDotDot(e)) {
            if (!elems.empty() && !isDotDot(elems.back())) {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);  // above a relative start: kept
            }                        // above a root: dropped
            continue;
        }
        elems.push_back(e);
    }
    if (rooted) out += C('\\');
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k) out += C('\\');
        out.append(elems[k]);
    }
    if (!rooted && elems.empty()) out += C('.');
    return out;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) { return clean(path); }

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

std::string windowsDirOf(std::string_view path) {
    const Volume vol = volumeOf(path);
    std::size_t last = path.size();
    while (last > vol.len && !isSep(path[last - 1])) --last;
    return cleanWindowsPath(path.substr(0, last));
}

bool isAbsWindowsPath(std::string_view path) { return isAbs(path); }

std::string_view windowsExtensionOf(std::string_view path) {
    std::size_t i = path.size();
    while (i > 0 && !isSep(path[i - 1]) && path[i - 1] != ':') {
        --i;
        if (path[i] == '.') return path.substr(i);
    }
    return {};
}

bool isBareWindowsName(std::string_view path) { return path.find_first_of(":\\/") == std::string_view::npos; }

std::string placeAgainstWorkDir(std::string_view workDir, std::string_view path) {
    if (isAbsWindowsPath(path)) return std::string(path);
    const Volume wv = volumeOf(workDir);
    const Volume pv = volumeOf(path);
    if (pv.kind == VolumeKind::drive) {
        // "D:x" is relative to D:'s own current directory; only a working dir on D: says where.
        if (wv.kind == VolumeKind::drive && lowerAscii(workDir[0]) == lowerAscii(path[0])) {
            return joinWindowsPath(workDir, path.substr(2));
        }
        return std::string(path);
    }
    if (!path.empty() && isSep(path[0])) {
        // Rooted without a drive: the root of the working directory's volume.
        if (wv.kind != VolumeKind::none) {
            return cleanWindowsPath(std::string(workDir.substr(0, wv.len)) + std::string(path));
        }
        return std::string(path);
    }
    return joinWindowsPath(workDir, path);
}

std::u16string extendedLengthPath(std::u16string_view path) {
    constexpr std::size_t maxPath = 260;  // MAX_PATH
    const Volume vol = volumeOf(path);
    if (vol.kind == VolumeKind::device || !isAbs(path) || path.size() < maxPath) return std::u16string(path);
    // The system does not normalise an extended-length path, so it must already be clean.
    const std::u16string cleaned = clean(path);
    if (vol.kind == VolumeKind::unc) return u"\\\\?\\UNC\\" + cleaned.substr(2);
    return u"\\\\?\\" + cleaned;
}

}  // namespace velmora
