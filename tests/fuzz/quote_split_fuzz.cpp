// Fuzz target: texts quoted into one command line split back into the same texts, a split
// line survives quoting and splitting again, and both rules match their written form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cmdline.hpp"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The splitting rule as written for users, step by step, to compare the product's loop with.
std::vector<std::string> splitAsWritten(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && isBlank(s[i])) ++i;
        if (i == s.size()) return out;
        std::string arg;
        bool quoting = false;
        std::size_t backslashes = 0;
        while (i < s.size() && (quoting || !isBlank(s[i]))) {
            const char c = s[i++];
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoting && i < s.size() && s[i] == '"') {
                    arg += '"';
                    ++i;
                    quoting = false;
                } else {
                    quoting = !quoting;
                }
                backslashes = 0;
            } else {
                arg.append(backslashes, '\\');
                arg += c;
                backslashes = 0;
            }
        }
        arg.append(backslashes, '\\');
        out.push_back(std::move(arg));
    }
}

// The quoting rule as written for users.
std::string quoteAsWritten(std::string_view t) {
    if (t.empty()) return "\"\"";
    if (t.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(t);
    const bool enclose = t.find_first_of(" \t") != std::string_view::npos;
    std::string out = enclose ? "\"" : "";
    std::size_t run = 0;
    for (char c : t) {
        if (c == '"') out += std::string(run, '\\') + "\\";
        run = c == '\\' ? run + 1 : 0;
        out += c;
    }
    if (enclose) out += std::string(run, '\\') + "\"";
    return out;
}

std::string joinQuoted(const std::vector<std::string>& texts) {
    std::string line;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) line += ' ';
        line += velmora::quoteArg(texts[i]);
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    // The bytes as a command line.
    const std::vector<std::string> split = velmora::splitCommandLine(raw);
    check(split == splitAsWritten(raw), "splitCommandLine differs from the written rule");
    check(velmora::splitCommandLine(joinQuoted(split)) == split,
          "a split list does not survive quote and split");

    // The bytes as a list of texts.
    FuzzedDataProvider provider(data, size);
    std::vector<std::string> texts;
    while (provider.remaining_bytes() > 0 && texts.size() < 64) {
        texts.push_back(provider.ConsumeRandomLengthString(size));
    }
    for (const std::string& t : texts) {
        const std::string quoted = velmora::quoteArg(t);
        check(quoted == quoteAsWritten(t), "quoteArg differs from the written rule");
        check(velmora::splitCommandLine(quoted) == std::vector<std::string>{t},
              "one quoted text does not split back");
    }
    check(velmora::splitCommandLine(joinQuoted(texts)) == texts, "quoted texts do not split back");
    return 0;
}
