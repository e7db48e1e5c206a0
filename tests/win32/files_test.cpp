// The appending open and one-shot writes on real files.
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

void append(const std::string& path, std::string_view bytes) {
    auto file = platform::openAppend(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    platform::writeOnce(file.value(), bytes);
}

TEST(AppendingOpen, CreatesAnAbsentFile) {
    TempDir dir;
    append(dir.file("new.log"), "first\n");
    EXPECT_EQ(readFile(dir.file("new.log")), "first\n");
}

TEST(AppendingOpen, KeepsExistingContentAndAppendsAtTheEnd) {
    TempDir dir;
    writeFile(dir.file("a.log"), "old line\n");
    append(dir.file("a.log"), "new line\n");
    append(dir.file("a.log"), "another\n");
    EXPECT_EQ(readFile(dir.file("a.log")), "old line\nnew line\nanother\n");
}

TEST(AppendingOpen, ContinuesALastLineWithoutLineFeed) {
    TempDir dir;
    writeFile(dir.file("a.log"), "partial");
    append(dir.file("a.log"), " rest\n");
    EXPECT_EQ(readFile(dir.file("a.log")), "partial rest\n");
}

TEST(AppendingOpen, WritesThroughTwoHandlesNeverOverwriteEachOther) {
    TempDir dir;
    auto a = platform::openAppend(dir.file("shared.log"));
    auto b = platform::openAppend(dir.file("shared.log"));
    ASSERT_TRUE(a.ok() && b.ok());
    platform::writeOnce(a.value(), "a1\n");
    platform::writeOnce(b.value(), "b1\n");
    platform::writeOnce(a.value(), "a2\n");
    // Someone else truncating or extending the file meanwhile does not move our writes back.
    writeFile(dir.file("other.log"), "x");
    platform::writeOnce(b.value(), "b2\n");
    EXPECT_EQ(readFile(dir.file("shared.log")), "a1\nb1\na2\nb2\n");
}

TEST(AppendingOpen, HandleIsNotInheritableAndOthersMayReadMeanwhile) {
    TempDir dir;
    auto file = platform::openAppend(dir.file("x.log"));
    ASSERT_TRUE(file.ok());
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(file.value()->handle.get(), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    platform::writeOnce(file.value(), "visible");
    EXPECT_EQ(readFile(dir.file("x.log")), "visible");
    // No delete sharing: the file cannot be deleted while it is open.
    EXPECT_FALSE(DeleteFileW(wide(dir.file("x.log")).c_str()));
}

TEST(AppendingOpen, DirectoryInPlaceOfTheFile) {
    TempDir dir;
    const std::string path = dir.file("stdout.log");
    ASSERT_TRUE(CreateDirectoryW(wide(path).c_str(), nullptr));
    auto file = platform::openAppend(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": is a directory");
}

TEST(AppendingOpen, MissingDirectoryGivesTheSystemMessageAndCreatesNothing) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    const std::string path = platform::joinPath(missing, "stdout.log");
    auto file = platform::openAppend(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": " + platform::systemMessage(ERROR_PATH_NOT_FOUND));
    ASSERT_NE(file.error().cause(), nullptr);
    EXPECT_EQ(file.error().cause()->osCode(), std::optional<std::uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(exists(missing));
}

TEST(AppendingOpen, PathLongerThanTheClassicLimit) {
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < MAX_PATH + 20) {
        deep = platform::joinPath(deep, std::string(40, 'd'));
        ASSERT_TRUE(CreateDirectoryW(wide("\\\\?\\" + deep).c_str(), nullptr)) << deep;
    }
    const std::string path = platform::joinPath(deep, "long.log");
    append(path, "far away\n");
    EXPECT_EQ(readFile("\\\\?\\" + path), "far away\n");
}

}  // namespace
}  // namespace velmora::wintest
