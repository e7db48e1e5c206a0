// The fake backend: appending opens and writes over the world's file table.
#include "platform/fake/backend.hpp"

namespace velmora::platform {

// Keeps appended files in the shared world as strings under normalised path keys. openAppend
// checks scripted failures, then the directories, and only then creates the entry and counts a
// handle; writeOnce appends through that handle, and close gives the count back. All three lock
// the world and add to its event list.
void FileTraits::close(FileState* f) noexcept {
    World& w = world();
    {
        std::lock_guard lock(w.m);
        --w.handles;
        w.events.push_back("close " + detail::baseName(f->path));
    }
    delete f;
}

std::string joinPath(std::string_view dir, std::string_view name) { return joinWindowsPath(dir, name); }
std::string dirOf(std::string_view path) { return windowsDirOf(path); }

Result<File> openAppend(const std::string& path) {
    World& w = world();
    std::lock_guard lock(w.m);
    const std::string op = "openAppend:" + detail::baseName(path);
    Err failed = detail::failing(w, op);
    // Reached only when the failure scripted for this file name did not fire.
    if (!failed) failed = detail::failing(w, "openAppend");
    if (failed) return wrap("open " + path, *failed);
    const std::string key = detail::keyOf(path);
    if (w.dirs.count(key)) return directoryRefused(path);
    // The parent directory must exist already, or the open gives code 3 and leaves no entry
    // behind.
    if (!w.dirs.count(detail::keyOf(windowsDirOf(path)))) return wrap("open " + path, osError(3));
    w.files[key];  // created when absent, never truncated
    ++w.handles;
    w.events.push_back("open " + detail::baseName(path));
    return File(new FileState{path});
}

void writeOnce(const File& file, std::string_view bytes) {
    World& w = world();
    std::lock_guard lock(w.m);
    w.files[detail::keyOf(file->path)].append(bytes);
    w.events.push_back("write " + detail::baseName(file->path) + ": " + std::string(bytes));
}

}  // namespace velmora::platform
