// Text that is not valid UTF-16 crosses the program unchanged: velmora-svc.exe started with
// lone surrogates in its command line installs and removes exactly the service named.
#include "platform/format.hpp"
#include "win32/win32_support.hpp"

namespace velmora::wintest {
namespace {

struct ProgramRun {
    DWORD exitCode = 0;
    std::string stderrText;
};

// Starts `program` (a copy of velmora-svc.exe) with `arguments` appended to its quoted path,
// exactly as given in UTF-16, and gives its exit code and standard error.
ProgramRun runProgram(const std::string& program, const std::wstring& arguments) {
    TempDir dir;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    platform::win32::ScopedHandle err(CreateFileW(wide(dir.file("stderr.txt")).c_str(), GENERIC_WRITE,
                                                  FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                  nullptr));
    EXPECT_TRUE(err);
    PROCESS_INFORMATION pi{};
    ProgramRun run;
    run.exitCode = 0xFFFFFFFF;
    if (!startProgram(program, arguments, nullptr, err.get(), pi)) {
        ADD_FAILURE() << "cannot start " << program << ": " << GetLastError();
        return run;
    }
    // Ended on every way out, before the scratch folder goes.
    ProcessGuard process(pi.hProcess);
    platform::win32::ScopedHandle thread(pi.hThread);
    if (!signalledWithin(process.get(), 60000)) {
        ADD_FAILURE() << "waited 60 s in vain for the end of velmora-svc.exe " << narrow(arguments);
        process.end();
    }
    GetExitCodeProcess(process.get(), &run.exitCode);
    err.reset();
    run.stderrText = readFile(dir.file("stderr.txt"));
    return run;
}

struct ScmHandle {
    SC_HANDLE h = nullptr;
    ~ScmHandle() {
        if (h) CloseServiceHandle(h);
    }
};

TEST(TextEdge, LoneSurrogatesReachTheServiceEntryUnchanged) {
    const std::wstring name =
        std::wstring(L"sur") + wchar_t(0xD800) + L"x" + std::to_wstring(GetCurrentProcessId());
    const std::wstring otherName =
        std::wstring(L"sur") + wchar_t(0xDBFF) + L"x" + std::to_wstring(GetCurrentProcessId());
    const std::wstring exe = std::wstring(L"C:\\vel\\a") + wchar_t(0xD800) + L"b.exe";
    const std::wstring logDir = std::wstring(L"C:\\vel\\l") + wchar_t(0xDC00);
    const std::wstring display = L"Velmora text edge " + std::to_wstring(GetCurrentProcessId());

    // The program that installs runs from a folder with a space in its name, so that the entry
    // it writes quotes its path wherever the build is.
    TempDir dir;
    const std::string folder = dir.file("text edge");
    ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr)) << GetLastError();
    const std::string program = platform::joinPath(folder, "velmora-svc.exe");
    const std::string built = platform::joinPath(platform::dirOf(selfPath()), "velmora-svc.exe");
    ASSERT_TRUE(CopyFileW(wide(built).c_str(), wide(program).c_str(), FALSE)) << GetLastError();

    ScmHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
    ASSERT_TRUE(scm.h) << GetLastError();
    // Whatever happens below, the entry does not outlive the test.
    struct Cleanup {
        SC_HANDLE scm;
        std::wstring name;
        ~Cleanup() {
            if (SC_HANDLE s = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS)) {
                DeleteService(s);
                CloseServiceHandle(s);
            }
        }
    } cleanup{scm.h, name};

    ProgramRun install = runProgram(program, L"install --name " + name + L" --exe " + exe + L" --log-dir " +
                                                 logDir + L" --display \"" + display + L"\"");
    ASSERT_EQ(install.exitCode, 0u) << install.stderrText;
    EXPECT_EQ(install.stderrText, "");

    {
        ScmHandle service{OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_CONFIG)};
        ASSERT_TRUE(service.h) << "the entry is not under the name given: " << GetLastError();
        DWORD needed = 0;
        QueryServiceConfigW(service.h, nullptr, 0, &needed);
        std::vector<unsigned char> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        ASSERT_TRUE(QueryServiceConfigW(service.h, config, needed, &needed)) << GetLastError();
        const std::wstring want = L"\"" + wide(program) + L"\" --exe " + exe + L" --log-dir " + logDir;
        EXPECT_TRUE(config->lpBinaryPathName == want) << narrow(config->lpBinaryPathName) << "\nwanted\n"
                                                      << narrow(want);
        EXPECT_TRUE(config->lpDisplayName && config->lpDisplayName == display);
    }

    // A name that differs only in its surrogate names no service.
    ProgramRun removeOther = runProgram(program, L"remove --name " + otherName);
    EXPECT_EQ(removeOther.exitCode, 1u);
    EXPECT_EQ(removeOther.stderrText, "velmora-svc: open service \"sur\\xed\\xaf\\xbfx" +
                                          std::to_string(GetCurrentProcessId()) +
                                          "\": " + systemText(ERROR_SERVICE_DOES_NOT_EXIST) + "\n");
    EXPECT_EQ(quoteText(narrow(otherName)).substr(0, 17), "\"sur\\xed\\xaf\\xbfx");
    {
        ScmHandle service{OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS)};
        EXPECT_TRUE(service.h) << "the entry was removed by another name";
    }

    ProgramRun remove = runProgram(program, L"remove --name " + name);
    EXPECT_EQ(remove.exitCode, 0u) << remove.stderrText;
    ScmHandle gone{OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS)};
    EXPECT_FALSE(gone.h);
}

}  // namespace
}  // namespace velmora::wintest
