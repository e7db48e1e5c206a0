// Helpers shared by the unit tests over the fake backend.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake.hpp"

namespace velmora::testing {

inline constexpr const char* logDir = "C:\\logs";
inline constexpr const char* exePath = "C:\\srv\\velmora.exe";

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

class FakeTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

}  // namespace velmora::testing
