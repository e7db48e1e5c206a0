// Lexical Windows path rules: cleaning, joining, directory part, absoluteness, long paths.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.hpp"
#include "platform/winpath.hpp"

namespace velmora {
namespace {

// Checks path functions by text alone, so none of the paths in the tables has to exist. Cleaning
// is the base rule, and the joining, directory and long-path tables expect their results in the
// same cleaned form: backslashes, no doubled separators, and dot elements resolved. Absoluteness
// is tested separately because it decides which long paths can take the extended prefix. A change
// to cleaning can therefore show up in several tables at once.
struct OneCase {
    const char* in;
    const char* want;
};

// A ".." removes the element before it, but what happens when none is left depends on the root.
// C:\..\..\x stops at the root and gives C:\x, while the drive-relative C:a\..\..\b uses one ".."
// on a and keeps the other, giving C:..\b.
TEST(CleanWindowsPathTest, Table) {
    // Server and share together act as the volume, so ".." cannot climb out of the share, and a
    // bare share gains a trailing backslash. Letter case is kept, as in c:\logs\x. An empty path
    // cleans to "." and a bare C: to "C:.".
    const OneCase cases[] = {
        {"", "."},
        {".", "."},
        {"a", "a"},
        {"a/b", R"(a\b)"},
        {R"(a//b\\c)", R"(a\b\c)"},
        {R"(a\.\b\.)", R"(a\b)"},
        {R"(a\b\..\c)", R"(a\c)"},
        {R"(a\..)", "."},
        {R"(.\a)", "a"},
        {R"(..\a)", R"(..\a)"},
        {R"(..\..\a\..\b)", R"(..\..\b)"},
        {R"(a\..\..\b)", R"(..\b)"},
        {R"(a\)", "a"},
        {"/", R"(\)"},
        {R"(\\\)", R"(\)"},
        {R"(\a\\b\)", R"(\a\b)"},
        {R"(\..\x)", R"(\x)"},
        {R"(\velmora\.\bin\..\v.exe)", R"(\velmora\v.exe)"},
        {R"(C:\)", R"(C:\)"},
        {"C:/", R"(C:\)"},
        {R"(C:\..)", R"(C:\)"},
        {R"(C:\..\..\x)", R"(C:\x)"},
        {R"(C:\a\)", R"(C:\a)"},
        {"c:/logs//x/", R"(c:\logs\x)"},
        {R"(C:\a\.\b\..\..\c)", R"(C:\c)"},
        {"C:", "C:."},
        {"C:a", "C:a"},
        {R"(C:a\..\..\b)", R"(C:..\b)"},
        {R"(\\server\share\x)", R"(\\server\share\x)"},
        {"//server/share/x/../y", R"(\\server\share\y)"},
        {R"(\\server\share\..\x)", R"(\\server\share\x)"},
        {R"(\\server\share)", R"(\\server\share\)"},
        {R"(\\server\share\)", R"(\\server\share\)"},
        {R"(\\?\C:\a\..\b)", R"(\\?\C:\b)"},
        {R"(\\?\UNC\srv\sh\x\.\y)", R"(\\?\UNC\srv\sh\x\y)"},
        {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
        {R"(C:\Program Files\Vélmora\..\Vélmora\v.exe)", R"(C:\Program Files\Vélmora\v.exe)"},
    };
    for (const OneCase& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << "path: " << c.in;
}

// Both parts are printed on failure, since the same name recurs with many directories.
struct JoinCase {
    const char* dir;
    const char* name;
    const char* want;
};

// Empty parts are skipped, and two empty parts give an empty string rather than the "." that
// cleaning would give. C: with x gives C:x without a separator, because adding one would turn a
// drive-relative path into a rooted one. The joined text is cleaned as a whole, so ".." in the
// name can remove parts of the directory.
TEST(JoinWindowsPathTest, Table) {
    const JoinCase cases[] = {
        {R"(C:\logs\)", "stdout.log", R"(C:\logs\stdout.log)"},
        {R"(C:\logs)", "stdout.log", R"(C:\logs\stdout.log)"},
        {"C:/logs//", "stdout.log", R"(C:\logs\stdout.log)"},
        {R"(C:\logs\\\)", "velmora-svc.log", R"(C:\logs\velmora-svc.log)"},
        {R"(C:\a\..\logs)", "stdout.log", R"(C:\logs\stdout.log)"},
        {"logs", "stdout.log", R"(logs\stdout.log)"},
        {R"(.\logs\.)", "stdout.log", R"(logs\stdout.log)"},
        {R"(..\logs)", "x", R"(..\logs\x)"},
        {".", "x", "x"},
        {"", "stdout.log", "stdout.log"},
        {R"(C:\logs)", "", R"(C:\logs)"},
        {"", "", ""},
        {"C:", "x", "C:x"},
        {R"(C:\)", "x", R"(C:\x)"},
        {R"(\\server\share)", "x", R"(\\server\share\x)"},
        {R"(\\server\share\logs\..)", "x", R"(\\server\share\x)"},
        {R"(C:\a)", R"(..\..\..\x)", R"(C:\x)"},
        {"a", R"(..\..\x)", R"(..\x)"},
        {R"(C:\a)", "b/c", R"(C:\a\b\c)"},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(joinWindowsPath(c.dir, c.name), c.want) << "dir: " << c.dir << " name: " << c.name;
    }
}

TEST(WindowsDirOfTest, Table) {
    const OneCase cases[] = {
        {"velmora.exe", "."},
        {"", "."},
        {R"(C:\a\b.exe)", R"(C:\a)"},
        {R"(C:\b.exe)", R"(C:\)"},
        {"C:/a/b.exe", R"(C:\a)"},
        {"C:b.exe", "C:."},
        {R"(bin\velmora.exe)", "bin"},
        {"bin/sub//velmora.exe", R"(bin\sub)"},
        {R"(.\velmora.exe)", "."},
        {R"(..\velmora.exe)", ".."},
        {R"(\v.exe)", R"(\)"},
        {R"(\velmora\v.exe)", R"(\velmora)"},
        {R"(C:\a\)", R"(C:\a)"},
        {R"(C:\a\..\b\v.exe)", R"(C:\b)"},
        {R"(\\server\share\v.exe)", R"(\\server\share\)"},
        {R"(\\server\share\d\v.exe)", R"(\\server\share\d)"},
        {R"(C:\Program Files\Velmora\velmora.exe)", R"(C:\Program Files\Velmora)"},
    };
    for (const OneCase& c : cases) EXPECT_EQ(windowsDirOf(c.in), c.want) << "path: " << c.in;
}

// A path is absolute when it has both a volume and a root. C:x still depends on the current
// directory of that drive, and \x on the current drive, so both are false.
TEST(IsAbsWindowsPathTest, Table) {
    const struct {
        const char* path;
        bool abs;
    } cases[] = {
        {R"(C:\x)", true},     {"C:/x", true},
        {R"(C:\)", true},      {"C:", false},
        {"C:x", false},        {R"(\x)", false},
        {"/x", false},         {R"(\velmora\v.exe)", false},
        {"x", false},          {R"(..\x)", false},
        {"", false},           {R"(\\server\share\x)", true},
        {R"(\\?\C:\x)", true}, {R"(\\?\UNC\s\h\x)", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isAbsWindowsPath(c.path), c.abs) << "path: " << c.path;
}

TEST(ExtendedLengthPathTest, Table) {
    const std::string a150(150, 'a'), b150(150, 'b');
    const std::string e200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "é";
        return s;
    }();
    const std::string e257 = e200 + [] {
        std::string s;
        for (int i = 0; i < 57; ++i) s += "é";
        return s;
    }();
    const struct {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"259 characters", "C:\\" + std::string(256, 'a'), "C:\\" + std::string(256, 'a')},
        {"260 characters", "C:\\" + std::string(257, 'a'), "\\\\?\\C:\\" + std::string(257, 'a')},
        {"long with forward slashes", "C:/" + a150 + "/" + b150, "\\\\?\\C:\\" + a150 + "\\" + b150},
        {"long with dot elements", "C:\\" + a150 + "\\.\\x\\..\\" + b150, "\\\\?\\C:\\" + a150 + "\\" + b150},
        {"long share", "\\\\server\\share\\" + std::string(260, 'a'),
         "\\\\?\\UNC\\server\\share\\" + std::string(260, 'a')},
        {"already extended", "\\\\?\\C:\\" + std::string(300, 'a'), "\\\\?\\C:\\" + std::string(300, 'a')},
        {"relative stays", "logs\\" + std::string(300, 'a'), "logs\\" + std::string(300, 'a')},
        {"rooted without a drive stays", "\\velmora\\" + std::string(300, 'a'),
         "\\velmora\\" + std::string(300, 'a')},
        {"short stays", "C:\\logs\\stdout.log", "C:\\logs\\stdout.log"},
        {"counted in UTF-16 units, short", "C:\\" + e200, "C:\\" + e200},
        {"counted in UTF-16 units, long", "C:\\" + e257, "\\\\?\\C:\\" + e257},
    };
    for (const auto& c : cases) EXPECT_EQ(extendedLengthPath(toUtf16(c.in)), toUtf16(c.want)) << c.name;
}

}  // namespace
}  // namespace velmora
