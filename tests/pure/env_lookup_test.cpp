// The child's environment block, environment lookup and the program file lookup along PATH.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/format.hpp"

namespace velmora {
namespace {

using Strings = std::vector<std::string>;

TEST(BuildChildEnvironmentTest, Table) {
    const struct {
        const char* name;
        Strings in;
        const char* systemRoot;
        Strings want;
    } cases[] = {
        {"adds SYSTEMROOT at the end",
         {"A=1", "B=2"},
         R"(C:\Windows)",
         {"A=1", "B=2", R"(SYSTEMROOT=C:\Windows)"}},
        {"empty environment", {}, "", {"SYSTEMROOT="}},
        {"present SystemRoot kept, nothing added",
         {R"(SystemRoot=C:\W)", "A=1"},
         R"(D:\other)",
         {R"(SystemRoot=C:\W)", "A=1"}},
        {"last value at the place of the first",
         {"Path=x", "B=2", "PATH=y"},
         "R",
         {"PATH=y", "B=2", "SYSTEMROOT=R"}},
        {"three spellings", {"a=1", "A=2", "a=3"}, "R", {"a=3", "SYSTEMROOT=R"}},
        {"drive directories keep their leading '='",
         {R"(=C:=C:\x)", R"(=D:=D:\y)", R"(=C:=C:\z)", "A=1"},
         "R",
         {R"(=C:=C:\z)", R"(=D:=D:\y)", "A=1", "SYSTEMROOT=R"}},
        {"empty entries dropped", {"", "A=1", ""}, "R", {"A=1", "SYSTEMROOT=R"}},
        {"empty value kept", {"A="}, "R", {"A=", "SYSTEMROOT=R"}},
        {"value with '='", {"A=1=2", "a=3=4"}, "R", {"a=3=4", "SYSTEMROOT=R"}},
        {"names are not prefixes", {"AB=1", "A=2"}, "R", {"AB=1", "A=2", "SYSTEMROOT=R"}},
        {"entries without '=' kept as they are, never merged",
         {"NOEQ", "A=1", "noeq", "NOEQ", "="},
         "R",
         {"NOEQ", "A=1", "noeq", "NOEQ", "=", "SYSTEMROOT=R"}},
        {"an entry without '=' names nothing",
         {"SYSTEMROOT", "PATH=x"},
         "R",
         {"SYSTEMROOT", "PATH=x", "SYSTEMROOT=R"}},
        {"names equal in all 26 letters whatever their case",
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZ=1", "abcdefghijklmnopqrstuvwxyz=2"},
         "R",
         {"abcdefghijklmnopqrstuvwxyz=2", "SYSTEMROOT=R"}},
        {"the neighbours of the letters are not folded",
         {"@[=1", "`{=2"},
         "R",
         {"@[=1", "`{=2", "SYSTEMROOT=R"}},
        {"duplicate SYSTEMROOT collapses",
         {"SYSTEMROOT=a", "x=1", "systemroot=b"},
         "R",
         {"systemroot=b", "x=1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(buildChildEnvironment(c.in, c.systemRoot), c.want) << c.name;
}

TEST(LookupEnvTest, Table) {
    const Strings env = {"Path=C:\\bin", "EMPTY=", "X=1",  "x=2",
                         "=C:=C:\\here", "EQ=a=b", "NOEQ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ=26",
                         "@[=4"};
    const struct {
        const char* name;
        std::optional<std::string> want;
    } cases[] = {
        {"PATH", "C:\\bin"},
        {"path", "C:\\bin"},
        {"EMPTY", ""},
        {"X", "2"},
        {"x", "2"},
        {"=C:", "C:\\here"},
        {"EQ", "a=b"},
        {"NOEQ", std::nullopt},
        {"noeq", std::nullopt},
        {"abcdefghijklmnopqrstuvwxyz", "26"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "26"},
        {"aBcDeFgHiJkLmNoPqRsTuVwXyZ", "26"},
        {"`{", std::nullopt},
        {"@[", "4"},
        {"PAT", std::nullopt},
        {"MISSING", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lookupEnv(env, c.name), c.want) << c.name;
}

// A file system of exact path texts, so that every stat argument is checked byte for byte.
struct FakeFiles {
    std::set<std::string> files = {};
    std::set<std::string> dirs = {};
    std::vector<std::pair<std::string, std::string>> same = {};  // pairs of names for one file
    mutable Strings statted = {};

    LookupContext context(Strings env, std::string workDir) const {
        LookupContext ctx;
        ctx.environment = std::move(env);
        ctx.workDir = std::move(workDir);
        ctx.stat = [this](const std::string& p) {
            statted.push_back(p);
            if (files.count(p)) return FileKind::file;
            if (dirs.count(p)) return FileKind::directory;
            return FileKind::missing;
        };
        if (!same.empty()) {
            ctx.sameFile = [this](const std::string& a, const std::string& b) {
                if (a == b) return true;
                for (const auto& [x, y] : same) {
                    if ((a == x && b == y) || (a == y && b == x)) return true;
                }
                return false;
            };
        }
        return ctx;
    }
};

constexpr const char* notFound = "executable file not found in %PATH%";
constexpr const char* relative = "cannot run executable found relative to current directory";
constexpr const char* missingFile = "file does not exist";

struct LookupCase {
    const char* name;
    Strings env;
    std::string workDir;
    std::string exe;
    FakeFiles fs;
    std::string want = {};    // the resolved file, when `reason` is empty
    std::string reason = {};  // the reason of the expected error
};

std::vector<LookupCase> lookupCases() {
    const Strings path = {R"(PATH=C:\bin;C:\tools)"};
    const Strings noDot = {R"(PATH=C:\bin;C:\tools)", "NoDefaultCurrentDirectoryInExePath="};
    return {
        // Bare names along PATH.
        {"bare name in the second entry",
         path,
         ".",
         "velmora",
         {{R"(C:\tools\velmora.exe)"}},
         R"(C:\tools\velmora.exe)"},
        {"bare name with extension",
         path,
         ".",
         "velmora.exe",
         {{R"(C:\bin\velmora.exe)"}},
         R"(C:\bin\velmora.exe)"},
        {"first entry wins", path, ".", "v", {{R"(C:\bin\v.exe)", R"(C:\tools\v.exe)"}}, R"(C:\bin\v.exe)"},
        {"default PATHEXT order .com before .exe",
         path,
         ".",
         "v",
         {{R"(C:\bin\v.exe)", R"(C:\bin\v.com)"}},
         R"(C:\bin\v.com)"},
        {"default PATHEXT reaches .cmd", path, ".", "v", {{R"(C:\bin\v.cmd)"}}, R"(C:\bin\v.cmd)"},
        {"empty PATHEXT gives the defaults",
         {R"(PATH=C:\bin)", "PATHEXT="},
         ".",
         "v",
         {{R"(C:\bin\v.bat)"}},
         R"(C:\bin\v.bat)"},
        {"PATHEXT order",
         {R"(PATH=C:\bin)", "PATHEXT=.BAT;.EXE"},
         ".",
         "v",
         {{R"(C:\bin\v.exe)", R"(C:\bin\v.bat)"}},
         R"(C:\bin\v.bat)"},
        {"PATHEXT lowercased",
         {R"(PATH=C:\bin)", "PATHEXT=.EXE"},
         ".",
         "v",
         {{R"(C:\bin\v.exe)"}},
         R"(C:\bin\v.exe)"},
        {"PATHEXT only lists what is tried",
         {R"(PATH=C:\bin)", "PATHEXT=.EXE"},
         ".",
         "v",
         {{R"(C:\bin\v.com)"}},
         "",
         notFound},
        {"PATHEXT entries without a dot",
         {R"(PATH=C:\bin)", "PATHEXT=EXE;;BAT"},
         ".",
         "v",
         {{R"(C:\bin\v.bat)"}},
         R"(C:\bin\v.bat)"},
        {"directories are skipped",
         path,
         ".",
         "v",
         {{R"(C:\tools\v.exe)"}, {R"(C:\bin\v.exe)", R"(C:\bin\v.com)"}},
         R"(C:\tools\v.exe)"},
        {"a directory named like the program is passed over",
         path,
         ".",
         "velmora.exe",
         {{R"(C:\tools\velmora.exe)"}, {R"(C:\bin\velmora.exe)"}},
         R"(C:\tools\velmora.exe)"},
        {"only a directory named like the program",
         path,
         ".",
         "velmora.exe",
         {{}, {R"(C:\bin\velmora.exe)", R"(C:\tools\velmora.exe)", "velmora.exe"}},
         "",
         notFound},
        {"name with a foreign extension",
         path,
         ".",
         "tool.v2",
         {{R"(C:\bin\tool.v2.exe)"}},
         R"(C:\bin\tool.v2.exe)"},
        {"name itself before the completions",
         path,
         ".",
         "tool.v2",
         {{R"(C:\bin\tool.v2.exe)", R"(C:\bin\tool.v2)"}},
         R"(C:\bin\tool.v2)"},
        {"name with PATHEXT extension completed further",
         path,
         ".",
         "foo.bat",
         {{R"(C:\bin\foo.bat.exe)"}},
         R"(C:\bin\foo.bat.exe)"},
        {"PATH name in any case", {R"(Path=C:\bin)"}, ".", "v", {{R"(C:\bin\v.exe)"}}, R"(C:\bin\v.exe)"},
        {"entry with trailing separator",
         {R"(PATH=C:\bin\)"},
         ".",
         "v",
         {{R"(C:\bin\v.exe)"}},
         R"(C:\bin\v.exe)"},
        {"quoted entry may hold ';'",
         {R"(PATH="C:\Program Files\V;1";C:\bin)"},
         ".",
         "v",
         {{R"(C:\Program Files\V;1\v.exe)", R"(C:\bin\v.exe)"}},
         R"(C:\Program Files\V;1\v.exe)"},
        {"found file stays absolute whatever the working dir",
         path,
         R"(D:\work)",
         "v",
         {{R"(C:\bin\v.exe)"}},
         R"(C:\bin\v.exe)"},
        {"nothing found", path, ".", "v", {}, "", notFound},
        {"no PATH at all", {}, ".", "v", {}, "", notFound},
        {"empty name", path, ".", "", {{R"(C:\bin\.exe)"}}, "", notFound},

        // The current directory and relative PATH entries.
        {"found only in the current directory", path, ".", "velmora", {{"velmora.exe"}}, "", relative},
        {"current directory before a different absolute file",
         path,
         ".",
         "v",
         {{"v.exe", R"(C:\tools\v.exe)"}},
         "",
         relative},
        {"current directory file is the absolute one",
         {R"(PATH=C:\Windows\System32)"},
         ".",
         "v",
         {{"v.exe", R"(C:\Windows\System32\v.exe)"}, {}, {{"v.exe", R"(C:\Windows\System32\v.exe)"}}},
         R"(C:\Windows\System32\v.exe)"},
        {"NoDefaultCurrentDirectoryInExePath skips the current directory",
         noDot,
         ".",
         "v",
         {{"v.exe", R"(C:\tools\v.exe)"}},
         R"(C:\tools\v.exe)"},
        {"NoDefaultCurrentDirectoryInExePath and nothing else", noDot, ".", "v", {{"v.exe"}}, "", notFound},
        {"relative entry only",
         {"PATH=tools", "NoDefaultCurrentDirectoryInExePath=1"},
         ".",
         "v",
         {{R"(tools\v.exe)"}},
         "",
         relative},
        {"relative entry then a different absolute file",
         {R"(PATH=tools;C:\bin)", "NoDefaultCurrentDirectoryInExePath=1"},
         ".",
         "v",
         {{R"(tools\v.exe)", R"(C:\bin\v.exe)"}},
         "",
         relative},
        {"relative entry then the same absolute file",
         {R"(PATH=tools;C:\bin)", "NoDefaultCurrentDirectoryInExePath=1"},
         ".",
         "v",
         {{R"(tools\v.exe)", R"(C:\bin\v.exe)"}, {}, {{R"(tools\v.exe)", R"(C:\bin\v.exe)"}}},
         R"(C:\bin\v.exe)"},
        {"a different relative file fails at once",
         {R"(PATH=tools;C:\bin)"},
         ".",
         "v",
         {{"v.exe", R"(tools\v.exe)", R"(C:\bin\v.exe)"}, {}, {{"v.exe", R"(C:\bin\v.exe)"}}},
         "",
         relative},
        {"'.' entry names the remembered file again",
         {R"(PATH=.\;C:\bin)"},
         ".",
         "v",
         {{"v.exe", R"(C:\bin\v.exe)"}, {}, {{"v.exe", R"(C:\bin\v.exe)"}}},
         R"(C:\bin\v.exe)"},
        {"lexical sameness without an identity test",
         {"PATH=.;tools\\..", "NoDefaultCurrentDirectoryInExePath="},
         ".",
         "v",
         {{"v.exe"}},
         "",
         relative},
        {"empty entries skipped",
         {R"(PATH=;C:\bin;)", "NoDefaultCurrentDirectoryInExePath="},
         ".",
         "v",
         {{"v.exe"}},
         "",
         notFound},
        {"empty entries skipped before a hit",
         {R"(PATH=;;C:\bin;)"},
         ".",
         "v",
         {{R"(C:\bin\v.exe)"}},
         R"(C:\bin\v.exe)"},

        // Paths.
        {"PATHEXT extension taken unchanged",
         path,
         R"(C:\nowhere)",
         R"(C:\nowhere\v.exe)",
         {},
         R"(C:\nowhere\v.exe)"},
        {"PATHEXT extension in another case", path, ".", R"(C:\x\V.EXE)", {}, R"(C:\x\V.EXE)"},
        {"forward slashes of an absolute path kept", path, "C:/bin", "C:/bin/v.exe", {}, "C:/bin/v.exe"},
        {"other extension, existing",
         path,
         R"(C:\bin)",
         R"(C:\bin\v.1)",
         {{R"(C:\bin\v.1)"}},
         R"(C:\bin\v.1)"},
        {"other extension, completed",
         path,
         R"(C:\bin)",
         R"(C:\bin\v.1)",
         {{R"(C:\bin\v.1.exe)"}},
         R"(C:\bin\v.1.exe)"},
        {"other extension, missing", path, R"(C:\bin)", R"(C:\bin\v.1)", {}, "", missingFile},
        {"other extension, a directory",
         path,
         R"(C:\bin)",
         R"(C:\bin\v.1)",
         {{}, {R"(C:\bin\v.1)"}},
         "",
         missingFile},
        {"no extension, completed",
         path,
         R"(C:\bin)",
         R"(C:\bin\velmora)",
         {{R"(C:\bin\velmora.exe)"}},
         R"(C:\bin\velmora.exe)"},
        {"no extension, missing",
         path,
         R"(C:\bin)",
         R"(C:\bin\velmora)",
         {{R"(C:\bin\velmora)"}},
         "",
         notFound},
        {"path is never looked for along PATH",
         path,
         R"(C:\x)",
         R"(C:\x\v)",
         {{R"(C:\bin\v.exe)"}},
         "",
         notFound},
        {"relative path under the working dir twice",
         path,
         "bin",
         R"(bin\velmora.exe)",
         {},
         R"(bin\bin\velmora.exe)"},
        {"relative path against an absolute working dir",
         path,
         R"(C:\svc\bin)",
         R"(bin\velmora.exe)",
         {},
         R"(C:\svc\bin\bin\velmora.exe)"},
        {"relative path completed under the working dir",
         path,
         R"(C:\svc\bin)",
         R"(bin\velmora)",
         {{R"(bin\velmora.exe)", R"(C:\svc\bin\bin\velmora.exe)"}},
         R"(C:\svc\bin\bin\velmora.exe)"},
        {"relative path completed under a relative working dir",
         path,
         "bin",
         R"(bin\velmora)",
         {{R"(bin\bin\velmora.exe)"}},
         R"(bin\bin\velmora.exe)"},
        {"relative path not found where the child looks",
         path,
         "bin",
         R"(bin\velmora)",
         {{R"(bin\velmora.exe)"}},
         "",
         notFound},
        {"dot path", path, ".", R"(.\velmora.exe)", {}, "velmora.exe"},
        {"drive-relative on the working dir's drive", path, R"(C:\svc)", "C:v.exe", {}, R"(C:\svc\v.exe)"},
        {"drive-relative on another drive", path, R"(D:\svc)", "C:v.exe", {}, "C:v.exe"},
        {"rooted path takes the working dir's drive",
         path,
         R"(D:\svc)",
         R"(\apps\v.exe)",
         {},
         R"(D:\apps\v.exe)"},
        {"share path",
         path,
         R"(C:\x)",
         R"(\\srv\share\v)",
         {{R"(\\srv\share\v.exe)"}},
         R"(\\srv\share\v.exe)"},
    };
}

TEST(ResolveExecutableTest, Table) {
    for (const LookupCase& c : lookupCases()) {
        const LookupContext ctx = c.fs.context(c.env, c.workDir);
        const Result<std::string> got = resolveExecutable(c.exe, ctx);
        if (c.reason.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
            EXPECT_EQ(got.value(), c.want) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name << ": " << got.value();
            EXPECT_EQ(got.error().message(), "exec: " + quoteText(c.exe) + ": " + c.reason) << c.name;
        }
    }
}

TEST(ResolveExecutableTest, ErrorTextQuotesTheName) {
    FakeFiles fs;
    const Result<std::string> r = resolveExecutable("v\"x\\y", fs.context({}, "."));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), R"(exec: "v\"x\\y": executable file not found in %PATH%)");
    const Result<std::string> bare = resolveExecutable("velmora", fs.context({}, "."));
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().message(), R"(exec: "velmora": executable file not found in %PATH%)");
}

TEST(ResolveExecutableTest, PathWithPathextExtensionIsNotStatted) {
    FakeFiles fs;
    const Result<std::string> r = resolveExecutable(R"(C:\svc\velmora.exe)", fs.context({}, R"(C:\svc)"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(fs.statted.empty());
}

TEST(ResolveExecutableTest, CandidatesAreTriedInOrder) {
    FakeFiles fs;
    (void)resolveExecutable("v", fs.context({R"(PATH=C:\a;;rel)", "PATHEXT=.EXE;.CMD"}, R"(D:\w)"));
    const Strings want = {"v.exe", "v.cmd", R"(C:\a\v.exe)", R"(C:\a\v.cmd)", R"(rel\v.exe)", R"(rel\v.cmd)"};
    EXPECT_EQ(fs.statted, want);

    FakeFiles withExt;
    (void)resolveExecutable(R"(sub\v.1)", withExt.context({"PATHEXT=.EXE"}, R"(D:\w)"));
    const Strings wantExt = {R"(D:\w\sub\v.1)", R"(D:\w\sub\v.1.exe)"};
    EXPECT_EQ(withExt.statted, wantExt);
}

}  // namespace
}  // namespace velmora
