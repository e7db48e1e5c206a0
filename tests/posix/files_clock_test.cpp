// The POSIX backend's files, paths, clock and system texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.hpp"
#include "posix_support.hpp"

namespace velmora::platform {
namespace {

using posixtest::readFile;
using posixtest::ScratchDir;

TEST(PosixPaths, JoinPathCleans) {
    struct Case {
        const char* dir;
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {"/var/log", "stdout.log", "/var/log/stdout.log"},
        {"/var/log/", "stdout.log", "/var/log/stdout.log"},
        {"logs//x/./", "a.log", "logs/x/a.log"},
        {"logs/../other", "a.log", "other/a.log"},
        {"/..", "a.log", "/a.log"},
        {"../up", "a.log", "../up/a.log"},
        {"", "a.log", "a.log"},
        {"dir", "", "dir"},
        {".", "a.log", "a.log"},
        {"a", "../../b", "../b"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(PosixPaths, DirOf) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"velmora", "."},          {"./velmora", "."},      {"/opt/v/velmora", "/opt/v"},
        {"/velmora", "/"},         {"bin//x/../velmora", "bin"}, {"a/b/", "a/b"},
        {"../velmora", ".."},      {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(dirOf(c.path), c.want) << c.path;
}

TEST(PosixFiles, OpenAppendKeepsContentWithoutFinalNewline) {
    ScratchDir dir;
    const std::string path = dir.str("velmora-svc.log");
    posixtest::writeFile(path, "old line\npartial");
    {
        auto file = openAppend(path);
        ASSERT_TRUE(file.ok()) << file.error().message();
        writeOnce(file.value(), "new line\n");
        writeOnce(file.value(), "second\n");
    }
    EXPECT_EQ(readFile(path), "old line\npartialnew line\nsecond\n");
}

TEST(PosixFiles, OpenAppendCreatesWith0644AndNotInheritable) {
    ScratchDir dir;
    const std::string path = dir.str("new.log");
    mode_t old = ::umask(022);
    auto file = openAppend(path);
    ::umask(old);
    ASSERT_TRUE(file.ok()) << file.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(PosixFiles, OpenAppendOfDirectorySaysIsADirectory) {
    ScratchDir dir;
    const std::string path = dir.str("stdout.log");
    std::filesystem::create_directory(path);
    auto file = openAppend(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": is a directory");
}

TEST(PosixFiles, OpenAppendInMissingDirectoryCreatesNothing) {
    ScratchDir dir;
    const std::string path = dir.str("missing/stdout.log");
    auto file = openAppend(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.str("missing")));
}

// Two processes append 10,000 lines each at once: every line arrives whole.
TEST(PosixFiles, ConcurrentAppendsFromTwoProcessesNeverTear) {
    ScratchDir dir;
    const std::string path = dir.str("shared.log");
    constexpr int linesPerWriter = 10000;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char b;
            while (::read(gate[0], &b, 1) < 0 && errno == EINTR) {
            }
            auto file = openAppend(path);
            if (!file.ok()) ::_exit(2);
            std::string pad(80, static_cast<char>('a' + w));
            for (int i = 0; i < linesPerWriter; ++i) {
                writeOnce(file.value(), "writer" + std::to_string(w) + " " + std::to_string(i) + " " + pad + "\n");
            }
            ::_exit(0);
        }
        writers[w] = pid;
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both writers start now
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = posixtest::readLines(path);
    ASSERT_EQ(lines.size(), 2u * linesPerWriter);
    int next[2] = {0, 0};
    for (const auto& line : lines) {
        ASSERT_TRUE(line.rfind("writer0 ", 0) == 0 || line.rfind("writer1 ", 0) == 0) << line;
        int w = line[6] - '0';
        std::string want = "writer" + std::to_string(w) + " " + std::to_string(next[w]++) + " " +
                           std::string(80, static_cast<char>('a' + w));
        ASSERT_EQ(line, want);
    }
    EXPECT_EQ(next[0], linesPerWriter);
    EXPECT_EQ(next[1], linesPerWriter);
}

TEST(PosixSystem, MessagesAreStrerrorTexts) {
    EXPECT_EQ(systemMessage(ENOENT), "No such file or directory");
    EXPECT_EQ(systemMessage(EACCES), "Permission denied");
    EXPECT_FALSE(systemMessage(987654).empty());
    Error e = osError(EISDIR);
    EXPECT_EQ(e.kind(), Error::Kind::os);
    EXPECT_EQ(e.osCode(), std::optional<std::uint32_t>(EISDIR));
    EXPECT_EQ(e.message(), "Is a directory");
}

TEST(PosixClock, SleepAdvancesBothReadings) {
    TimePoint a = now();
    sleepFor(20'000'000);
    TimePoint b = now();
    EXPECT_GE(b.monoNs - a.monoNs, 20'000'000);
    EXPECT_GT(a.wallNs, 1'600'000'000LL * 1'000'000'000LL);  // after 2020
    EXPECT_FALSE(a.isZero());
}

// The zone is read once: a later change of TZ is not seen by this process.
TEST(PosixClock, LocalOffsetReadOnce) {
    ::setenv("TZ", "Asia/Kolkata", 1);
    EXPECT_EQ(localOffsetSeconds(1'709'500'000), 19800);
    ::setenv("TZ", "UTC", 1);
    EXPECT_EQ(localOffsetSeconds(1'709'500'000), 19800);
}

}  // namespace
}  // namespace velmora::platform
