// Messages, clocks, process facts, the service-start test, the dispatcher and the SCM client.
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

// The text of each code as this host words it (written out in common/system_text.inc), with no
// line break at its end. A text with an insert (193's "%1") keeps it as it is: without
// FORMAT_MESSAGE_IGNORE_INSERTS such a text is refused and the code reads as a bare number.
TEST(SystemMessage, KnownCodesGiveTheirOwnText) {
    const std::uint32_t codes[] = {
        ERROR_FILE_NOT_FOUND,     ERROR_PATH_NOT_FOUND,          ERROR_ACCESS_DENIED,
        ERROR_BAD_EXE_FORMAT,     ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DOES_NOT_EXIST,
        ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_EXISTS,          ERROR_FAILED_SERVICE_CONTROLLER_CONNECT};
    for (const std::uint32_t code : codes) {
        const std::string text = platform::systemMessage(code);
        EXPECT_EQ(text, systemText(code)) << "code " << code;
        ASSERT_FALSE(text.empty()) << "code " << code;
        EXPECT_NE(text.back(), '\n') << "code " << code;
        EXPECT_NE(text.back(), '\r') << "code " << code;
    }
}

TEST(SystemMessage, UnknownCodeNamesTheNumber) {
    EXPECT_EQ(platform::systemMessage(0x1234567), "winapi error #19088743");
}

TEST(SystemMessage, OsErrorCarriesCodeAndText) {
    Error e = platform::osError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(e.kind(), Error::Kind::os);
    EXPECT_EQ(e.osCode(), std::optional<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(e.message(), systemText(ERROR_ACCESS_DENIED));
}

TEST(Clock, WallTimeIsUnixTimeAndMonotonicTimeAdvancesBySleeps) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const std::int64_t unixSeconds =
        static_cast<std::int64_t>(((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) /
                                  10000000ULL) -
        11644473600LL;
    platform::TimePoint a = platform::now();
    EXPECT_LE(std::abs(a.wall.time_since_epoch().count() / 1000000000LL - unixSeconds), 2);
    platform::sleepFor(std::chrono::nanoseconds(20'000'000));
    platform::TimePoint b = platform::now();
    EXPECT_GE(b.mono - a.mono, std::chrono::nanoseconds(19'000'000));
    EXPECT_LT(b.mono - a.mono, std::chrono::nanoseconds(5'000'000'000LL));
}

// Wine takes the zone of a process from its Unix TZ (a child started through CreateProcessW
// does not take it from its environment block), so the test suite runs this test once per
// zone with TZ set (see cmake/tests.cmake); run without TZ it has nothing to check.
TEST(Clock, LocalOffsetFollowsTheZoneOfTheRun) {
    struct ZoneCase {
        const char* tz;
        std::int32_t winter, summer;  // at 2023-11-14 and at 2023-07-22
    };
    static const ZoneCase zones[] = {{"UTC", 0, 0},
                                     {"Asia/Kolkata", 19800, 19800},        // half-hour offset
                                     {"America/New_York", -18000, -14400},  // west, northern summer
                                     {"Europe/Berlin", 3600, 7200},
                                     {"Australia/Sydney", 39600, 36000},    // southern summer time
                                     {"America/St_Johns", -12600, -9000}};  // half-hour, west
    wchar_t tz[256];
    DWORD n = GetEnvironmentVariableW(L"TZ", tz, 256);
    if (n == 0) GTEST_SKIP() << "TZ is not set";
    const std::string zone = n < 256 ? narrow(std::wstring_view(tz, n)) : "";
    for (const ZoneCase& c : zones) {
        if (zone != c.tz) continue;
        EXPECT_EQ(platform::localOffsetSeconds(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000))),
                  std::chrono::seconds(c.winter));
        EXPECT_EQ(platform::localOffsetSeconds(std::chrono::sys_seconds(std::chrono::seconds(1'690'000'000))),
                  std::chrono::seconds(c.summer));
        return;
    }
    FAIL() << "TZ is not one of the zones this test knows: \"" << zone << "\"";
}

TEST(ProcessFacts, ExecutablePathAndCommandLineNameThisProgram) {
    auto path = platform::executablePath();
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(path.value(), selfPath());
    EXPECT_TRUE(exists(path.value()));
    const std::string line = platform::processCommandLine();
    const std::string base = path.value().substr(path.value().find_last_of('\\') + 1);
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    EXPECT_NE(lower(line).find(lower(base.substr(0, base.size() - 4))), std::string::npos) << line;
}

TEST(ServiceHost, TestProcessIsNotAServiceProcess) {
    auto service = platform::IsServiceProcess();
    ASSERT_TRUE(service.ok()) << service.error().message();
    EXPECT_FALSE(service.value());
}

class UnexpectedHandler : public ServiceHandler {
public:
    ExecuteResult Execute(const std::vector<std::string>&, ControlQueue&, StatusQueue&) override {
        // Under Wine this happens when an interrupted service start left its control pipe open.
        ADD_FAILURE() << "Execute ran outside the SCM";
        return {false, 0};
    }
};

TEST(ServiceHost, DispatcherFromAConsoleCannotConnect) {
    DispatcherTestLock serial;
    ASSERT_TRUE(serial.held());
    UnexpectedHandler handler;
    Err e = platform::RunDispatcher("velmora-w32-test", handler);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->osCode(), std::optional<std::uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(e->message(), systemText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
}

TEST(ScmClient, EntryLifecycle) {
    auto scm = platform::openSCManager(SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    const std::string name = "velmora-w32-test-" + std::to_string(GetCurrentProcessId());

    auto missing = platform::openService(scm.value(), name, SERVICE_ALL_ACCESS);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().osCode(), std::optional<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(missing.error().message(), systemText(ERROR_SERVICE_DOES_NOT_EXIST));

    platform::CreateServiceArgs args;
    args.name = name;
    args.desiredAccess = SERVICE_ALL_ACCESS;
    args.serviceType = SERVICE_WIN32_OWN_PROCESS;
    args.startType = SERVICE_DEMAND_START;
    args.errorControl = SERVICE_ERROR_IGNORE;
    args.binaryPath = "\"C:\\nowhere\\velmora svc.exe\" --exe x";
    {
        auto created = platform::createService(scm.value(), args);
        ASSERT_TRUE(created.ok()) << created.error().message();
        EXPECT_FALSE(platform::setDescription(created.value(), "a description").has_value());

        auto again = platform::createService(scm.value(), args);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().osCode(), std::optional<std::uint32_t>(ERROR_SERVICE_EXISTS));
        EXPECT_EQ(again.error().message(), systemText(ERROR_SERVICE_EXISTS));
    }
    auto opened = platform::openService(scm.value(), name, SERVICE_ALL_ACCESS);
    ASSERT_TRUE(opened.ok()) << opened.error().message();

    // The entry as the SCM stores it, read back through calls of our own.
    {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE h = m ? OpenServiceW(m, wide(name).c_str(), SERVICE_QUERY_CONFIG) : nullptr;
        ASSERT_NE(h, nullptr);
        alignas(8) unsigned char buffer[8192];
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
        ASSERT_TRUE(QueryServiceConfigW(h, config, sizeof(buffer), &needed));
        EXPECT_EQ(narrow(config->lpBinaryPathName), args.binaryPath);
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
        EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
        auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
        ASSERT_TRUE(QueryServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof(buffer), &needed));
        ASSERT_NE(description->lpDescription, nullptr);
        EXPECT_EQ(narrow(description->lpDescription), "a description");
        CloseServiceHandle(h);
        CloseServiceHandle(m);
    }

    auto state = platform::queryServiceState(opened.value());
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(toUnderlying(state.value()), static_cast<std::uint32_t>(SERVICE_STOPPED));

    Err stop = platform::sendStopControl(opened.value());
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->osCode(), std::optional<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(stop->message(), systemText(ERROR_SERVICE_NOT_ACTIVE));

    EXPECT_FALSE(platform::deleteService(opened.value()).has_value());
    opened.value().reset();

    auto gone = platform::openService(scm.value(), name, SERVICE_ALL_ACCESS);
    EXPECT_FALSE(gone.ok());
}

TEST(ScmClient, ChecksPassThroughTheSystemCodes) {
    auto scm = platform::openSCManager(SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    auto none = platform::openService(scm.value(), "velmora-w32-no-such-service", SERVICE_ALL_ACCESS);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), systemText(ERROR_SERVICE_DOES_NOT_EXIST));
}

}  // namespace
}  // namespace velmora::wintest
