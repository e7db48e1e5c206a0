// The Windows Installer package's decisions: the values an install goes ahead with or its
// refusal, the program a service entry runs, and the texts a deferred step carries.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "package_windows.hpp"

namespace velmora::package {
namespace {

// The paths of the computer every row plans on; any other path is missing.
const std::map<std::string, PathKind>& hostPaths() {
    static const std::map<std::string, PathKind> paths = {
        {R"(C:\velmora\velmora.exe)", PathKind::file},
        {R"(C:\velmora)", PathKind::folder},
        {R"(C:\velmora\velmora.bat)", PathKind::file},
        {R"(E:\velmora 2\velmora.exe)", PathKind::file},
        {R"(D:\Logs\Velmora)", PathKind::folder},
        {R"(D:\Data\Velmora\logs)", PathKind::folder},
        {R"(C:\logs.txt)", PathKind::file},
    };
    return paths;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The system's code for the failure to read an entry that the rows make.
constexpr std::uint32_t accessDenied = 5;

const std::string eAcute = "\xC3\xA9";  // é: one character, two bytes

const char* stepName(EntryStep step) {
    switch (step) {
        case EntryStep::create:
            return "create";
        case EntryStep::takeOver:
            return "takeOver";
        case EntryStep::keep:
            return "keep";
    }
    return "?";
}

struct PlanRow {
    std::string label;
    Values given;
    Values remembered;
    std::map<std::string, Entry> entries;  // the service entries on the computer, by name
    std::string refusal;                   // the whole text; empty when `plan` is expected
    Plan plan;
    bool newerInstalled = false;
    std::string entryFailure;  // when set, reading an entry fails with this system text
    std::string commonAppData = R"(C:\ProgramData\)";
};

void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.label; }

class PackagePlan : public ::testing::TestWithParam<PlanRow> {};

TEST_P(PackagePlan, ValuesOrRefusal) {
    const PlanRow& row = GetParam();
    Facts facts;
    facts.given = row.given;
    facts.remembered = row.remembered;
    facts.newerInstalled = row.newerInstalled;
    facts.commonAppData = row.commonAppData;
    facts.entryOf = [&row](const std::string& name) -> Result<Entry> {
        if (!row.entryFailure.empty()) return Error::fromOs(accessDenied, row.entryFailure);
        const auto it = row.entries.find(name);
        return it == row.entries.end() ? Entry{} : it->second;
    };
    facts.kindOf = [](const std::string& path) {
        const auto it = hostPaths().find(path);
        return it == hostPaths().end() ? PathKind::missing : it->second;
    };

    const Result<Plan> got = planInstall(facts);
    if (!row.refusal.empty()) {
        ASSERT_FALSE(got.ok()) << "planned instead of refusing";
        EXPECT_EQ(got.error().message(), row.refusal);
        if (!row.entryFailure.empty()) {
            ASSERT_NE(got.error().cause(), nullptr) << "the system's error is not attached";
            EXPECT_EQ(got.error().cause()->osCode(), accessDenied);
        }
        return;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    const Plan& plan = got.value();
    const Plan& want = row.plan;
    EXPECT_EQ(plan.values.name, want.values.name);
    EXPECT_EQ(plan.values.exe, want.values.exe);
    EXPECT_EQ(plan.values.logDir, want.values.logDir);
    EXPECT_EQ(plan.values.display, want.values.display);
    EXPECT_EQ(plan.values.desc, want.values.desc);
    EXPECT_EQ(plan.values.installDir, want.values.installDir);
    EXPECT_STREQ(stepName(plan.step), stepName(want.step));
    EXPECT_EQ(plan.oldBinaryPath, want.oldBinaryPath);
    EXPECT_EQ(plan.makeLogDir, want.makeLogDir);
}

// A row's test is named by its label.
template <class Row>
std::string labelOf(const ::testing::TestParamInfo<Row>& info) {
    return info.param.label;
}

// A row names only what it sets; every field it leaves out is empty on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The plan of a first install given EXE alone on the computer of hostPaths; the rows that plan
// one like it say what they change.
const Plan defaultPlan{.values = {.name = "com.quorvane.velmora",
                                  .exe = R"(C:\velmora\velmora.exe)",
                                  .logDir = R"(C:\ProgramData\Velmora\logs)",
                                  .display = "Velmora"},
                       .step = EntryStep::create,
                       .makeLogDir = true};

Plan defaultPlanWith(const std::function<void(Plan&)>& change) {
    Plan plan = defaultPlan;
    change(plan);
    return plan;
}

// A first install: no product installed, no entry of that name.
INSTANTIATE_TEST_SUITE_P(
    FirstInstall, PackagePlan,
    ::testing::Values(
        PlanRow{.label = "defaults", .given = {.exe = R"(C:\velmora\velmora.exe)"}, .plan = defaultPlan},
        PlanRow{.label = "defaultLogDirThere",
                .given = {.exe = R"(C:\velmora\velmora.exe)"},
                .plan = defaultPlanWith([](Plan& p) {
                    p.values.logDir = R"(D:\Data\Velmora\logs)";
                    p.makeLogDir = false;
                }),
                .commonAppData = R"(D:\Data)"},
        PlanRow{.label = "givenValuesKept",
                .given = {.name = "velmora-test",
                          .exe = R"(E:\velmora 2\velmora.exe)",
                          .logDir = R"(D:\Logs\Velmora)",
                          .display = "Velmora Test",
                          .desc = "Runs velmora for the tests",
                          .installDir = R"(D:\Apps\Velmora\)"},
                .plan = {.values = {.name = "velmora-test",
                                    .exe = R"(E:\velmora 2\velmora.exe)",
                                    .logDir = R"(D:\Logs\Velmora)",
                                    .display = "Velmora Test",
                                    .desc = "Runs velmora for the tests",
                                    .installDir = R"(D:\Apps\Velmora\)"},
                         .step = EntryStep::create}},
        PlanRow{.label = "givenLogDirMissingIsMade",
                .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(D:\Logs\Velmora 2)"},
                .plan = defaultPlanWith([](Plan& p) { p.values.logDir = R"(D:\Logs\Velmora 2)"; })},
        PlanRow{.label = "newerInstalled",
                .given = {.exe = R"(C:\velmora\velmora.exe)"},
                .refusal = "A newer version of velmora-svc is installed: nothing was changed.",
                .newerInstalled = true},
        PlanRow{.label = "entryUnreadable",
                .given = {.exe = R"(C:\velmora\velmora.exe)"},
                .refusal = R"(cannot read the service entry "com.quorvane.velmora": Access is denied.)",
                .entryFailure = "Access is denied."}),
    labelOf<PlanRow>);

// What SERVICENAME and DISPLAYNAME may hold: Windows counts characters, up to 256.
INSTANTIATE_TEST_SUITE_P(
    Names, PackagePlan,
    ::testing::Values(
        PlanRow{.label = "name256Accepted",
                .given = {.name = std::string(256, 'n'), .exe = R"(C:\velmora\velmora.exe)"},
                .plan = defaultPlanWith([](Plan& p) { p.values.name = std::string(256, 'n'); })},
        PlanRow{.label = "name256NonAsciiAccepted",
                .given = {.name = repeated(eAcute, 256), .exe = R"(C:\velmora\velmora.exe)"},
                .plan = defaultPlanWith([](Plan& p) { p.values.name = repeated(eAcute, 256); })},
        PlanRow{
            .label = "name257Refused",
            .given = {.name = std::string(257, 'n'), .exe = R"(C:\velmora\velmora.exe)"},
            .refusal = "SERVICENAME=\"" + std::string(257, 'n') +
                       R"(" cannot name a service: a service name holds 1 to 256 characters and no / or \.)"},
        PlanRow{
            .label = "name257NonAsciiRefused",
            .given = {.name = repeated(eAcute, 257), .exe = R"(C:\velmora\velmora.exe)"},
            .refusal = "SERVICENAME=\"" + repeated(eAcute, 257) +
                       R"(" cannot name a service: a service name holds 1 to 256 characters and no / or \.)"},
        PlanRow{
            .label = "nameWithSlashRefused",
            .given = {.name = "velmora/test", .exe = R"(C:\velmora\velmora.exe)"},
            .refusal =
                R"(SERVICENAME="velmora/test" cannot name a service: a service name holds 1 to 256 characters and no / or \.)"},
        PlanRow{
            .label = "nameWithBackslashRefused",
            .given = {.name = R"(velmora\test)", .exe = R"(C:\velmora\velmora.exe)"},
            .refusal =
                R"(SERVICENAME="velmora\test" cannot name a service: a service name holds 1 to 256 characters and no / or \.)"},
        PlanRow{.label = "display256Accepted",
                .given = {.exe = R"(C:\velmora\velmora.exe)", .display = repeated(eAcute, 256)},
                .plan = defaultPlanWith([](Plan& p) { p.values.display = repeated(eAcute, 256); })},
        PlanRow{.label = "display257Refused",
                .given = {.exe = R"(C:\velmora\velmora.exe)", .display = std::string(257, 'd')},
                .refusal =
                    "DISPLAYNAME holds more than 256 characters, more than a service's display name can."}),
    labelOf<PlanRow>);

// EXE and LOGDIR: a full path, to a file and to a folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, PackagePlan,
    ::testing::Values(
        PlanRow{.label = "exeNotGiven",
                .refusal = "Set EXE to the path of the velmora executable, for example: msiexec /i "
                           R"(velmora-svc.msi EXE="C:\Program Files\Velmora Server\velmora.exe")"},
        PlanRow{
            .label = "exeRelative",
            .given = {.exe = R"(velmora\velmora.exe)"},
            .refusal =
                R"(EXE="velmora\velmora.exe" is not a full path to a file, such as C:\Program Files\Velmora Server\velmora.exe.)"},
        PlanRow{
            .label = "exeDriveRelative",
            .given = {.exe = R"(C:velmora.exe)"},
            .refusal =
                R"(EXE="C:velmora.exe" is not a full path to a file, such as C:\Program Files\Velmora Server\velmora.exe.)"},
        PlanRow{
            .label = "exeWithQuestionMark",
            .given = {.exe = R"(C:\velmora\velmora?.exe)"},
            .refusal =
                R"(EXE="C:\velmora\velmora?.exe" is not a full path to a file, such as C:\Program Files\Velmora Server\velmora.exe.)"},
        // One character no path holds, alone: a row that also holds another cannot tell them apart.
        PlanRow{.label = "exeWithLessThan",
                .given = {.exe = R"(C:\velmora\velmora<1.exe)"},
                .refusal = R"(EXE="C:\velmora\velmora<1.exe" is not a full path to a file, such as )"
                           R"(C:\Program Files\Velmora Server\velmora.exe.)"},
        PlanRow{.label = "exeWithGreaterThan",
                .given = {.exe = R"(C:\velmora\velmora>1.exe)"},
                .refusal = R"(EXE="C:\velmora\velmora>1.exe" is not a full path to a file, such as )"
                           R"(C:\Program Files\Velmora Server\velmora.exe.)"},
        PlanRow{
            .label = "exeBatchFile",
            .given = {.exe = R"(C:\velmora\velmora.bat)"},
            .refusal = R"(EXE="C:\velmora\velmora.bat" is not a program file (.exe): the package tells that )"
                       "velmora runs by its process, and a script or batch file runs as another program."},
        PlanRow{.label = "exeMissing",
                .given = {.exe = R"(C:\velmora\gone.exe)"},
                .refusal = R"(EXE="C:\velmora\gone.exe": no such file.)"},
        PlanRow{.label = "exeFolder",
                .given = {.exe = R"(C:\velmora)"},
                .refusal = R"(EXE="C:\velmora" is a folder, not the velmora executable.)"},
        PlanRow{.label = "logDirRelative",
                .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(logs)"},
                .refusal =
                    R"(LOGDIR="logs" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.)"},
        PlanRow{.label = "logDirFile",
                .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(C:\logs.txt)"},
                .refusal = R"(LOGDIR="C:\logs.txt" is a file, not a folder.)"},
        PlanRow{
            .label = "logDirWithStar",
            .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(D:\Logs\*)"},
            .refusal =
                R"(LOGDIR="D:\Logs\*" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.)"},
        PlanRow{
            .label = "logDirWithBar",
            .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(D:\Logs|Velmora)"},
            .refusal =
                R"(LOGDIR="D:\Logs|Velmora" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.)"},
        PlanRow{
            .label = "logDirWithQuote",
            .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(D:\Logs"Velmora)"},
            .refusal =
                R"(LOGDIR="D:\Logs"Velmora" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.)"},
        PlanRow{
            .label = "logDirWithColonAfterDrive",
            .given = {.exe = R"(C:\velmora\velmora.exe)", .logDir = R"(D:\Logs:Velmora)"},
            .refusal =
                R"(LOGDIR="D:\Logs:Velmora" is not a full path to a folder, such as C:\ProgramData\Velmora\logs.)"}),
    labelOf<PlanRow>);

// An entry of that name exists and no product is installed: one that runs velmora-svc.exe was
// made by hand and is taken over, any other is left alone.
INSTANTIATE_TEST_SUITE_P(
    ExistingEntry, PackagePlan,
    ::testing::Values(
        PlanRow{
            .label = "foreignRefused",
            .given = {.exe = R"(C:\velmora\velmora.exe)"},
            .entries = {{"com.quorvane.velmora",
                         {.exists = true, .binaryPath = R"("C:\Program Files\Other\other.exe" -k run)"}}},
            .refusal = R"(A service named "com.quorvane.velmora" exists already and runs "C:\Program )"
                       R"(Files\Other\other.exe", not velmora-svc.exe: it is left as it is and nothing was )"
                       "changed. Remove it first, or choose another SERVICENAME."},
        PlanRow{.label = "handMadeTakenOver",
                .entries = {{"com.quorvane.velmora",
                             {.exists = true,
                              .binaryPath = R"("C:\Program Files\Hand Made\VELMORA-SVC.EXE" --exe )"
                                            R"("C:\velmora\velmora.exe" --log-dir "D:\Logs\Velmora")",
                              .display = "Velmora by hand",
                              .desc = "made with velmora-svc.exe install"}}},
                .plan = {.values = {.name = "com.quorvane.velmora",
                                    .exe = R"(C:\velmora\velmora.exe)",
                                    .logDir = R"(D:\Logs\Velmora)",
                                    .display = "Velmora by hand",
                                    .desc = "made with velmora-svc.exe install"},
                         .step = EntryStep::takeOver,
                         .oldBinaryPath = R"("C:\Program Files\Hand Made\VELMORA-SVC.EXE" --exe )"
                                          R"("C:\velmora\velmora.exe" --log-dir "D:\Logs\Velmora")"}},
        PlanRow{.label = "handMadeGivenExeAndLogDirWin",
                .given = {.name = "velmora-test",
                          .exe = R"(E:\velmora 2\velmora.exe)",
                          .logDir = R"(D:\Logs\Velmora 2)",
                          .display = "Velmora by hand",
                          .desc = "made with velmora-svc.exe install"},
                .entries = {{"velmora-test",
                             {.exists = true,
                              .binaryPath = R"(C:\Tools\velmora-svc.exe --exe C:\velmora\velmora.exe )"
                                            R"(--log-dir C:\ProgramData\Velmora\logs)",
                              .display = "Velmora by hand",
                              .desc = "made with velmora-svc.exe install"}}},
                .plan = {.values = {.name = "velmora-test",
                                    .exe = R"(E:\velmora 2\velmora.exe)",
                                    .logDir = R"(D:\Logs\Velmora 2)",
                                    .display = "Velmora by hand",
                                    .desc = "made with velmora-svc.exe install"},
                         .step = EntryStep::takeOver,
                         .oldBinaryPath = R"(C:\Tools\velmora-svc.exe --exe C:\velmora\velmora.exe )"
                                          R"(--log-dir C:\ProgramData\Velmora\logs)",
                         .makeLogDir = true}},
        PlanRow{.label = "handMadeOtherDisplayRefused",
                .given = {.display = "Velmora"},
                .entries = {{"com.quorvane.velmora",
                             {.exists = true,
                              .binaryPath = R"(C:\Tools\velmora-svc.exe --exe C:\velmora\velmora.exe )"
                                            R"(--log-dir D:\Logs\Velmora)",
                              .display = "Velmora by hand"}}},
                .refusal =
                    R"(The service "com.quorvane.velmora" was installed by hand; taking it over keeps its )"
                    "display name and description, so DISPLAYNAME and DESCRIPTION are refused: nothing "
                    "was changed."},
        PlanRow{.label = "handMadeOtherDescriptionRefused",
                .given = {.desc = "the new description"},
                .entries = {{"com.quorvane.velmora",
                             {.exists = true,
                              .binaryPath = R"(C:\Tools\velmora-svc.exe --exe C:\velmora\velmora.exe )"
                                            R"(--log-dir D:\Logs\Velmora)",
                              .display = "Velmora by hand",
                              .desc = "the old description"}}},
                .refusal =
                    R"(The service "com.quorvane.velmora" was installed by hand; taking it over keeps its )"
                    "display name and description, so DISPLAYNAME and DESCRIPTION are refused: nothing "
                    "was changed."},
        PlanRow{.label = "handMadeUnreadableOptionsNeedExe",
                .entries = {{"com.quorvane.velmora",
                             {.exists = true, .binaryPath = R"(C:\Tools\velmora-svc.exe --exe)"}}},
                .refusal = "Set EXE to the path of the velmora executable, for example: msiexec /i "
                           R"(velmora-svc.msi EXE="C:\Program Files\Velmora Server\velmora.exe")"}),
    labelOf<PlanRow>);

// The values the installed product remembers: an upgrade or a repair keeps them.
const Values installed = {.name = "velmora-test",
                          .exe = R"(C:\velmora\velmora.exe)",
                          .logDir = R"(D:\Logs\Velmora)",
                          .display = "Velmora Test",
                          .desc = "Runs velmora for the tests",
                          .installDir = R"(D:\Apps\Velmora\)"};
const std::string installedLine =
    R"("D:\Apps\Velmora\velmora-svc.exe" --exe C:\velmora\velmora.exe --log-dir D:\Logs\Velmora)";

INSTANTIATE_TEST_SUITE_P(
    Installed, PackagePlan,
    ::testing::Values(
        PlanRow{.label = "keep",
                .remembered = installed,
                .entries = {{"velmora-test", {.exists = true, .binaryPath = installedLine}}},
                .plan = {.values = installed, .step = EntryStep::keep, .oldBinaryPath = installedLine}},
        PlanRow{.label = "entryGoneIsWritten",
                .remembered = installed,
                .plan = {.values = installed, .step = EntryStep::create}},
        PlanRow{.label = "sameValuesGivenOtherwiseSpelt",
                .given = {.name = "VELMORA-Test",
                          .exe = R"(c:\VELMORA\velmora.exe)",
                          .logDir = R"(D:\logs\velmora\)",
                          .display = "Velmora Test",
                          .desc = "Runs velmora for the tests",
                          .installDir = R"(d:\apps\velmora)"},
                .remembered = installed,
                .entries = {{"velmora-test", {.exists = true, .binaryPath = installedLine}}},
                .plan = {.values = installed, .step = EntryStep::keep, .oldBinaryPath = installedLine}},
        PlanRow{.label = "otherServiceNameRefused",
                .given = {.name = "velmora-two"},
                .remembered = installed,
                .refusal =
                    R"(velmora-svc is installed on this computer with SERVICENAME="velmora-test"; this )"
                    "package keeps one instance, and an upgrade or repair keeps its values, so "
                    R"(SERVICENAME="velmora-two" is refused and nothing was changed. For a second service, )"
                    "use velmora-svc.exe install by hand (see the guide)."},
        PlanRow{.label = "otherInstallDirRefused",
                .given = {.installDir = R"(D:\Apps\Velmora 2\)"},
                .remembered = installed,
                .refusal =
                    R"(velmora-svc is installed on this computer with INSTALLDIR="D:\Apps\Velmora\"; this )"
                    "package keeps one instance, and an upgrade or repair keeps its values, so "
                    R"(INSTALLDIR="D:\Apps\Velmora 2\" is refused and nothing was changed. For a second )"
                    "service, use velmora-svc.exe install by hand (see the guide)."},
        PlanRow{
            .label = "otherExeRefused",
            .given = {.exe = R"(E:\velmora 2\velmora.exe)"},
            .remembered = installed,
            .refusal = R"(velmora-svc is installed on this computer with EXE="C:\velmora\velmora.exe"; this )"
                       "package keeps one instance, and an upgrade or repair keeps its values, so "
                       R"(EXE="E:\velmora 2\velmora.exe" is refused and nothing was changed. For a second )"
                       "service, use velmora-svc.exe install by hand (see the guide)."},
        PlanRow{
            .label = "otherLogDirRefused",
            .given = {.logDir = R"(D:\Logs)"},
            .remembered = installed,
            .refusal = R"(velmora-svc is installed on this computer with LOGDIR="D:\Logs\Velmora"; this )"
                       "package keeps one instance, and an upgrade or repair keeps its values, so "
                       R"(LOGDIR="D:\Logs" is refused and nothing was changed. For a second service, use )"
                       "velmora-svc.exe install by hand (see the guide)."},
        PlanRow{
            .label = "otherDisplayRefused",
            .given = {.display = "velmora test"},
            .remembered = installed,
            .refusal = R"(velmora-svc is installed on this computer with DISPLAYNAME="Velmora Test"; this )"
                       "package keeps one instance, and an upgrade or repair keeps its values, so "
                       R"(DISPLAYNAME="velmora test" is refused and nothing was changed. For a second )"
                       "service, use velmora-svc.exe install by hand (see the guide)."},
        PlanRow{
            .label = "otherDescriptionRefused",
            .given = {.desc = "Runs velmora"},
            .remembered = installed,
            .refusal = R"(velmora-svc is installed on this computer with DESCRIPTION="Runs velmora for the )"
                       "tests\"; this package keeps one instance, and an upgrade or repair keeps its values, "
                       R"(so DESCRIPTION="Runs velmora" is refused and nothing was changed. For a second )"
                       "service, use velmora-svc.exe install by hand (see the guide)."}),
    labelOf<PlanRow>);

#pragma GCC diagnostic pop

struct EntryProgramRow {
    std::string label;
    std::string binaryPath;
    bool isVelmoraSvc;
    std::string program;
    std::string exe;
    std::string logDir;
};

void PrintTo(const EntryProgramRow& row, std::ostream* os) { *os << row.label; }

class PackageEntryProgram : public ::testing::TestWithParam<EntryProgramRow> {};

TEST_P(PackageEntryProgram, ProgramAndOptions) {
    const EntryProgramRow& row = GetParam();
    const EntryProgram got = entryProgram(row.binaryPath);
    EXPECT_EQ(got.isVelmoraSvc, row.isVelmoraSvc);
    EXPECT_EQ(got.program, row.program);
    EXPECT_EQ(got.exe, row.exe);
    EXPECT_EQ(got.logDir, row.logDir);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PackageEntryProgram,
    ::testing::Values(
        // The line install writes: the program quoted, each value quoted where it holds a blank.
        EntryProgramRow{"writtenByInstall",
                        R"("C:\Program Files\Velmora\velmora-svc.exe" --exe "C:\velmora app\velmora.exe" )"
                        R"(--log-dir "C:\Velmora Logs\\")",
                        true, R"(C:\Program Files\Velmora\velmora-svc.exe)", R"(C:\velmora app\velmora.exe)",
                        R"(C:\Velmora Logs\)"},
        EntryProgramRow{"writtenByInstallUnquotedValues",
                        R"("C:\Program Files\Velmora\velmora-svc.exe" --exe C:\velmora\velmora.exe )"
                        R"(--log-dir C:\ProgramData\Velmora\logs\)",
                        true, R"(C:\Program Files\Velmora\velmora-svc.exe)", R"(C:\velmora\velmora.exe)",
                        R"(C:\ProgramData\Velmora\logs\)"},
        EntryProgramRow{"otherCaseAndEqualsForm",
                        R"(C:\Tools\Velmora-Svc.EXE -exe=C:\v.exe -log-dir=C:\logs)", true,
                        R"(C:\Tools\Velmora-Svc.EXE)", R"(C:\v.exe)", R"(C:\logs)"},
        EntryProgramRow{"foreign", R"(C:\Windows\System32\svchost.exe -k netsvcs)", false,
                        R"(C:\Windows\System32\svchost.exe)", "", ""},
        EntryProgramRow{"foreignInAFolderNamedLikeUs", R"("C:\velmora-svc.exe\other.exe" run)", false,
                        R"(C:\velmora-svc.exe\other.exe)", "", ""},
        EntryProgramRow{"empty", "", false, "", "", ""},
        EntryProgramRow{"blanksOnly", " \t ", false, "", "", ""},
        // Options the service refuses when it starts: neither value is read.
        EntryProgramRow{
            "undefinedOption",
            R"("C:\Program Files\Velmora\velmora-svc.exe" --exe C:\v.exe --log-dir C:\logs --verbose)", true,
            R"(C:\Program Files\Velmora\velmora-svc.exe)", "", ""},
        EntryProgramRow{"optionWithoutValue", R"(C:\Tools\velmora-svc.exe --log-dir C:\logs --exe)", true,
                        R"(C:\Tools\velmora-svc.exe)", "", ""}),
    labelOf<EntryProgramRow>);

// Whatever texts a deferred step is given come back from its one property value as they were.
TEST(PackageFields, RoundTrip) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"none", {}},
        {"oneEmpty", {""}},
        {"emptyBetween", {"", "x", ""}},
        {"lone", {"com.quorvane.velmora"}},
        {"spaces", {"C:\\Program Files\\Velmora\\velmora-svc.exe", " ", "  two  leading and trailing  "}},
        {"tabs", {"\t", "a\tb"}},
        {"quotes", {"\"", "\"\"", "say \"hi\"", "a\"\"b", "\" \""}},
        {"trailingBackslashes", {"C:\\Velmora Logs\\", "C:\\logs\\", "\\\\server\\share\\\\", "\\"}},
        {"backslashesBeforeQuotes", {"\\\"", "a\\\\\"b c", "\\\\\" \\"}},
        {"nonAscii", {"\xC3\xA9t\xC3\xA9", "\xE5\x90\x8D\xE5\x89\x8D \xF0\x9F\x93\x9D"}},
        {"entryToWrite",
         {"velmora-test", "C:\\Program Files\\Velmora\\velmora-svc.exe", "C:\\velmora app\\velmora.exe",
          "D:\\Logs\\", "Velmora \"Test\"", ""}},
    };
    for (const auto& [label, fields] : lists) {
        SCOPED_TRACE(label);
        const std::string data = packFields(fields);
        EXPECT_EQ(unpackFields(data), fields) << "packed: " << data;
    }
}

}  // namespace
}  // namespace velmora::package

namespace velmora::package {
namespace {

TEST(PackageVersion, AboveAsTheInstallerCounts) {
    const struct {
        const char* a;
        const char* b;
        bool above;
    } rows[] = {
        {"1.3.0", "1.2.0", true},       {"1.2.0", "1.3.0", false},
        {"1.2.0", "1.2.0", false},      {"1.10.0", "1.9.0", true},
        {"2.0.0", "1.255.65535", true}, {"1.2.1", "1.2.0", true},
        {"", "1.2.0", false},           {"1.2.0", "", true},
        {"1.2", "1.1.0", false},        {"1.2.0.7", "1.1.0", false},
        {"1..0", "1.1.0", false},       {"1.2.x", "1.1.0", false},
        {"1.2.99999", "1.2.0", false},
    };
    for (const auto& r : rows) EXPECT_EQ(versionAbove(r.a, r.b), r.above) << r.a << " above " << r.b;
}

}  // namespace
}  // namespace velmora::package
