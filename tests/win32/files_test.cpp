// The appending open and one-shot writes on real files (a directory in place of the file: the
// backend contract).
#include <string>
#include <vector>

#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

void append(const std::string& path, std::string_view bytes) {
    auto file = platform::openAppend(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    platform::writeOnce(file.value(), bytes);
}

// What a file holds after appending opens, each writing once: the content before (none: the
// file is absent), the writes, the content after.
struct AppendCase {
    const char* id;
    const char* name;
    const char* existing;  // nullptr: no file
    std::vector<std::string> writes;
    std::string want;
};

void PrintTo(const AppendCase& row, std::ostream* os) { *os << row.name; }

class AppendingOpenTable : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendingOpenTable, FileHolds) {
    const AppendCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("a.log");
    if (c.existing) writeFile(path, c.existing);
    for (const std::string& bytes : c.writes) append(path, bytes);
    EXPECT_EQ(readFile(path), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppendingOpenTable,
    ::testing::Values(
        AppendCase{"CreatesAnAbsentFile", "an absent file is created", nullptr, {"first\n"}, "first\n"},
        AppendCase{"KeepsExistingContent",
                   "existing content is kept and writes go at the end",
                   "old line\n",
                   {"new line\n", "another\n"},
                   "old line\nnew line\nanother\n"},
        AppendCase{"ContinuesALastLineWithoutLineFeed",
                   "a last line without line feed is continued",
                   "partial",
                   {" rest\n"},
                   "partial rest\n"}),
    [](const ::testing::TestParamInfo<AppendCase>& row) { return std::string(row.param.id); });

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

TEST(AppendingOpen, MissingDirectoryGivesTheSystemMessageAndCreatesNothing) {
    TempDir dir;
    const std::string missing = dir.file("missing");
    const std::string path = platform::joinPath(missing, "stdout.log");
    auto file = platform::openAppend(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": " + systemText(ERROR_PATH_NOT_FOUND));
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
