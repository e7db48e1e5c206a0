// What reaches the Windows calls that only Windows acts on: the service-start test and the
// process list it reads, the CreateProcessW arguments, the job's limit record, the
// CreateServiceW arguments, the languages of a system message, the size-query loop, the
// ChangeServiceConfigW arguments, a wait's milliseconds, a path's attributes, a file range, the
// parts of a security descriptor that are set and an account's name.
#include "platform/win32_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/path_kind.hpp"

namespace velmora {
namespace {

using namespace win32calls;

// A text with NULs inside, all of the literal but its final terminator.
template <std::size_t N>
std::u16string block(const char16_t (&text)[N]) {
    return std::u16string(text, N - 1);
}

TEST(ServiceStartTest, Table) {
    const struct {
        const char* name;
        std::optional<ParentFacts> parent;
        bool underWine;
        bool want;
    } cases[] = {
        {"services.exe in session 0", ParentFacts{0, u"services.exe"}, false, true},
        {"any case", ParentFacts{0, u"SERVICES.EXE"}, false, true},
        {"mixed case", ParentFacts{0, u"Services.Exe"}, false, true},
        {"session 1 on Windows", ParentFacts{1, u"services.exe"}, false, false},
        {"session 1 under Wine", ParentFacts{1, u"services.exe"}, true, true},
        {"another session under Wine", ParentFacts{3, u"services.exe"}, true, true},
        {"console parent in session 0", ParentFacts{0, u"cmd.exe"}, false, false},
        {"console parent under Wine", ParentFacts{1, u"cmd.exe"}, true, false},
        {"a path is not the image name", ParentFacts{0, u"C:\\Windows\\system32\\services.exe"}, false,
         false},
        {"name with a suffix", ParentFacts{0, u"services.exe2"}, false, false},
        {"name cut short", ParentFacts{0, u"services.ex"}, false, false},
        {"empty image (the idle process)", ParentFacts{0, u""}, false, false},
        {"non-ASCII look-alike", ParentFacts{0, u"servіces.exe"}, false, false},  // Cyrillic i
        {"parent not listed", std::nullopt, false, false},
        {"parent not listed under Wine", std::nullopt, true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isServiceStart(c.parent, c.underWine), c.want) << c.name;
}

// The process list read through answers scripted per read: the sizes each read was given, and
// what the reader returns.
struct ProcessListCase {
    const char* name;
    std::vector<ListAnswer> answers;  // one per read, in order
    std::vector<std::uint32_t> wantSizes;
    std::int32_t wantStatus;
};

TEST(ProcessListTest, GrowsUntilTheListFits) {
    constexpr std::int32_t mismatch = static_cast<std::int32_t>(0xC0000004u);
    constexpr std::int32_t accessDenied = static_cast<std::int32_t>(0xC0000022u);
    const ProcessListCase cases[] = {
        {"fits at once", {{0, 70000}}, {262144}, 0},
        {"too small once: the size asked for plus 64 KiB",
         {{mismatch, 300000}, {0, 300000}},
         {262144, 365536},
         0},
        {"too small twice: the list grew between the reads",
         {{mismatch, 300000}, {mismatch, 400000}, {0, 400000}},
         {262144, 365536, 465536},
         0},
        {"a needed size below the buffer's: the buffer's own plus 64 KiB",
         {{mismatch, 1000}, {mismatch, 0}, {0, 1000}},
         {262144, 327680, 393216},
         0},
        {"a failure ends the reads with its status", {{accessDenied, 0}}, {262144}, accessDenied},
        {"a failure after growing", {{mismatch, 270000}, {accessDenied, 0}}, {262144, 335536}, accessDenied},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> sizes;
        const ProcessList list =
            readProcessList([&](unsigned char* buffer, std::uint32_t size) -> ListAnswer {
                sizes.push_back(size);
                // A read too many succeeds, so that a reader that goes on ends all the same; the
                // sizes show it.
                if (sizes.size() > c.answers.size()) return {0, 0};
                if (c.answers[sizes.size() - 1].status == 0)
                    buffer[size - 1] = 0x5A;  // the last byte is ours
                return c.answers[sizes.size() - 1];
            });
        EXPECT_EQ(sizes, c.wantSizes) << c.name;
        EXPECT_EQ(list.status, c.wantStatus) << c.name;
        EXPECT_EQ(list.buffer.size(), c.wantSizes.back()) << c.name;
        if (c.wantStatus == 0 && list.buffer.size() == c.wantSizes.back()) {
            EXPECT_EQ(list.buffer.back(), 0x5A) << c.name << ": the list is not the buffer that was read";
        }
    }
}

platform::Command runCommand(std::string path, std::string dir) {
    platform::Command cmd;
    cmd.path = std::move(path);
    cmd.dir = std::move(dir);
    cmd.creationFlags = 0x200;  // what a run asks for: a new process group
    return cmd;
}

TEST(LaunchCallTest, ArgumentsOfARun) {
    const std::vector<std::string> environment = {"Path=C:\\bin", "TEMP=C:\\t", "PATH=C:\\other",
                                                  "SystemDrive=C:"};
    const LaunchCall call =
        launchCall(runCommand("C:\\Program Files\\vel\\velmora.exe", "C:\\Program Files\\vel"),
                   "C:\\Program Files\\vel\\velmora.exe", environment);
    EXPECT_EQ(call.applicationName, u"C:\\Program Files\\vel\\velmora.exe");
    EXPECT_EQ(call.commandLine, u"\"C:\\Program Files\\vel\\velmora.exe\"");
    EXPECT_TRUE(call.inheritHandles);
    EXPECT_EQ(call.creationFlags, 0x80600u);
    EXPECT_EQ(call.currentDirectory, std::optional<std::u16string>(u"C:\\Program Files\\vel"));
    EXPECT_EQ(call.startupFlags, 0x100u);
    // Each name keeps its last value at the place of its first; SYSTEMROOT is added, empty
    // because the service process has none.
    const std::u16string want = block(u"PATH=C:\\other\0TEMP=C:\\t\0SystemDrive=C:\0SYSTEMROOT=\0\0");
    EXPECT_EQ(call.environment, want);
}

TEST(LaunchCallTest, Table) {
    const struct {
        const char* name;
        std::string path, dir, file;
        std::vector<std::string> environment;
        std::u16string application, commandLine;
        std::optional<std::u16string> directory;
        std::u16string environmentBlock;
    } cases[] = {
        {"bare name found along PATH: the configured name is the command line",
         "velmora",
         ".",
         "C:\\bin\\velmora.exe",
         {"SystemRoot=C:\\Windows"},
         u"C:\\bin\\velmora.exe",
         u"velmora",
         u".",
         block(u"SystemRoot=C:\\Windows\0\0")},
        {"quote and trailing backslash escaped; no directory gives NULL",
         "C:\\a \"b\\",
         "",
         "C:\\a \"b\\",
         {},
         u"C:\\a \"b\\",
         u"\"C:\\a \\\"b\\\\\"",
         std::nullopt,
         block(u"SYSTEMROOT=\0\0")},
        {"tab quoted; SYSTEMROOT takes the process's value",
         "C:\\x\ty.exe",
         "C:\\",
         "C:\\x\ty.exe",
         {"systemroot=D:\\W", "A=1", "SystemRoot=E:\\W"},
         u"C:\\x\ty.exe",
         u"\"C:\\x\ty.exe\"",
         u"C:\\",
         block(u"SystemRoot=E:\\W\0A=1\0\0")},
        {"relative file made absolute elsewhere; text passed through unchanged",
         "sub\\v.exe",
         "sub",
         "sub\\sub\\v.exe",
         {"A=é"},
         u"sub\\sub\\v.exe",
         u"sub\\v.exe",
         u"sub",
         block(u"A=é\0SYSTEMROOT=\0\0")},
        {"a lone surrogate reaches the call unchanged",
         "C:\\a\xED\xA0\x80.exe",
         "C:\\",
         "C:\\a\xED\xA0\x80.exe",
         {"V=\xED\xB0\x80"},
         std::u16string{u'C', u':', u'\\', u'a', 0xD800, u'.', u'e', u'x', u'e'},
         std::u16string{u'C', u':', u'\\', u'a', 0xD800, u'.', u'e', u'x', u'e'},
         u"C:\\",
         std::u16string{u'V', u'=', 0xDC00, 0} + block(u"SYSTEMROOT=\0\0")},
    };
    for (const auto& c : cases) {
        const LaunchCall call = launchCall(runCommand(c.path, c.dir), c.file, c.environment);
        EXPECT_EQ(call.applicationName, c.application) << c.name;
        EXPECT_EQ(call.commandLine, c.commandLine) << c.name;
        EXPECT_EQ(call.currentDirectory, c.directory) << c.name;
        EXPECT_EQ(call.environment, c.environmentBlock) << c.name;
        EXPECT_EQ(call.creationFlags, 0x80600u) << c.name;
        EXPECT_EQ(call.startupFlags, 0x100u) << c.name;
        EXPECT_TRUE(call.inheritHandles) << c.name;
    }
}

TEST(LaunchCallTest, EnvironmentBlockTerminators) {
    EXPECT_EQ(environmentBlock({}), std::u16string(2, u'\0'));
    EXPECT_EQ(environmentBlock({"A=1"}), block(u"A=1\0\0"));
    EXPECT_EQ(environmentBlock({"A=1", "B="}), block(u"A=1\0B=\0\0"));
}

TEST(LaunchCallTest, ExactlyTheThreeStandardHandlesAreInherited) {
    EXPECT_EQ(inheritedHandles(0x10, 0x24, 0x38), (std::vector<std::uintptr_t>{0x10, 0x24, 0x38}));
    EXPECT_EQ(inheritedHandles(0x10, 0, 0x38), (std::vector<std::uintptr_t>{0x10, 0x38}));
    EXPECT_EQ(inheritedHandles(0, 0, 0), std::vector<std::uintptr_t>{});
}

TEST(JobLimitsTest, KillOnCloseAndNothingElse) {
    const JobLimitRecord r = killOnCloseLimits();
    EXPECT_EQ(sizeof(r), 144u);
    EXPECT_EQ(r.limitFlags, 0x2000u);  // no breakaway, no other limit
    EXPECT_EQ(r.perProcessUserTimeLimit, 0);
    EXPECT_EQ(r.perJobUserTimeLimit, 0);
    EXPECT_EQ(r.minimumWorkingSetSize, 0u);
    EXPECT_EQ(r.maximumWorkingSetSize, 0u);
    EXPECT_EQ(r.activeProcessLimit, 0u);
    EXPECT_EQ(r.affinity, 0u);
    EXPECT_EQ(r.priorityClass, 0u);
    EXPECT_EQ(r.schedulingClass, 0u);
    for (std::uint64_t counter : r.ioCounters) EXPECT_EQ(counter, 0u);
    EXPECT_EQ(r.processMemoryLimit, 0u);
    EXPECT_EQ(r.jobMemoryLimit, 0u);
    EXPECT_EQ(r.peakProcessMemoryUsed, 0u);
    EXPECT_EQ(r.peakJobMemoryUsed, 0u);
}

TEST(CreateServiceCallTest, Table) {
    const struct {
        const char* name;
        std::string display;
        std::optional<std::u16string> wantDisplay;
    } cases[] = {
        {"display name given", "Velmora", u"Velmora"},
        {"empty display name is NULL", "", std::nullopt},
        {"a space alone is a name", " ", u" "},
    };
    for (const auto& c : cases) {
        platform::CreateServiceArgs args;
        args.name = "com.quorvane.velmora";
        args.displayName = c.display;
        args.desiredAccess = 0xF01FF;
        args.serviceType = 0x10;
        args.startType = 2;
        args.errorControl = 0;
        args.binaryPath = "\"C:\\p q\\velmora-svc.exe\" --exe C:\\v.exe --log-dir C:\\logs";
        const CreateServiceCall call = createServiceCall(args);
        EXPECT_EQ(call.serviceName, u"com.quorvane.velmora") << c.name;
        EXPECT_EQ(call.displayName, c.wantDisplay) << c.name;
        EXPECT_EQ(call.desiredAccess, 0xF01FFu) << c.name;
        EXPECT_EQ(call.serviceType, 0x10u) << c.name;
        EXPECT_EQ(call.startType, 2u) << c.name;
        EXPECT_EQ(call.errorControl, 0u) << c.name;
        EXPECT_EQ(call.binaryPathName, u"\"C:\\p q\\velmora-svc.exe\" --exe C:\\v.exe --log-dir C:\\logs")
            << c.name;
        EXPECT_EQ(call.loadOrderGroup, std::nullopt) << c.name;
        EXPECT_FALSE(call.wantsTagId) << c.name;
        EXPECT_EQ(call.dependencies, std::nullopt) << c.name;
        EXPECT_EQ(call.serviceStartName, std::nullopt) << c.name;
        EXPECT_EQ(call.password, std::nullopt) << c.name;
    }
}

TEST(CreateServiceCallTest, LoneSurrogatesReachTheCallUnchanged) {
    platform::CreateServiceArgs args;
    args.name = "sur\xED\xA0\x80x";
    args.displayName = "d\xED\xBF\xBF";
    args.binaryPath =
        "\"C:\\vel\\a\xED\xA0\x80"
        "b.exe\"";
    const CreateServiceCall call = createServiceCall(args);
    EXPECT_EQ(call.serviceName, (std::u16string{u's', u'u', u'r', 0xD800, u'x'}));
    EXPECT_EQ(call.displayName, (std::u16string{u'd', 0xDFFF}));
    EXPECT_EQ(call.binaryPathName, (std::u16string{u'"', u'C', u':', u'\\', u'v', u'e', u'l', u'\\', u'a',
                                                   0xD800, u'b', u'.', u'e', u'x', u'e', u'"'}));
}

// A system message asked through answers scripted per language: the languages asked, in
// order, and the text given. Wine has the same texts in every language; on Windows a server
// in another display language answers language 0 in that language.
TEST(SystemMessageTest, EnglishFirstTheSystemsLanguageOnlyWithoutAnEnglishText) {
    const struct {
        const char* name;
        std::u16string english, system;  // the answers for 0x0409 and for 0
        std::vector<std::uint32_t> wantAsked;
        std::string want;
    } cases[] = {
        {"English and another language: English",
         u"Access is denied.\r\n",
         u"Zugriff verweigert\r\n",
         {0x0409},
         "Access is denied."},
        {"no English text: the system's language",
         u"",
         u"Zugriff verweigert\r\n",
         {0x0409, 0},
         "Zugriff verweigert"},
        {"English alone", u"Access is denied.\r\n", u"", {0x0409}, "Access is denied."},
        {"neither: the code", u"", u"", {0x0409, 0}, "winapi error #5"},
        {"line feeds and returns at the end go, inside they stay",
         u"two\r\nlines\n\r\n",
         u"",
         {0x0409},
         "two\r\nlines"},
        {"line ends alone: the code, not the other language",
         u"\r\n",
         u"Zugriff verweigert",
         {0x0409},
         "winapi error #5"},
        {"non-ASCII and a lone surrogate reach the text unchanged",
         std::u16string{u'\u00e9', 0xD800},
         u"",
         {0x0409},
         "\xc3\xa9\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> asked;
        const std::string text = systemMessageText(5, [&](std::uint32_t language) {
            asked.push_back(language);
            return language == 0x0409 ? c.english : language == 0 ? c.system : u"unexpected language";
        });
        EXPECT_EQ(asked, c.wantAsked) << c.name;
        EXPECT_EQ(text, c.want) << c.name;
    }
}

// A call that fills a buffer, through answers scripted per call: the sizes each call was given,
// and what the loop gives back.
TEST(SizedReadTest, GrowsUntilTheRecordFits) {
    const struct {
        const char* name;
        std::vector<SizedAnswer> answers;  // one per call, in order
        std::vector<std::uint32_t> wantSizes;
        bool wantOk;
        std::uint32_t wantError;
    } cases[] = {
        {"fits at once", {{true, 0, 0}}, {1024}, true, 0},
        {"too small once: the size asked for", {{false, 122, 5000}, {true, 0, 0}}, {1024, 5000}, true, 0},
        {"the record grew between the calls",
         {{false, 122, 5000}, {false, 122, 9000}, {true, 0, 0}},
         {1024, 5000, 9000},
         true,
         0},
        {"a size asked for below the buffer's: twice the buffer",
         {{false, 122, 100}, {false, 122, 0}, {true, 0, 0}},
         {1024, 2048, 4096},
         true,
         0},
        {"another error ends the calls with it", {{false, 5, 0}}, {1024}, false, 5},
        {"an error after growing", {{false, 122, 3000}, {false, 1060, 0}}, {1024, 3000}, false, 1060},
        {"a failure without a code stays a failure", {{false, 0, 0}}, {1024}, false, 0},
        {"up to the limit, and no further: the insufficient buffer error",
         {{false, 122, 1048576}, {false, 122, 1048577}},
         {1024, 1048576},
         false,
         122},
        {"doubling past the limit ends the calls as well",
         {{false, 122, 700000}, {false, 122, 0}},
         {1024, 700000},
         false,
         122},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> sizes;
        const SizedRead read = readSized([&](unsigned char* buffer, std::uint32_t size) -> SizedAnswer {
            sizes.push_back(size);
            // A call too many succeeds, so that a loop that goes on ends all the same; the sizes show it.
            if (sizes.size() > c.answers.size()) return {true, 0, 0};
            const SizedAnswer answer = c.answers[sizes.size() - 1];
            if (answer.ok && size > 0) buffer[size - 1] = 0x5A;  // the last byte is ours
            return answer;
        });
        EXPECT_EQ(sizes, c.wantSizes) << c.name;
        EXPECT_EQ(read.ok, c.wantOk) << c.name;
        EXPECT_EQ(read.error, c.wantError) << c.name;
        if (c.wantOk) {
            ASSERT_EQ(read.buffer.size(), c.wantSizes.back()) << c.name;
            EXPECT_EQ(read.buffer.back(), 0x5A) << c.name << ": the record is not the buffer that was filled";
        }
    }
}

TEST(ChangeServiceCallTest, OneTextChangesAndNothingElse) {
    const struct {
        const char* name;
        ChangeServiceCall call;
        std::optional<std::u16string> wantBinary, wantDisplay;
    } cases[] = {
        {"command line", binaryPathChange("\"C:\\p q\\velmora-svc.exe\" --exe C:\\v.exe"),
         u"\"C:\\p q\\velmora-svc.exe\" --exe C:\\v.exe", std::nullopt},
        {"command line with a lone surrogate", binaryPathChange("C:\\a\xED\xA0\x80.exe"),
         std::u16string{u'C', u':', u'\\', u'a', 0xD800, u'.', u'e', u'x', u'e'}, std::nullopt},
        {"display name", displayNameChange("Velmora (test)"), std::nullopt, u"Velmora (test)"},
        {"an empty display name is a text, not NULL", displayNameChange(""), std::nullopt, u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call.serviceType, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(c.call.startType, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(c.call.errorControl, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(c.call.binaryPathName, c.wantBinary) << c.name;
        EXPECT_EQ(c.call.displayName, c.wantDisplay) << c.name;
        EXPECT_EQ(c.call.loadOrderGroup, std::nullopt) << c.name;
        EXPECT_FALSE(c.call.wantsTagId) << c.name;
        EXPECT_EQ(c.call.dependencies, std::nullopt) << c.name;
        EXPECT_EQ(c.call.serviceStartName, std::nullopt) << c.name;
        EXPECT_EQ(c.call.password, std::nullopt) << c.name;
    }
}

TEST(WaitMillisecondsTest, RoundedUpNeverInfinite) {
    using std::chrono::nanoseconds;
    const struct {
        const char* name;
        nanoseconds timeout;
        std::uint32_t want;
    } cases[] = {
        {"none", nanoseconds(0), 0},
        {"negative", nanoseconds(-5'000'000), 0},
        {"1 ns waits 1 ms", nanoseconds(1), 1},
        {"just under 1 ms", nanoseconds(999'999), 1},
        {"1 ms exactly", nanoseconds(1'000'000), 1},
        {"just over 1 ms", nanoseconds(1'000'001), 2},
        {"250 ms", nanoseconds(250'000'000), 250},
        {"30 s", std::chrono::seconds(30), 30000},
        {"the longest finite wait", std::chrono::milliseconds(4294967294LL), 4294967294u},
        {"INFINITE's count stays finite", std::chrono::milliseconds(4294967295LL), 4294967294u},
        {"a day of weeks stays finite", std::chrono::hours(24 * 7 * 100), 4294967294u},
        {"the longest duration", nanoseconds::max(), 4294967294u},
    };
    for (const auto& c : cases) EXPECT_EQ(waitMilliseconds(c.timeout), c.want) << c.name;
}

using testing::kindName;

TEST(PathInfoTest, FromTheAttributes) {
    using platform::PathKind;
    const struct {
        const char* name;
        std::uint32_t attributes;
        PathKind wantKind;
        bool wantLink;
    } cases[] = {
        {"nothing there", 0xFFFFFFFF, PathKind::missing, false},
        {"a plain file (FILE_ATTRIBUTE_NORMAL)", 0x80, PathKind::file, false},
        {"an archived read-only file", 0x21, PathKind::file, false},
        {"a file with no attribute", 0x0, PathKind::file, false},
        {"a folder", 0x10, PathKind::folder, false},
        {"a hidden system folder", 0x16, PathKind::folder, false},
        {"a symbolic link to a file", 0x420, PathKind::file, true},
        {"a junction or a link to a folder", 0x410, PathKind::folder, true},
    };
    for (const auto& c : cases) {
        const platform::PathInfo info = pathInfoOf(c.attributes);
        EXPECT_STREQ(kindName(info.kind), kindName(c.wantKind)) << c.name;
        EXPECT_EQ(info.link, c.wantLink) << c.name;
    }
}

TEST(RangeLengthTest, WhatARangeTakesOfAFile) {
    const struct {
        const char* name;
        std::uint64_t size, from;
        std::size_t max, want;
    } cases[] = {
        {"the whole file", 10, 0, 100, 10},
        {"the rest from the middle", 10, 4, 100, 6},
        {"at most max", 10, 2, 3, 3},
        {"max exactly the rest", 10, 7, 3, 3},
        {"from the end: nothing", 10, 10, 5, 0},
        {"from past the end: nothing", 10, 11, 5, 0},
        {"an empty file", 0, 0, 5, 0},
        {"max 0", 10, 0, 0, 0},
        {"a file past 4 GiB, read near its end", 0x100000010ULL, 0x100000000ULL, 1000, 16},
    };
    for (const auto& c : cases) EXPECT_EQ(rangeLength(c.size, c.from, c.max), c.want) << c.name;
}

TEST(SecurityInformationTest, WhatOfADescriptorIsSet) {
    const struct {
        const char* name;
        bool hasOwner, hasDacl;
        std::uint16_t control;
        std::uint32_t want;
    } cases[] = {
        {"owner and protected DACL (O:BAD:P...)", true, true, 0x1004 | 0x8000, 0x80000005},
        {"protected DACL alone (D:P...)", false, true, 0x1004, 0x80000004},
        {"DACL open to inheritance (D:...)", false, true, 0x0004, 0x20000004},
        {"owner and DACL open to inheritance", true, true, 0x0004, 0x20000005},
        {"auto-inherited but not protected (D:AI...)", false, true, 0x0404, 0x20000004},
        {"protected and auto-inherited (D:PAI...)", false, true, 0x1404, 0x80000004},
        {"owner alone: the DACL stays as it is", true, false, 0x0000, 0x1},
        {"protection bit without a DACL counts for nothing", true, false, 0x1000, 0x1},
        {"neither", false, false, 0x0000, 0x0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(securityInformationOf(c.hasOwner, c.hasDacl, c.control), c.want) << c.name;
}

TEST(AccountTextTest, DomainAndName) {
    const struct {
        const char* name;
        std::u16string domain, account;
        std::string want;
    } cases[] = {
        {"domain and name", u"NT AUTHORITY", u"SYSTEM", "NT AUTHORITY\\SYSTEM"},
        {"built-in group", u"BUILTIN", u"Administrators", "BUILTIN\\Administrators"},
        {"no domain: the name alone", u"", u"Everyone", "Everyone"},
        {"non-ASCII texts", u"B\u00dcRO", u"J\u00f6rg", "B\xc3\x9cRO\\J\xc3\xb6rg"},
        {"a lone surrogate reaches the text unchanged", u"D", std::u16string{u'n', 0xD800},
         "D\\n\xed\xa0\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(accountText(c.domain, c.account), c.want) << c.name;
}

}  // namespace
}  // namespace velmora
