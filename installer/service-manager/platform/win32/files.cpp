// Paths and the appending open of the log and output files.
#include "platform/win32/backend.hpp"

namespace velmora::platform {

void FileTraits::close(FileState* file) noexcept { delete file; }

std::string joinPath(std::string_view dir, std::string_view name) { return joinWindowsPath(dir, name); }

std::string dirOf(std::string_view path) { return windowsDirOf(path); }

Result<File> openAppend(const std::string& path) {
    // Every right GENERIC_WRITE grants except FILE_WRITE_DATA: without it the system puts each
    // write at the current end of the file, whoever else appends meanwhile.
    constexpr DWORD appendAccess =
        FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | STANDARD_RIGHTS_WRITE | SYNCHRONIZE;
    static_assert(appendAccess == 0x120114);
    const std::wstring name = win32::filePath(path);
    win32::ScopedHandle h(CreateFileW(name.c_str(), appendAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED) {
            // A directory refuses the open with access denied, which would mislead the reader.
            DWORD attributes = GetFileAttributesW(name.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return directoryRefused(path);
        }
        return wrap("open " + path, osErrorOrInvalid(code));
    }
    return File(new FileState{std::move(h)});
}

void writeOnce(const File& file, std::string_view bytes) {
    if (!file) return;
    DWORD written = 0;
    WriteFile(file->handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace velmora::platform
