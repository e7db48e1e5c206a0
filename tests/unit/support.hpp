// Helpers shared by the unit tests over the fake backend.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands_windows.hpp"
#include "platform/fake/fake.hpp"

namespace velmora::testing {

inline constexpr const char* logDir = "C:\\logs";
inline constexpr const char* exePath = "C:\\srv\\velmora.exe";
inline constexpr std::chrono::nanoseconds second(1'000'000'000);

// The lines of velmora-svc.log that the service's life tables expect, as the service writes them.
inline const std::string dash = "\xE2\x80\x94";
inline std::string started(std::int64_t pid) { return "started velmora (pid " + std::to_string(pid) + ")"; }
inline std::string crash(const std::string& err, int n) {
    return "ERROR: velmora exited unexpectedly (" + err + ") " + dash + " crash " + std::to_string(n) + "/5";
}
inline const std::string restarting = "restarting velmora";
inline const std::string giveUp = "ERROR: giving up after 5 rapid crashes; manual restart required";
inline const std::string restartRequested = "velmora requested restart; restarting";

// The warning of a failed step of the kill-on-close job, by the fake operation that fails.
// `pid` is the child's, `cause` the failure's text.
inline std::string jobWarning(const std::string& failing, std::int64_t pid, const std::string& cause) {
    const std::string tail = " failed (" + cause + "); grandchildren may be orphaned on stop";
    if (failing == "createJob") return "WARN: CreateJobObject" + tail;
    if (failing == "setKillOnClose") return "WARN: SetInformationJobObject" + tail;
    if (failing == "openProcess") return "WARN: OpenProcess(pid=" + std::to_string(pid) + ")" + tail;
    if (failing == "assign") return "WARN: AssignProcessToJobObject" + tail;
    ADD_FAILURE() << "no job warning for " << failing;
    return {};
}

// The error of a console command on "velsvc" whose fake operation `failing` failed with the
// text `cause`.
inline std::string commandMessage(const std::string& failing, const std::string& cause) {
    if (failing == "openSCManager") return "connect to SCM: " + cause;
    if (failing == "openService") return "open service \"velsvc\": " + cause;
    if (failing == "executablePath") return "locate executable: " + cause;
    if (failing == "createService" || failing == "setDescription")
        return "create service \"velsvc\": " + cause;
    if (failing == "deleteService") return cause;
    if (failing == "startService") return "start service: " + cause;
    if (failing == "sendStop") return "send stop control: " + cause;
    if (failing == "queryState") return "query service: " + cause;
    ADD_FAILURE() << "no command message for " << failing;
    return {};
}

// A console command on the service "velsvc", the way the command tables name it.
inline Err runCommand(const std::string& command) {
    if (command == "install") return install("velsvc", "C:\\v.exe", "C:\\logs", "Velmora", "desc");
    if (command == "remove") return remove("velsvc");
    if (command == "start") return start("velsvc");
    return stop("velsvc");
}

// The messages of velmora-svc.log, without timestamp and program prefix.
inline std::vector<std::string> logMessages(const std::string& dir = logDir) {
    std::vector<std::string> out;
    const std::string text = fake::fileContent(dir + std::string("\\velmora-svc.log"));
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        const std::string marker = " velmora-svc: ";
        const auto m = line.find(marker);
        out.push_back(m == std::string::npos ? line : line.substr(m + marker.size()));
        pos = end + 1;
    }
    return out;
}

// A regular expression that matches exactly `text` (for death tests).
inline std::string exactly(const std::string& text) {
    std::string re = "^";
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '\n' || c == '\t' || c == '_' || c == '<' || c == '>' ||
                           static_cast<unsigned char>(c) >= 0x80;
        if (!plain) re += '\\';
        re += c;
    }
    return re + "$";
}

// Index of the first event equal to `event`, or -1.
inline int indexOf(const std::vector<std::string>& events, const std::string& event) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i] == event) return static_cast<int>(i);
    return -1;
}

// The events `wanted` all happened, each once at least, in this order (by their first
// occurrence); the failure names the one missing or out of place.
inline ::testing::AssertionResult inOrder(const std::vector<std::string>& events,
                                          const std::vector<std::string>& wanted) {
    int previous = -1;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const int at = indexOf(events, wanted[i]);
        if (at < 0) return ::testing::AssertionFailure() << "no event \"" << wanted[i] << "\"";
        if (at <= previous)
            return ::testing::AssertionFailure()
                   << "\"" << wanted[i] << "\" (event " << at << ") is not after \"" << wanted[i - 1]
                   << "\" (event " << previous << ")";
        previous = at;
    }
    return ::testing::AssertionSuccess();
}

// The bound of every wait in these tests that one thread makes for another: far above what
// the wait takes when nothing is wrong (milliseconds), and below the fake backend's own limit
// on a child's wait (10 s), so that a test that waits in vain names its own wait first.
inline constexpr std::chrono::seconds waitBound(5);

// Waits for `ready` within `limit`; false, and the test failed naming `what`, when it did not
// come in time.
template <class T>
bool readyWithin(const std::future<T>& ready, const std::string& what,
                 std::chrono::seconds limit = waitBound) {
    if (ready.wait_for(limit) == std::future_status::ready) return true;
    ADD_FAILURE() << "waited " << limit.count() << " s in vain for " << what;
    return false;
}

// A call on a thread of its own that the test waits for with a real deadline, for waits that
// the fake clock cannot bound (one thread handing something to another). A call that has not
// returned by then is left behind on its detached thread and the test fails, naming what it
// waited for: whatever `fn` uses must therefore be kept alive by `fn` itself (shared ownership).
template <class T>
class BoundedCall {
public:
    template <class Fn>
    explicit BoundedCall(Fn fn) {
        std::packaged_task<T()> task(std::move(fn));
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;
    ~BoundedCall() {
        if (thread_.joinable()) thread_.detach();  // never waited for: a test that already failed
    }

    // True when the call returned within `limit` (its thread is then joined).
    bool returnsWithin(const std::string& what, std::chrono::seconds limit = waitBound) {
        if (result_.wait_for(limit) == std::future_status::ready) {
            thread_.join();
            return true;
        }
        ADD_FAILURE() << "waited " << limit.count() << " s in vain for " << what;
        thread_.detach();
        return false;
    }
    T get() { return result_.get(); }

private:
    std::future<T> result_;
    std::thread thread_;
};
template <class Fn>
BoundedCall(Fn) -> BoundedCall<std::invoke_result_t<Fn>>;

// A table row's test is named by its label.
template <class Row>
std::string labelOf(const ::testing::TestParamInfo<Row>& info) {
    return info.param.label;
}

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

}  // namespace velmora::testing
