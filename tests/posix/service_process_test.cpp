// The whole service process natively: the real executable as a service of the native host,
// the test server as velmora, real processes, files and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include "posix/posix_support.hpp"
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
        if (stdoutReader >= 0) close(stdoutReader);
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
        service = testing::spawnWith(
            {VELMORA_SVC, "--exe", root + "/srv/velmora", "--log-dir", logDir},
            {"VELMORA_SVC_POSIX_SERVICE=1", "VELMORA_SVC_POSIX_STATUS=" + root + "/status.txt"}, nullptr,
            nullptr);
        ASSERT_GT(service, 0);
    }
    // The service's exit status, or -1 when it has not ended within `ms` (it is then killed).
    int waitService(int ms = 30000) {
        const int ws = posixtest::waitChildWithin(service, ms);
        service = -1;
        if (ws == -1) {
            ADD_FAILURE() << "the service did not end within " << ms << " ms";
            return -1;
        }
        return testing::statusOf(ws);
    }
    // Makes stdout.log a FIFO read by the test, so that the test can block until the child
    // has written; gives the read end, owned by the fixture.
    int readStdoutLog(const std::string& logDir) {
        const std::string fifo = logDir + "/stdout.log";
        if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
        stdoutReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return stdoutReader;
    }
    // The first line the child writes to stdout.log, waiting at most `ms` for it.
    std::string firstOutputLine(int ms = 10000) {
        std::string text;
        char buf[256];
        while (text.find('\n') == std::string::npos && posixtest::readableWithin(stdoutReader, ms)) {
            const ssize_t n = read(stdoutReader, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    std::string root;
    pid_t service = -1;
    int stdoutReader = -1;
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
    if (!threadSanitizer) {
        EXPECT_EQ(voluntarySwitches(service), before);
    }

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

// kill -9 of the service process takes its child along, so a service started again never
// runs a second child beside an orphan. (The child's own descendants are not taken.)
TEST_F(ServiceProcess, ChildEndsWithAKilledService) {
    writeFile(root + "/srv/plan.txt", "out=ready hang=1\n");
    ASSERT_GE(readStdoutLog(root + "/logs"), 0);
    startService(root + "/logs");
    ASSERT_EQ(firstOutputLine(), "ready\n");
    const auto runs = lines(readFile(root + "/srv/runs.txt"));
    ASSERT_EQ(runs.size(), 1u);
    const pid_t child = std::stoi(runs[0].substr(runs[0].find(' ') + 1));
    const int pidfd = posixtest::openPidfd(child);
    ASSERT_GE(pidfd, 0);

    ASSERT_EQ(kill(service, SIGKILL), 0);
    EXPECT_EQ(waitService(), 128 + SIGKILL);
    const bool ended = posixtest::readableWithin(pidfd, 10000);
    if (!ended) kill(child, SIGKILL);  // still running, so the pid is still the child's
    close(pidfd);
    EXPECT_TRUE(ended) << "the child " << child << " outlived the killed service";
}

// A FIFO in place of one of the log files never holds the service. In place of
// velmora-svc.log (without a reader, or with a reader that reads nothing and a full pipe) it
// loses the lines, and the service still stops at once on SIGTERM; in place of stdout.log or
// stderr.log it fails the run as a missing directory does, and the service stops by itself.
struct FifoCase {
    std::string label;
    std::string file;      // the log file that is a FIFO
    bool fullPipe;         // a reader is there, reads nothing, and the pipe is full
    std::string runError;  // the line velmora-svc.log gets when the run cannot begin
};

void PrintTo(const FifoCase& c, std::ostream* os) { *os << c.label; }

class ServiceWithFifo : public ServiceProcess, public ::testing::WithParamInterface<FifoCase> {};

TEST_P(ServiceWithFifo, NeverHoldsTheService) {
    const FifoCase& c = GetParam();
    const std::string logs = root + "/logs";
    const std::string fifo = logs + "/" + c.file;
    int reader = -1, writer = -1;  // of a full pipe
    if (c.file == "velmora-svc.log") {
        ASSERT_GE(readStdoutLog(logs), 0);
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    if (c.fullPipe) {
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_TRUE(reader >= 0 && writer >= 0);
        const std::string block(4096, 'x');
        while (write(writer, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    }
    writeFile(root + "/srv/plan.txt", "out=ready hang=1\n");
    startService(logs);

    if (c.runError.empty()) {
        // The child runs: the service got past its "started" line, and takes SIGTERM.
        EXPECT_EQ(firstOutputLine(), "ready\n");
        ASSERT_EQ(kill(service, SIGTERM), 0);
        EXPECT_EQ(waitService(10000), 0);
        EXPECT_EQ(lines(readFile(root + "/status.txt")).back(), "state=1 accepts=0 win32=0");
    } else {
        EXPECT_EQ(waitService(10000), 0);
        EXPECT_EQ(lines(readFile(root + "/status.txt")).back(), "state=1 accepts=0 win32=1");
        std::string want = c.runError;
        want.replace(want.find("<logs>"), 6, logs);
        EXPECT_EQ(messages(logs), std::vector<std::string>{want});
        EXPECT_FALSE(fs::exists(root + "/srv/runs.txt"));
    }
    if (reader >= 0) close(reader);
    if (writer >= 0) close(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Native, ServiceWithFifo,
    ::testing::Values(FifoCase{"svcLogWithoutReader", "velmora-svc.log", false, ""},
                      FifoCase{"svcLogFull", "velmora-svc.log", true, ""},
                      FifoCase{"stdoutWithoutReader", "stdout.log", false,
                               "ERROR: open stdout.log: open <logs>/stdout.log: No such device or address"},
                      FifoCase{"stderrWithoutReader", "stderr.log", false,
                               "ERROR: open stderr.log: open <logs>/stderr.log: No such device or address"}));

}  // namespace
}  // namespace velmora
