// POSIX paths and the appending open.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/backend.hpp"

namespace velmora::platform {

namespace {

// Lexical cleaning: one '/' between elements, "." dropped, ".." taken back against the
// element before it (and dropped at the root); an empty result is ".".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

Error openError(const std::string& path, int code) {
    // A directory is refused with its own words, as on Windows where the system would only
    // say "access denied".
    if (code == EISDIR) return directoryRefused(path);
    return wrap("open " + path, osError(static_cast<std::uint32_t>(code)));
}

}  // namespace

void FileTraits::close(FileState* file) noexcept { delete file; }

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty() && name.empty()) return {};
    if (dir.empty()) return cleanPath(name);
    if (name.empty()) return cleanPath(dir);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return cleanPath(joined);
}

std::string dirOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

Result<File> openAppend(const std::string& path) {
    // O_NONBLOCK keeps the open itself from waiting on another process: a FIFO without a
    // reader is refused at once (ENXIO) instead of holding the caller until one comes, and so
    // is a file under another process's lease.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return openError(path, errno);
    // Keep 0-2 free: the launcher places the child's standard descriptors there, and a file
    // sitting on one of them would be overwritten while the child's are set up.
    if (fd <= STDERR_FILENO) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int code = errno;
        posix::closeQuietly(fd);
        if (high < 0) return openError(path, code);
        fd = high;
    }
    File file(new FileState{posix::UniqueFd(fd)});
    struct stat st {};
    if (::fstat(fd, &st) != 0) return openError(path, errno);
    if (S_ISREG(st.st_mode)) {
        // A regular file gets its ordinary blocking descriptor back: the child inherits it as
        // its output, and a write to a regular file never waits for another process anyway.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return openError(path, errno);
    } else {
        // Anything else (a FIFO with a reader, a terminal) stays non-blocking, so that a line
        // of our own never waits for a reader: a full pipe drops it. The launcher hands the
        // child its output blocking again, as a shell would.
        file->pipeLike = true;
    }
    return file;
}

void writeOnce(const File& file, std::string_view bytes) {
    // One write call: with O_APPEND the kernel places it at the end as one piece, so lines of
    // several writers never interleave.
    if (!file || !file->fd) return;
    if (!file->pipeLike) {
        [[maybe_unused]] ssize_t n = ::write(file->fd.get(), bytes.data(), bytes.size());
        return;
    }
    // A pipe whose reader has gone answers with SIGPIPE, whose default action would end the
    // service process. The signal goes to the writing thread, so blocking it here for the one
    // write and collecting the one it raised keeps it away from everybody else.
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &pipeSet, &old) != 0) return;
    const bool pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ssize_t n = ::write(file->fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EPIPE && !pendingBefore) {
        const timespec noWait{0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace velmora::platform
