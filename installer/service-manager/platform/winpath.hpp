// Windows paths, lexically: cleaning, joining, the directory part, where a child finds a
// relative program path, and the extended-length form. '/' and '\\' both separate; results
// use '\\'. No file system calls.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Cleans a path: one separator between elements, "." removed, ".." resolved against the
// element before it (and dropped at a root), an empty result becomes ".". Keeps a volume
// name ("C:", "\\\\server\\share", "\\\\?\\...") in front.
std::string cleanWindowsPath(std::string_view path);
// Joins with one '\\' and cleans. An empty element is skipped.
std::string joinWindowsPath(std::string_view dir, std::string_view name);
// All but the last element, cleaned; "." for a bare file name.
std::string windowsDirOf(std::string_view path);
bool isAbsWindowsPath(std::string_view path);
// The extension of the last element, with its dot ("" when it has none).
std::string_view windowsExtensionOf(std::string_view path);
// True for a name without a volume or a directory part.
bool isBareWindowsName(std::string_view path);
// Where a child whose working directory is `workDir` finds the program path `path`: absolute
// paths unchanged, "D:x" against `workDir` only when that is on D:, rooted paths on the
// volume of `workDir`, others joined to it.
std::string placeAgainstWorkDir(std::string_view workDir, std::string_view path);

// The form of a UTF-16 path to hand to a wide file call: an absolute path of MAX_PATH (260)
// or more UTF-16 units, cleaned and prefixed "\\\\?\\" (or "\\\\?\\UNC\\" for a share);
// any other path unchanged. The rule counts what the system counts, so it runs on UTF-16.
std::u16string extendedLengthPath(std::u16string_view path);

}  // namespace velmora
