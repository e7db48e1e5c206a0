// The whole service process natively: the real executable as a service of the native host,
// the test server as velmora, real processes, files and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "posix/subprocess.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif
#else
constexpr bool threadSanitizer = false;
#endif
using testing::eventually;
using testing::readFile;
using testing::writeFile;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Messages of velmora-svc.log without their timestamps.
std::vector<std::string> messages(const std::string& logDir) {
    std::vector<std::string> out;
    for (const auto& l : lines(readFile(logDir + "/velmora-svc.log"))) {
        const auto m = l.find(" velmora-svc: ");
        out.push_back(m == std::string::npos ? l : l.substr(m + 14));
    }
    return out;
}

int count(const std::vector<std::string>& v, const std::string& prefix) {
    int n = 0;
    for (const auto& s : v)
        if (s.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Alive and not a zombie.
bool running(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long voluntarySwitches(pid_t pid) {
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        for (const auto& l : lines(readFile(task.path().string() + "/status"))) {
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(l.substr(24));
        }
    }
    return total;
}

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing::tempDir("svc");
        ASSERT_FALSE(root.empty());
        fs::create_directories(root + "/srv");
        fs::create_directories(root + "/logs");
        fs::copy_file(VELMORA_TEST_SERVER, root + "/srv/velmora");
        fs::permissions(root + "/srv/velmora", fs::perms::owner_all);
    }
    void TearDown() override {
        if (service > 0) {
            kill(service, SIGKILL);
            waitpid(service, nullptr, 0);
        }
        for (const auto& l : lines(readFile(root + "/srv/grandchildren.txt"))) {
            if (!l.empty()) kill(std::stoi(l), SIGKILL);
        }
        fs::remove_all(root);
    }
    void startService(const std::string& logDir) {
        service = testing::spawnWith({VELMORA_SVC, "--exe", root + "/srv/velmora", "--log-dir", logDir},
                                     {"VELMORA_SVC_POSIX_SERVICE=1", "VELMORA_SVC_POSIX_STATUS=" + root + "/status.txt"},
                                     nullptr, nullptr);
        ASSERT_GT(service, 0);
    }
    int waitService() {
        int ws = 0;
        waitpid(service, &ws, 0);
        service = -1;
        return testing::statusOf(ws);
    }

    std::string root;
    pid_t service = -1;
};

TEST_F(ServiceProcess, RestartIdleStopAndNothingLeft) {
    writeFile(root + "/srv/plan.txt",
              "out=first\\sline err=oops grandchild=1 exit=3\nout=second grandchild=1 hang=1\n");
    startService(root + "/logs");
    ASSERT_TRUE(eventually([&] { return lines(readFile(root + "/srv/grandchildren.txt")).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return count(messages(root + "/logs"), "started velmora") == 2; }));
    const auto grandchildren = lines(readFile(root + "/srv/grandchildren.txt"));
    // The first run's grandchild ends with that run's job.
    const pid_t first = std::stoi(grandchildren[0]);
    EXPECT_TRUE(eventually([&] { return !running(first); }));
    const pid_t grandchild = std::stoi(grandchildren[1]);
    ASSERT_TRUE(running(grandchild));

    // Waiting costs nothing: no thread of the service wakes while the child runs. (TSan's
    // runtime keeps a background thread of its own that wakes every 100 ms.)
    const long before = voluntarySwitches(service);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    if (!threadSanitizer) EXPECT_EQ(voluntarySwitches(service), before);

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(waitService(), 0);
    const auto msgs = messages(root + "/logs");
    ASSERT_EQ(msgs.size(), 4u) << readFile(root + "/logs/velmora-svc.log");
    EXPECT_EQ(msgs[0].rfind("started velmora (pid ", 0), 0u);
    EXPECT_EQ(msgs[1], "velmora requested restart; restarting");
    EXPECT_EQ(msgs[2].rfind("started velmora (pid ", 0), 0u);
    EXPECT_EQ(msgs[3], "stopping velmora (pid " + msgs[2].substr(21));
    EXPECT_EQ(readFile(root + "/logs/stdout.log"), "first line\nsecond\n");
    EXPECT_EQ(readFile(root + "/logs/stderr.log"), "oops\n");
    EXPECT_TRUE(eventually([&] { return !running(grandchild); }));
    EXPECT_EQ(lines(readFile(root + "/status.txt")),
              (std::vector<std::string>{"state=2 accepts=0 win32=0", "state=4 accepts=5 win32=0",
                                        "state=3 accepts=0 win32=0", "state=1 accepts=0 win32=0",
                                        "state=1 accepts=0 win32=0"}));
}

TEST_F(ServiceProcess, FiveRapidCrashesGiveUpWithExitCodeOne) {
    writeFile(root + "/srv/plan.txt", "err=crashing exit=1\n");
    startService(root + "/logs");
    EXPECT_EQ(waitService(), 0);  // the process ends with status 0 after giving up
    const auto msgs = messages(root + "/logs");
    EXPECT_EQ(count(msgs, "started velmora"), 5);
    EXPECT_EQ(count(msgs, "ERROR: velmora exited unexpectedly (exit status 1) \xE2\x80\x94 crash "), 5);
    EXPECT_EQ(count(msgs, "restarting velmora"), 4);
    EXPECT_EQ(msgs.back(), "ERROR: giving up after 5 rapid crashes; manual restart required");
    EXPECT_EQ(lines(readFile(root + "/srv/runs.txt")).size(), 5u);
    EXPECT_EQ(lines(readFile(root + "/status.txt")).back(), "state=1 accepts=0 win32=1");
}

TEST_F(ServiceProcess, MissingLogDirectoryStopsWithoutCreatingAnything) {
    startService(root + "/missing");
    EXPECT_EQ(waitService(), 0);
    EXPECT_FALSE(fs::exists(root + "/missing"));
    EXPECT_FALSE(fs::exists(root + "/srv/runs.txt"));
    EXPECT_EQ(lines(readFile(root + "/status.txt")).back(), "state=1 accepts=0 win32=1");
}

}  // namespace
}  // namespace velmora
