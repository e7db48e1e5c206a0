// Fuzz target: the formatter and "%q" quoting with arbitrary texts never fail, "%q" gives
// printable text in double quotes that reads back into exactly the bytes it was given, and
// values are never interpreted as formats.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/format.hpp"

namespace {

using velmora::Err;
using velmora::Error;
using velmora::FmtArg;

// Aborts instead of returning, since the fuzzer records an abort as a finding with its input, and
// unlike assert it also works with NDEBUG. Callers rely on it not coming back on a false
// condition: checkQuoted dereferences its optionals right after.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Does no range check of its own; unquote rejects surrogates and values above 0x10FFFF before
// calling. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes strict UTF-8 into code points; nullopt for any invalid sequence.
std::optional<std::vector<std::uint32_t>> decodeStrict(std::string_view s) {
    std::vector<std::uint32_t> cps;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // The lead byte alone fixes the length. 0xC0 and 0xC1 could only start overlong forms,
        // 0xF5 and up would pass 0x10FFFF, and 0x80 to 0xBF are continuation bytes, so all of
        // these give 0.
        std::size_t len = b0 < 0x80                  ? 1
                          : b0 >= 0xC2 && b0 <= 0xDF ? 2
                          : b0 >= 0xE0 && b0 <= 0xEF ? 3
                          : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                     : 0;
        if (len == 0 || i + len > s.size()) return std::nullopt;
        // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
        // three, 0x07 for four.
        std::uint32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point allowed for each length, indexed by len. It catches overlong forms
        // that the lead byte does not reveal: E0 80 80 decodes to 0, below 0x800.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        cps.push_back(cp);
        i += len;
    }
    return cps;
}

// Reads exactly `digits` lowercase hex digits and moves i past them; uppercase is refused. After a
// failure i may stand midway, so the caller must give up. Needs i <= end, as the subtraction is
// unsigned.
std::optional<std::uint32_t> hexValue(std::string_view s, std::size_t& i, std::size_t digits,
                                      std::size_t end) {
    if (end - i < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const char c = s[i++];
        // At most eight digits are asked for, which fill the 32 bits exactly, so no digit is
        // shifted out.
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
    }
    return v;
}

// Reads a "%q" text back into its bytes; nullopt when it is not a well-formed quoted text.
std::optional<std::string> unquote(std::string_view q) {
    // The size test matters for a lone quote character, which would otherwise count as both the
    // opening and the closing one.
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    std::string out;
    const std::size_t end = q.size() - 1;
    std::size_t i = 1;
    while (i < end) {
        const char c = q[i++];
        if (c == '"') return std::nullopt;  // a bare quote inside
        // Bytes of a multi-byte character pass through here one by one, unchanged.
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash right before the closing quote has nothing to escape; without this test it
        // would consume that quote.
        if (i >= end) return std::nullopt;
        const char e = q[i++];
        std::optional<std::uint32_t> v;
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
                if (!(v = hexValue(q, i, 2, end))) return std::nullopt;
                out += static_cast<char>(*v);
                break;
            case 'u':
            case 'U':
                if (!(v = hexValue(q, i, e == 'u' ? 4 : 8, end))) return std::nullopt;
                if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
                appendUtf8(out, *v);
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

void checkQuoted(const std::string& text) {
    const std::string q = velmora::quoteText(text);
    const auto cps = decodeStrict(q);
    check(cps.has_value(), "%q output is not valid UTF-8");
    for (const std::uint32_t cp : *cps) {
        // Tested on code points rather than bytes, because 0x80 to 0x9F are legitimate as
        // continuation bytes, as in C3 80 for U+00C0.
        check(cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp <= 0x9F), "%q output holds a control character");
    }
    const auto back = unquote(q);
    check(back.has_value(), "%q output is not a well-formed quoted text");
    check(*back == text, "%q output does not read back into its text");
    check(velmora::formatText("%q", {text}) == q, "formatText %q differs from quoteText");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The raw input goes in whole first, so that quoting sees every byte, including NULs and
    // invalid UTF-8, before the provider splits the same data up.
    checkQuoted(std::string(reinterpret_cast<const char*>(data), size));

    FuzzedDataProvider provider(data, size);
    // May use up all the input; the provider then still answers, with empty strings and the lowest
    // value of each range.
    const std::string format = provider.ConsumeRandomLengthString(size);
    const std::string text = provider.ConsumeRandomLengthString(size);
    checkQuoted(text);

    // Values are copied as they are, whatever they hold.
    check(velmora::formatText("%s", {text}) == text, "%s changed its value");
    check(velmora::formatText("<%v>", {Error::make(text)}) == "<" + text + ">", "%v changed an error's text");
    check(velmora::formatText("%v", {Err{}}) == "<nil>", "an absent error is not <nil>");
    std::string doubled;
    // With every percent sign doubled the format holds no verb: "a%b" becomes "a%%b" and must come
    // out as "a%b".
    for (char c : format) doubled += c == '%' ? "%%" : std::string(1, c);
    check(velmora::formatText(doubled, {}) == format, "%% does not give one percent sign");

    // Any format with any values: no failure, and "%w" keeps its error as the cause.
    const Error err = Error::fromOs(provider.ConsumeIntegral<std::uint32_t>(), text);
    const Err none;
    const std::int64_t i = provider.ConsumeIntegral<std::int64_t>();
    const std::uint64_t u = provider.ConsumeIntegral<std::uint64_t>();
    // One value of each sort: text, error, absent error, signed and unsigned integer. The casts
    // are there because the 64-bit aliases name different types on different platforms.
    std::vector<FmtArg> pool = {FmtArg(text), FmtArg(err), FmtArg(none), FmtArg(static_cast<long long>(i)),
                                FmtArg(static_cast<unsigned long long>(u))};
    FmtArg a[4] = {pool[0], pool[1], pool[2], pool[3]};
    // Overwrites all the starting values; the same pool entry may land in several slots.
    for (auto& slot : a) slot = pool[provider.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
    // An initializer list has its length fixed at compile time, so each argument count needs its
    // own call. Verbs and arguments may disagree in number and type; the text is discarded, as
    // only a crash or sanitizer report counts here.
    switch (provider.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            (void)velmora::formatText(format, {});
            break;
        case 1:
            (void)velmora::formatText(format, {a[0]});
            break;
        case 2:
            (void)velmora::formatText(format, {a[0], a[1]});
            break;
        case 3:
            (void)velmora::formatText(format, {a[0], a[1], a[2]});
            break;
        default:
            (void)velmora::formatText(format, {a[0], a[1], a[2], a[3]});
            break;
    }
    const Error wrapped = velmora::errorText(format, {a[0], a[1], a[2], a[3]});
    // Checked in this direction only: "%%w" contains "%w" yet is an escaped percent sign, and a
    // real %w may meet an argument that is no error.
    if (format.find("%w") == std::string::npos) check(wrapped.cause() == nullptr, "a cause without %w");
    const Error context = velmora::errorText("ctx %w", {err});
    check(context.message() == "ctx " + text, "%w text");
    check(context.cause() != nullptr && context.cause()->message() == text &&
              context.cause()->osCode() == err.osCode(),
          "%w does not keep its cause");
    return 0;
}
