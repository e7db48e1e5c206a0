// The package's steps over the in-memory backend and its steppable clock: when velmora counts
// as up, what is stopped and waited for, what an undo gives back, which steps a check decides,
// and what each says in the installer's log, written out line by line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "package_windows.hpp"
#include "platform/fake/fake.hpp"
#include "unit/support.hpp"

namespace velmora::package::flow {
namespace {

using platform::ServiceProcessStatus;
using std::chrono::milliseconds;

const std::string svc = "com.quorvane.velmora";
const std::string program = R"(C:\Program Files\Velmora\velmora-svc.exe)";
const std::string exe = R"(C:\Program Files\Velmora Server\velmora.exe)";
const std::string logs = R"(C:\logs)";
const std::string supervisorLog = R"(C:\logs\velmora-svc.log)";
constexpr std::uint32_t servicePid = 4000;
constexpr std::uint32_t velmoraPid = 4100;
const std::string alice = "S-1-5-21-1-2-3-1001";  // a user

// The installer's log as the steps write it: "info: ..." and "error: ..." lines.
struct Lines {
    std::vector<std::string> lines;
    Log log() {
        return Log{[this](const std::string& t) { lines.push_back("info: " + t); },
                   [this](const std::string& t) { lines.push_back("error: " + t); }};
    }
};

// The milliseconds the fake clock has moved since `from`.
std::int64_t msSince(platform::MonoTime from) {
    return std::chrono::duration_cast<milliseconds>(fake::mono() - from).count();
}

// A process of the machine, listed from `startMs` after `t0` until `endMs` (none: it runs on).
void process(platform::MonoTime t0, std::uint32_t pid, std::uint32_t parent, const std::string& image,
             std::int64_t startMs, std::optional<std::int64_t> endMs = std::nullopt) {
    fake::Process p;
    p.info = {pid, parent, image};
    p.startsAt = t0 + milliseconds(startMs);
    if (endMs) p.endsAt = t0 + milliseconds(*endMs);
    fake::addProcess(p);
}

ServiceProcessStatus running(std::uint32_t pid = servicePid) { return {ServiceState::running, pid, 0, 0}; }
ServiceProcessStatus stoppedWith(std::uint32_t code) { return {ServiceState::stopped, 0, code, 0}; }
const ServiceProcessStatus startPending{ServiceState::startPending, servicePid, 0, 0};

// ---- StartAndVerify: velmora counts as up once the first run seen has lasted the settle time

struct VelmoraRun {
    std::uint32_t pid;
    std::int64_t startMs;
    std::optional<std::int64_t> endMs;
};

struct VerifyRow {
    std::string label;
    std::vector<ServiceProcessStatus> statuses;  // one per query, the last repeats
    std::vector<VelmoraRun> runs;                // velmora's processes, children of the service
    std::string logBefore;                       // velmora-svc.log before the start
    std::string logAtStart;                      // what the service appends to it when started
    std::uint32_t startFailure = 0;              // StartServiceW fails with this code
    bool ok;
    std::vector<std::string> lines;  // the installer's log, whole
    std::int64_t tookMs;             // on the fake clock
};

void PrintTo(const VerifyRow& row, std::ostream* os) { *os << row.label; }

class StartAndVerify : public testing::FakeTest, public ::testing::WithParamInterface<VerifyRow> {};

TEST_P(StartAndVerify, UpForTheSettleTimeOrFailed) {
    const VerifyRow& row = GetParam();
    const platform::MonoTime t0 = fake::mono();
    fake::addService(svc);
    fake::scriptStatuses(row.statuses);
    for (const auto& run : row.runs) process(t0, run.pid, servicePid, exe, run.startMs, run.endMs);
    process(t0, 4200, 999, exe, 0);  // started from EXE too, but not by the service: never counts
    if (!row.logBefore.empty()) fake::setFile(supervisorLog, row.logBefore);
    if (!row.logAtStart.empty())
        fake::onStartService([&row] { fake::setFile(supervisorLog, row.logBefore + row.logAtStart); });
    if (row.startFailure) fake::failOp("startService", row.startFailure);

    Lines out;
    EXPECT_EQ(startAndVerify(packFields({svc, exe, logs}), out.log()), row.ok);
    EXPECT_EQ(out.lines, row.lines);
    EXPECT_EQ(msSince(t0), row.tookMs);
    EXPECT_EQ(fake::openHandles(), 0);
}

const std::string upLine = "info: velmora runs: pid 4100, up for 5 s, started from \"" + exe +
                           "\" by the service \"com.quorvane.velmora\" (pid 4000)";
const std::string noNewLine = R"(info: C:\logs\velmora-svc.log has no new line)";
const std::string oldLine = "2024-07-01T11:00:00Z velmora-svc: stopping velmora (pid 12)\n";

INSTANTIATE_TEST_SUITE_P(
    Package, StartAndVerify,
    ::testing::Values(
        VerifyRow{"upForTheSettleTime",
                  {running()},
                  {{velmoraPid, 0, std::nullopt}},
                  "",
                  "",
                  0,
                  true,
                  {upLine},
                  5000},
        VerifyRow{
            "exitsJustBeforeTheSettleTime",
            {running()},
            {{velmoraPid, 0, 4999}},
            "",
            "",
            0,
            false,
            {"error: velmora (pid 4100) exited 4999 ms after it was first seen: it must stay up for 5 s",
             noNewLine},
            4999},
        VerifyRow{
            "exitsAtTheSettleTime",
            {running()},
            {{velmoraPid, 0, 5000}},
            "",
            "",
            0,
            false,
            {"error: velmora (pid 4100) exited 5000 ms after it was first seen: it must stay up for 5 s",
             noNewLine},
            5000},
        VerifyRow{"exitsJustAfterTheSettleTime",
                  {running()},
                  {{velmoraPid, 0, 5001}},
                  "",
                  "",
                  0,
                  true,
                  {upLine},
                  5000},
        // The service starts velmora again at once; the run that exited has decided.
        VerifyRow{
            "restartedByTheServiceWithAnotherPid",
            {running()},
            {{velmoraPid, 0, 2000}, {velmoraPid + 1, 2000, std::nullopt}},
            "",
            "",
            0,
            false,
            {"error: velmora (pid 4100) exited 2000 ms after it was first seen: it must stay up for 5 s",
             noNewLine},
            2000},
        // Seen at the query of 1 s: up from then on.
        VerifyRow{"seenAfterTheServiceReportsRunning",
                  {startPending, startPending, running()},
                  {{velmoraPid, 900, std::nullopt}},
                  "",
                  "",
                  0,
                  true,
                  {upLine},
                  6000},
        // Only the lines the service wrote from its start on are copied.
        VerifyRow{
            "serviceStops",
            {running(), running(), stoppedWith(1)},
            {},
            oldLine,
            "2024-07-01T12:00:00Z velmora-svc: ERROR: failed to start velmora: exec: \"x\": not found\n"
            "2024-07-01T12:00:00Z velmora-svc: stopped\n",
            0,
            false,
            {R"(error: the service "com.quorvane.velmora" stopped (exit code 1): velmora does not run)",
             R"(info: C:\logs\velmora-svc.log: 2024-07-01T12:00:00Z velmora-svc: ERROR: failed to start velmora: exec: "x": not found)",
             R"(info: C:\logs\velmora-svc.log: 2024-07-01T12:00:00Z velmora-svc: stopped)"},
            500},
        // No velmora seen by the last query, at 29.75 s.
        VerifyRow{"neverSeen",
                  {running()},
                  {{velmoraPid, 30000, std::nullopt}},
                  "",
                  "",
                  0,
                  false,
                  {"error: velmora did not start within 30s", noNewLine},
                  30000},
        // velmora-svc.log names each run: the first one the service started must be the one seen.
        VerifyRow{"theFirstRunSeenAndUp",
                  {running()},
                  {{velmoraPid, 0, std::nullopt}},
                  oldLine,
                  "2024-07-01T12:00:00Z velmora-svc: started velmora (pid 4100)\n",
                  0,
                  true,
                  {upLine},
                  5000},
        VerifyRow{
            "seenOnlyAfterTheServiceStartedItAgain",
            {running()},
            {{velmoraPid - 1, 0, 0}, {velmoraPid, 0, std::nullopt}},
            oldLine,
            "2024-07-01T12:00:00Z velmora-svc: started velmora (pid 4099)\n"
            "2024-07-01T12:00:00Z velmora-svc: restarting velmora\n"
            "2024-07-01T12:00:00Z velmora-svc: started velmora (pid 4100)\n",
            0,
            false,
            {"error: velmora (pid 4099), the first run the service started, exited before it was seen; the "
             "run "
             "seen (pid 4100) was started again after it: the first run must stay up for 5 s",
             R"(info: C:\logs\velmora-svc.log: 2024-07-01T12:00:00Z velmora-svc: started velmora (pid 4099))",
             R"(info: C:\logs\velmora-svc.log: 2024-07-01T12:00:00Z velmora-svc: restarting velmora)",
             R"(info: C:\logs\velmora-svc.log: 2024-07-01T12:00:00Z velmora-svc: started velmora (pid 4100))"},
            5000},
        VerifyRow{"alreadyRunning",
                  {running()},
                  {{velmoraPid, 0, std::nullopt}},
                  "",
                  "",
                  1056,
                  true,
                  {upLine},
                  5000},
        VerifyRow{"startRefused",
                  {running()},
                  {},
                  "",
                  "",
                  5,
                  false,
                  {"error: start service: Access is denied.", noNewLine},
                  0}),
    testing::labelOf<VerifyRow>);

// What the service wrote past the copy's limit is cut at the limit, its first line where it falls.
TEST_F(StartAndVerify, CopiesTheLastFourKibibytesOfNewText) {
    fake::addService(svc);
    fake::scriptStatuses({stoppedWith(1)});
    fake::setFile(supervisorLog, oldLine);
    std::string added;
    for (int i = 0; i < 50; ++i) added += std::string(97, static_cast<char>('a' + i % 26)) + "\r\n";
    ASSERT_EQ(added.size(), 4950u);
    fake::onStartService([&] { fake::setFile(supervisorLog, oldLine + added); });
    Lines out;
    EXPECT_FALSE(startAndVerify(packFields({svc, exe, logs}), out.log()));
    ASSERT_EQ(out.lines.size(), 2u + 41u);
    // 4950 - 4096 = 854 bytes skipped: 8 whole lines of 99, then 62 bytes of the ninth ('i').
    EXPECT_EQ(out.lines[1], R"(info: C:\logs\velmora-svc.log: )" + std::string(35, 'i') + "\r");
    EXPECT_EQ(out.lines[2], R"(info: C:\logs\velmora-svc.log: )" + std::string(97, 'j') + "\r");
    EXPECT_EQ(out.lines.back(), R"(info: C:\logs\velmora-svc.log: )" + std::string(97, 'x') + "\r");
}

// ---- StopService (and the stop of UndoEntry): stopped, and its process waited for

class StopService : public testing::FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        t0 = fake::mono();
        fake::addService(svc);
    }
    platform::MonoTime t0;
};

TEST_F(StopService, WaitsForTheServiceProcessAfterTheStop) {
    fake::scriptStatuses({running(), {ServiceState::stopPending, servicePid, 0, 0}, stoppedWith(0)});
    process(t0, servicePid, 700, program, 0, 10'500);  // ends 10 s after it reported stopped
    Lines out;
    EXPECT_TRUE(stopService(packFields({svc}), out.log()));
    EXPECT_EQ(out.lines,
              std::vector<std::string>{
                  R"(info: stopped the service "com.quorvane.velmora"; its process (pid 4000) has ended)"});
    EXPECT_EQ(msSince(t0), 10'500);
    const auto ev = fake::events();
    EXPECT_TRUE(testing::inOrder(
        ev, {"watch process 4000", "ControlService com.quorvane.velmora", "wait process 4000 30000ms"}));
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(StopService, FailsWhenItsProcessOutlivesTheWait) {
    fake::scriptStatuses({running(), stoppedWith(0)});
    process(t0, servicePid, 700, program, 0);
    Lines out;
    EXPECT_FALSE(stopService(packFields({svc}), out.log()));
    EXPECT_EQ(out.lines,
              std::vector<std::string>{"error: the service \"com.quorvane.velmora\" stopped, but its "
                                       "process (pid 4000) still runs after 30s"});
    EXPECT_EQ(msSince(t0), 30'000);
}

TEST_F(StopService, LeavesAStoppedServiceAlone) {
    fake::scriptStatuses({stoppedWith(0)});
    Lines out;
    EXPECT_TRUE(stopService(packFields({svc}), out.log()));
    EXPECT_TRUE(out.lines.empty());
    EXPECT_EQ(fake::calls("sendStop"), 0);
}

TEST_F(StopService, SaysWhyTheStopFailed) {
    fake::scriptStatuses({running()});
    process(t0, servicePid, 700, program, 0);
    fake::failOp("sendStop", 5);
    Lines out;
    EXPECT_FALSE(stopService(packFields({svc}), out.log()));
    EXPECT_EQ(out.lines,
              std::vector<std::string>{R"(error: stop service "com.quorvane.velmora": Access is denied.)"});
    EXPECT_EQ(fake::openHandles(), 0);
}

// ---- UndoEntry: what the install started stops, then the entry goes or runs its old program

TEST_F(StopService, UndoEntryStopsTheServiceBeforeItsEntryGoes) {
    fake::setServiceConfig(svc, {"x", "Velmora", "", 2});
    fake::scriptStatuses({running(), running(), stoppedWith(0)});
    process(t0, servicePid, 700, program, 0, 400);
    Lines out;
    EXPECT_TRUE(undoEntry(packFields({svc, "", "", ""}), out.log()));
    EXPECT_FALSE(fake::serviceExists(svc));
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{
                  R"(info: stopped the service "com.quorvane.velmora"; its process (pid 4000) has ended)",
                  R"(info: undid the service "com.quorvane.velmora": its entry is removed)"}));
    EXPECT_TRUE(testing::inOrder(fake::events(),
                                 {"wait process 4000 30000ms", "DeleteService com.quorvane.velmora"}));
}

TEST_F(StopService, UndoEntryWritesTheOldEntryBack) {
    fake::setServiceConfig(svc, {"new", "Velmora", "runs velmora", 3});
    fake::scriptStatuses({stoppedWith(0)});
    Lines out;
    EXPECT_TRUE(undoEntry(packFields({svc, R"("C:\hand\velmora-svc.exe" --exe C:\v.exe --log-dir C:\l)",
                                      "By hand", "made by hand"}),
                          out.log()));
    const platform::ServiceConfig after = fake::serviceConfig(svc);
    EXPECT_EQ(after.binaryPath, R"("C:\hand\velmora-svc.exe" --exe C:\v.exe --log-dir C:\l)");
    EXPECT_EQ(after.displayName, "By hand");
    EXPECT_EQ(after.description, "made by hand");
    EXPECT_EQ(after.startType, 3u);
    EXPECT_EQ(out.lines,
              std::vector<std::string>{R"(info: undid the service "com.quorvane.velmora": it runs )"
                                       R"("C:\hand\velmora-svc.exe" --exe C:\v.exe --log-dir C:\l again)"});
}

// A repair over an entry made by hand in its place writes the package's entry back: its command
// line, display name and description; its start type stays the administrator's.
TEST_F(StopService, WriteEntryGivesAnEntryThePackagesValues) {
    fake::setServiceConfig(
        svc, {R"(C:\hand\velmora-svc.exe --exe C:\other.exe --log-dir C:\x)", "By hand", "", 4});
    Lines out;
    EXPECT_TRUE(writeEntry(packFields({svc, program, exe, logs, "Velmora", "runs velmora"}), out.log()));
    const platform::ServiceConfig after = fake::serviceConfig(svc);
    const std::string line = "\"" + program + "\" --exe \"" + exe + "\" --log-dir C:\\logs";
    EXPECT_EQ(after.binaryPath, line);
    EXPECT_EQ(after.displayName, "Velmora");
    EXPECT_EQ(after.description, "runs velmora");
    EXPECT_EQ(after.startType, 4u);
    EXPECT_EQ(out.lines, std::vector<std::string>{"info: the service \"com.quorvane.velmora\" runs " + line});
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(StopService, UndoEntryLeavesAServiceItCannotStop) {
    fake::setServiceConfig(svc, {"x", "Velmora", "", 2});
    fake::scriptStatuses({running()});
    process(t0, servicePid, 700, program, 0);
    fake::failOp("sendStop", 5);
    Lines out;
    EXPECT_TRUE(undoEntry(packFields({svc, "", "", ""}), out.log()));
    EXPECT_TRUE(fake::serviceExists(svc));
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{
                  R"(info: undo: stop service "com.quorvane.velmora": Access is denied.)",
                  R"(info: the service "com.quorvane.velmora" is left as it is: it could not be stopped)"}));
}

// ---- the program file kept aside, and put back with the remembered values on rollback

TEST_F(StopService, KeptProgramAndValuesComeBackOnRollback) {
    fake::addDirectory(R"(C:\Program Files)");
    fake::addDirectory(R"(C:\Program Files\Velmora)");
    fake::setFile(program, "old program");
    const std::string kept = program + ".kept";
    Lines out;
    ASSERT_TRUE(keepProgram(packFields({program, kept}), out.log()));
    EXPECT_EQ(fake::fileContent(kept), "old program");
    fake::setFile(program, "new program");
    EXPECT_TRUE(restoreProgram(packFields({program, kept, "SOFTWARE\\Quorvane\\velmora-svc", "Exe",
                                           R"(C:\v.exe)", "LogDir", R"(C:\l)"}),
                               out.log()));
    EXPECT_EQ(fake::fileContent(program), "old program");
    EXPECT_FALSE(fake::exists(kept));
    const auto strings = fake::machineStrings();
    ASSERT_EQ(strings.count("SOFTWARE\\Quorvane\\velmora-svc"), 1u);
    EXPECT_EQ(
        strings.at("SOFTWARE\\Quorvane\\velmora-svc"),
        (std::vector<std::pair<std::string, std::string>>{{"Exe", R"(C:\v.exe)"}, {"LogDir", R"(C:\l)"}}));
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{
                  R"(info: put "C:\Program Files\Velmora\velmora-svc.exe" back)",
                  R"(info: wrote the remembered values back under "SOFTWARE\Quorvane\velmora-svc")"}));
}

TEST_F(StopService, CommitDropsTheKeptProgram) {
    fake::addDirectory(R"(C:\Program Files)");
    fake::addDirectory(R"(C:\Program Files\Velmora)");
    fake::setFile(program + ".kept", "old program");
    Lines out;
    EXPECT_TRUE(dropKept(packFields({program + ".kept"}), out.log()));
    EXPECT_FALSE(fake::exists(program + ".kept"));
    EXPECT_TRUE(out.lines.empty());
}

// ---- data that is not the step's: refused by the steps, noted and passed by the undoing ones

struct DataRow {
    std::string label;
    bool (*step)(const std::string&, const Log&);
    std::string data;
    bool ok;
    std::string line;
};

void PrintTo(const DataRow& row, std::ostream* os) { *os << row.label; }

class MalformedData : public testing::FakeTest, public ::testing::WithParamInterface<DataRow> {};

TEST_P(MalformedData, IsNotActedOn) {
    const DataRow& row = GetParam();
    Lines out;
    EXPECT_EQ(row.step(row.data, out.log()), row.ok);
    EXPECT_EQ(out.lines, std::vector<std::string>{row.line});
    EXPECT_EQ(fake::calls("openSCManager"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Package, MalformedData,
    ::testing::Values(
        DataRow{"stopServiceNothing", stopService, "", false, "error: StopService: malformed action data"},
        DataRow{"stopServiceTwo", stopService, "a b", false, "error: StopService: malformed action data"},
        DataRow{"keepProgramOne", keepProgram, "a", false, "error: KeepProgram: malformed action data"},
        DataRow{"lockFoldersNothing", lockFolders, "", false, "error: LockFolders: malformed action data"},
        DataRow{"writeEntryFive", writeEntry, "a b c d e", false, "error: WriteEntry: malformed action data"},
        DataRow{"startAndVerifyTwo", startAndVerify, "a b", false,
                "error: StartAndVerify: malformed action data"},
        DataRow{"removeEntryNothing", removeEntry, "", false, "error: RemoveEntry: malformed action data"},
        DataRow{"restoreProgramHalfAPair", restoreProgram, "a b key name", true,
                "error: RestoreProgram: malformed action data"},
        DataRow{"undoEntryTwo", undoEntry, "a b", true, "error: UndoEntry: malformed action data"},
        DataRow{"undoStopNothing", undoStop, "", true, "error: UndoStop: malformed action data"},
        DataRow{"dropKeptTwo", dropKept, "a b", true, "error: DropKept: malformed action data"}),
    testing::labelOf<DataRow>);

}  // namespace
}  // namespace velmora::package::flow

namespace velmora::package::flow {
namespace {

// ---- the check: which steps run, with which data, and what it says

using StepFields = std::pair<std::string, std::vector<std::string>>;

struct CheckRow {
    std::string label;
    Values given;
    Values remembered;
    std::optional<platform::ServiceConfig> entry;  // the entry of SERVICENAME, when there is one
    ServiceState state = ServiceState::stopped;
    bool programThere = false;  // a velmora-svc.exe in the package's folder
    bool removing = false;
    bool replacedByUpgrade = false;
    std::string rememberedVersion = "1.2.0";                    // when a product is installed
    std::vector<std::pair<std::string, std::string>> security;  // access lists other than the fake's default
    std::string link;                                           // a path that is a link
    std::vector<StepFields> steps;                              // in order, the data unpacked
    std::vector<std::string> lines;                             // the installer's log
    bool ok = true;
};

void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.label; }

class CheckInstall : public testing::FakeTest, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(CheckInstall, DecidesTheSteps) {
    const CheckRow& row = GetParam();
    fake::addDirectory(R"(C:\Program Files)");
    fake::addDirectory(R"(C:\Program Files\Velmora)");
    fake::addDirectory(R"(C:\Program Files\Velmora Server)");
    fake::setFile(exe, "velmora");
    fake::addDirectory(R"(C:\old)");
    fake::setFile(R"(C:\old\velmora.exe)", "an older velmora");
    if (row.programThere) fake::setFile(program, "velmora-svc");
    for (const auto& [path, sddl] : row.security) fake::setSecurity(path, sddl);
    if (!row.link.empty()) fake::setLink(row.link);
    fake::setAccountName(alice, R"(PC\alice)");
    if (row.entry) {
        fake::setServiceConfig(svc, *row.entry);
        fake::scriptStatuses({{row.state, row.state == ServiceState::stopped ? 0 : servicePid, 0, 0}});
    }
    Session session;
    session.given = row.given;
    session.remembered = row.remembered;
    session.rememberedVersion = row.remembered.name.empty() ? "" : row.rememberedVersion;
    session.version = "1.3.0";
    session.commonAppData = R"(C:\ProgramData\)";
    session.installDir = R"(C:\Program Files\Velmora\)";
    session.removing = row.removing;
    session.replacedByUpgrade = row.replacedByUpgrade;

    Lines out;
    const Result<Decision> decided = checkInstall(session, out.log());
    EXPECT_EQ(out.lines, row.lines);
    ASSERT_EQ(decided.ok(), row.ok);
    if (!row.ok) return;
    std::vector<StepFields> steps;
    for (const auto& [name, data] : decided.value().steps) steps.emplace_back(name, unpackFields(data));
    EXPECT_EQ(steps, row.steps);
    EXPECT_EQ(fake::openHandles(), 0);
    EXPECT_EQ(fake::calls("startService") + fake::calls("sendStop") + fake::calls("createService"), 0)
        << "the check changed something";
}

const Values installedValues{svc, exe, logs, "Velmora", "runs velmora", R"(C:\Program Files\Velmora\)"};
const std::string installedLine =
    "\"C:\\Program Files\\Velmora\\velmora-svc.exe\" --exe \"" + exe + "\" --log-dir C:\\logs";
const platform::ServiceConfig installedEntry{installedLine, "Velmora", "runs velmora", 2};
const std::string kept = program + ".kept";
const StepFields restoreWithValues{
    "RestoreProgram",
    {program, kept, "SOFTWARE\\Quorvane\\velmora-svc", "InstallDir", R"(C:\Program Files\Velmora\)",
     "ServiceName", svc, "Exe", exe, "LogDir", logs, "DisplayName", "Velmora", "Description", "runs velmora",
     "Version", "1.2.0"}};
const StepFields keepIt{"KeepProgram", {program, kept}};
const StepFields dropIt{"DropKept", {kept}};
const StepFields writeIt{"WriteEntry", {svc, program, exe, logs, "Velmora", "runs velmora"}};
const StepFields verifyIt{"StartAndVerify", {svc, exe, logs}};
const std::string admin = "S-1-5-21-1000-1000-1000-500";  // the fake's installing administrator
const std::string exeFolder = R"(C:\Program Files\Velmora Server)";
const std::string firstInstallLine =
    "info: the service \"com.quorvane.velmora\" writes a new entry: program \"" + program + "\", EXE \"" +
    exe + "\", LOGDIR \"C:\\logs\"";
const std::vector<StepFields> firstInstallSteps{
    {"LockFolders", {admin, R"(C:\logs)", R"(C:\Program Files\Velmora\)"}},
    {"UndoEntry", {svc, "", "", ""}},
    {"WriteEntry", {svc, program, exe, R"(C:\logs)", "Velmora", ""}},
    {"StartAndVerify", {svc, exe, R"(C:\logs)"}}};
// The refusal of an EXE that others may change, after its list of who and how, and of the fixes.
std::string changeable(const std::string& who, const std::string& fixes) {
    return "error: EXE=\"" + exe +
           "\" would run as LocalSystem, but others than SYSTEM and Administrators may change it: " + who +
           ". Nothing was changed. Move velmora into a folder that only administrators may change, under "
           "C:\\Program Files, or take those rights away: " +
           fixes;
}
const StepFields lockIt{"LockFolders", {admin, logs, R"(C:\Program Files\Velmora\)"}};
const std::string keepsLine =
    "info: the service \"com.quorvane.velmora\" keeps the installed entry: program \"" + program +
    "\", EXE \"" + exe + "\", LOGDIR \"C:\\logs\"";
const std::string restartedLine =
    R"(info: the service "com.quorvane.velmora" runs: it is stopped for the change, then started again)";
const std::string leftLine =
    R"(info: the service "com.quorvane.velmora" was not running: it is left stopped, and velmora is not started)";
// An upgrade or a repair of a service that does not run: its state kept, velmora not started.
const std::vector<StepFields> keptStoppedSteps{restoreWithValues,
                                               keepIt,
                                               dropIt,
                                               lockIt,
                                               {"UndoEntry", {svc, installedLine, "Velmora", "runs velmora"}},
                                               writeIt};
const std::string handLine =
    R"("C:\Program Files\Velmora\velmora-svc.exe" --exe C:\old\velmora.exe --log-dir C:\logs)";

// A row names only what it sets; every field it leaves out is empty on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

INSTANTIATE_TEST_SUITE_P(
    Package, CheckInstall,
    ::testing::Values(
        CheckRow{.label = "firstInstall",
                 .given = {.exe = exe, .logDir = logs},
                 .steps = {lockIt,
                           {"UndoEntry", {svc, "", "", ""}},
                           {"WriteEntry", {svc, program, exe, logs, "Velmora", ""}},
                           verifyIt},
                 .lines = {"info: the service \"com.quorvane.velmora\" writes a new entry: program \"" +
                           program + "\", EXE \"" + exe + "\", LOGDIR \"C:\\logs\""}},
        CheckRow{
            .label = "firstInstallMakesTheLogFolder",
            .given = {.exe = exe},
            .steps = {{"LockFolders",
                       {admin, R"(C:\ProgramData\Velmora\logs)", R"(C:\Program Files\Velmora\)"}},
                      {"UndoEntry", {svc, "", "", ""}},
                      {"WriteEntry", {svc, program, exe, R"(C:\ProgramData\Velmora\logs)", "Velmora", ""}},
                      {"StartAndVerify", {svc, exe, R"(C:\ProgramData\Velmora\logs)"}}},
            .lines = {"info: the service \"com.quorvane.velmora\" writes a new entry: program \"" + program +
                      "\", EXE \"" + exe +
                      "\", LOGDIR \"C:\\ProgramData\\Velmora\\logs\" (made by this installation)"}},
        CheckRow{.label = "upgradeOfARunningService",
                 .remembered = installedValues,
                 .entry = installedEntry,
                 .state = ServiceState::running,
                 .programThere = true,
                 .steps = {{"UndoStop", {svc}},
                           {"StopService", {svc}},
                           restoreWithValues,
                           keepIt,
                           dropIt,
                           lockIt,
                           {"UndoEntry", {svc, installedLine, "Velmora", "runs velmora"}},
                           writeIt,
                           verifyIt},
                 .lines = {keepsLine, restartedLine}},
        CheckRow{.label = "upgradeOfAStoppedService",
                 .remembered = installedValues,
                 .entry = installedEntry,
                 .programThere = true,
                 .steps = keptStoppedSteps,
                 .lines = {keepsLine, leftLine}},
        CheckRow{.label = "repairOfADisabledService",
                 .remembered = installedValues,
                 .entry = platform::ServiceConfig{installedLine, "Velmora", "runs velmora", 4},
                 .programThere = true,
                 .steps = keptStoppedSteps,
                 .lines = {keepsLine, leftLine}},
        CheckRow{
            .label = "repairOfARemovedEntry",
            .remembered = installedValues,
            .programThere = true,
            .steps = {restoreWithValues, keepIt, dropIt, lockIt, {"UndoEntry", {svc, "", "", ""}}, writeIt},
            .lines = {"info: the service \"com.quorvane.velmora\" writes a new entry: program \"" + program +
                          "\", EXE \"" + exe + "\", LOGDIR \"C:\\logs\"",
                      leftLine}},
        CheckRow{
            .label = "takeoverInThePackagesFolder",
            .entry = platform::ServiceConfig{handLine, "By hand", "made by hand", 3},
            .state = ServiceState::running,
            .programThere = true,
            .steps = {{"UndoStop", {svc}},
                      {"StopService", {svc}},
                      {"RestoreProgram", {program, kept, ""}},
                      keepIt,
                      dropIt,
                      lockIt,
                      {"UndoEntry", {svc, handLine, "By hand", "made by hand"}},
                      {"WriteEntry",
                       {svc, program, R"(C:\old\velmora.exe)", logs, "By hand", "made by hand"}},
                      {"StartAndVerify", {svc, R"(C:\old\velmora.exe)", logs}}},
            .lines =
                {"info: the service \"com.quorvane.velmora\" takes over the entry made by hand: program \"" +
                     program + "\", EXE \"C:\\old\\velmora.exe\", LOGDIR \"C:\\logs\"",
                 restartedLine}},
        CheckRow{.label = "uninstallOfARunningService",
                 .remembered = installedValues,
                 .entry = installedEntry,
                 .state = ServiceState::running,
                 .removing = true,
                 .steps = {{"UndoStop", {svc}}, {"StopService", {svc}}, {"RemoveEntry", {svc}}}},
        CheckRow{.label = "uninstallOfAStoppedService",
                 .remembered = installedValues,
                 .entry = installedEntry,
                 .removing = true,
                 .steps = {{"RemoveEntry", {svc}}}},
        CheckRow{
            .label = "removalByAnUpgrade",
            .remembered = installedValues,
            .entry = installedEntry,
            .state = ServiceState::running,
            .removing = true,
            .replacedByUpgrade = true,
            .lines =
                {R"(info: a newer version replaces this one: the service "com.quorvane.velmora" stays as it is)"}},
        // What runs as LocalSystem, only the administrators may change.
        CheckRow{
            .label = "exeOpenToAuthenticatedUsers",
            .given = {.exe = exe, .logDir = logs},
            .security = {{exe, "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;ID;0x1301bf;;;AU)"}},
            .lines = {changeable(
                "\"" + exe + "\": Authenticated Users may write or replace the file, may delete or rename it",
                "icacls \"" + exe + "\" /inheritance:d /remove:g *S-1-5-11")},
            .ok = false},
        CheckRow{.label = "exeFolderOpenToUsers",
                 .given = {.exe = exe, .logDir = logs},
                 .security = {{exeFolder, "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)"}},
                 .lines = {changeable(
                     "\"" + exeFolder +
                         "\": Users may add files in it, may add folders in it, may delete or rename it, "
                         "may change files that will be created in it, may change folders that will be "
                         "created in it",
                     "icacls \"" + exeFolder + "\" /inheritance:d /remove:g *S-1-5-32-545")},
                 .ok = false},
        CheckRow{
            .label = "parentOwnedByAUser",
            .given = {.exe = exe, .logDir = logs},
            .security = {{R"(C:\Program Files)", "O:" + alice + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}},
            .lines = {changeable(
                R"("C:\Program Files": PC\alice is its owner (an owner may always rewrite the access list))",
                R"(icacls "C:\Program Files" /setowner *S-1-5-32-544)")},
            .ok = false},
        CheckRow{
            .label = "exeOfTheInstallingAdministrator",
            .given = {.exe = exe, .logDir = logs},
            .security = {{exe, "O:" + admin + "D:(A;;FA;;;" + admin + ")(A;;FA;;;SY)(A;;0x1200a9;;;BU)"}},
            .steps = firstInstallSteps,
            .lines = {firstInstallLine}},
        // A log folder others may write in is locked by the install, and given its list back by a
        // rollback.
        CheckRow{
            .label = "logFolderOpenToUsers",
            .given = {.exe = exe, .logDir = logs},
            .security = {{logs, "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CIID;DCLCRPCR;;;BU)"}},
            .steps = {{"UndoLock", {logs, "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CIID;DCLCRPCR;;;BU)"}},
                      firstInstallSteps[0],
                      firstInstallSteps[1],
                      firstInstallSteps[2],
                      firstInstallSteps[3]},
            .lines = {firstInstallLine}},
        CheckRow{
            .label = "logFileIsALink",
            .given = {.exe = exe, .logDir = logs},
            .link = R"(C:\logs\stdout.log)",
            .lines =
                {R"(error: "C:\logs\stdout.log" is a link (a reparse point): the service would write where it )"
                 "leads, as LocalSystem, so it is refused. Delete it; the service makes its log files "
                 "itself."},
            .ok = false},
        // Found by the version it remembers, where the installer lost the newer product's upgrade code.
        CheckRow{.label = "newerVersionRemembered",
                 .remembered = installedValues,
                 .entry = installedEntry,
                 .rememberedVersion = "1.10.0",
                 .lines = {"error: A newer version of velmora-svc is installed: nothing was changed."},
                 .ok = false},
        CheckRow{.label = "refusedBeforeAnyChange",
                 .given = {.exe = R"(C:\Program Files\Velmora Server\none.exe)"},
                 .lines = {R"(error: EXE="C:\Program Files\Velmora Server\none.exe": no such file.)"},
                 .ok = false}),
    testing::labelOf<CheckRow>);

#pragma GCC diagnostic pop

}  // namespace
}  // namespace velmora::package::flow

namespace velmora::package::flow {
namespace {

// ---- LockFolders: the folders end where only SYSTEM and Administrators may change them

class LockFolders : public testing::FakeTest {
protected:
    void SetUp() override {
        FakeTest::SetUp();
        fake::addDirectory(R"(C:\Program Files)");
        fake::addDirectory(R"(C:\Program Files\Velmora)");
        fake::addDirectory(R"(C:\ProgramData)");
    }
    const std::string installDir = R"(C:\Program Files\Velmora\)";
    const std::string admin = "S-1-5-21-1000-1000-1000-500";
    const std::string programLine =
        R"(info: the program folder "C:\Program Files\Velmora\": owned by Administrators; )"
        "only SYSTEM and Administrators may change it or what is in it";
};

TEST_F(LockFolders, MakesTheMissingLogFolderLocked) {
    Lines out;
    EXPECT_TRUE(lockFolders(packFields({admin, R"(C:\ProgramData\Velmora\logs)", installDir}), out.log()));
    EXPECT_EQ(
        out.lines,
        (std::vector<std::string>{
            R"(info: made the folder "C:\ProgramData\Velmora" for SYSTEM and Administrators only)",
            R"(info: made the folder "C:\ProgramData\Velmora\logs" for SYSTEM and Administrators only)",
            R"(info: the log folder "C:\ProgramData\Velmora\logs": owned by Administrators; only SYSTEM and )"
            "Administrators may change it or what is in it",
            programLine}));
    EXPECT_EQ(fake::security(R"(C:\ProgramData\Velmora\logs)"), "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(fake::security(R"(C:\ProgramData\Velmora)"), "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(fake::calls("writeSecurity"), 0);
}

// A folder someone else made between the check and this step is locked like any other.
TEST_F(LockFolders, LocksAFolderAnotherAccountMadeFirst) {
    fake::addDirectory(R"(C:\ProgramData\Velmora)");
    fake::failOp("makeFolder", 183);
    Lines out;
    EXPECT_TRUE(lockFolders(packFields({admin, R"(C:\ProgramData\Velmora\logs)", installDir}), out.log()));
    const std::string folder = R"(info: the log folder "C:\ProgramData\Velmora\logs": )";
    EXPECT_EQ(
        out.lines,
        (std::vector<std::string>{
            folder + "owner: Administrators in place of " + alice,
            folder + "access list protected: it no longer inherits from the folder above and keeps what it "
                     "inherited as its own",
            folder +
                "SYSTEM and Administrators: full control of the folder and all below, first in the list: "
                "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA); was: (A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
            folder + alice + ": (A;OICI;FA;;;" + alice +
                ") reduced to its read and execute rights: (A;OICI;0x1200a9;;;" + alice + ")",
            folder + "owned by Administrators; only SYSTEM and Administrators may change it or what is in it",
            programLine}));
    EXPECT_EQ(fake::security(R"(C:\ProgramData\Velmora\logs)"),
              "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + alice + ")");
}

// The log says what is true: what the system gives back after the change.
TEST_F(LockFolders, FailsWhenTheFolderStaysOpen) {
    fake::setSecurity(R"(C:\logs)", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
    fake::ignoreSecurityWrites(R"(C:\logs)");
    Lines out;
    EXPECT_FALSE(lockFolders(packFields({admin, R"(C:\logs)", installDir}), out.log()));
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back(),
              R"(error: the log folder "C:\logs" could not be locked: Users may still change it)");
}

TEST_F(LockFolders, RefusesALogFileThatIsALink) {
    fake::setLink(R"(C:\logs\velmora-svc.log)");
    Lines out;
    EXPECT_FALSE(lockFolders(packFields({admin, R"(C:\logs)", installDir}), out.log()));
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back(),
              R"(error: "C:\logs\velmora-svc.log" is a link (a reparse point): the service would )"
              "write where it leads, as LocalSystem, so it is refused. Delete it; the service makes "
              "its log files itself.");
}

TEST_F(LockFolders, RollbackGivesTheOldAccessListsBack) {
    fake::setSecurity(R"(C:\logs)", "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    Lines out;
    fake::setSecurity(installDir, "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_TRUE(undoLock(packFields({R"(C:\logs)", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)",
                                     installDir, "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;AU)"}),
                         out.log()));
    EXPECT_EQ(fake::security(R"(C:\logs)"), "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)");
    EXPECT_EQ(fake::security(installDir), "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;AU)");
    EXPECT_EQ(out.lines,
              (std::vector<std::string>{R"(info: gave "C:\logs" its access list back)",
                                        R"(info: gave "C:\Program Files\Velmora\" its access list back)"}));
}

}  // namespace
}  // namespace velmora::package::flow
