// The printf-like formatter and the "%q" quoting of texts.
#include "platform/format.hpp"

#include <cstddef>
#include <string>
#include <variant>

#include "platform/utf8.hpp"

namespace velmora {

namespace {

// Expands printf-like formats into text and builds errors from them. One left-to-right pass copies
// literal text, takes one argument per verb and writes mistakes such as a missing or unsuitable
// argument into the output instead of failing. The quoting verb goes through quoteText, which
// decodes UTF-8 and escapes what is not printable. errorText runs the same pass but also learns
// which argument the first "%w" took, to attach it as the cause.
std::string hexLower(std::uint64_t v, std::size_t minDigits) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The body runs before the test so that zero still gives one digit.
    do {
        out.insert(out.begin(), digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    // Pads but never cuts: 7 with two digits gives "07", while 0x1F600 with four stays "1f600".
    if (out.size() < minDigits) out.insert(0, minDigits - out.size(), '0');
    return out;
}

}  // namespace

// ---- "%q"

namespace {

// Both ends are included.
struct Range {
    char32_t first, last;
};

// Code points that would hide or disguise text in a quoted value: controls, format characters,
// separators other than the ASCII space, private use and noncharacters.
constexpr Range nonPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t cp) {
    // The mask drops the lowest bit and the plane, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
    for (const Range& r : nonPrintable) {
        // Stopping early relies on the table being sorted and free of overlaps. U+00A1 lies past
        // the range ending at U+00A0 and before U+00AD, so it is printable without a look at the
        // rest.
        if (cp < r.first) return true;
        if (cp <= r.last) return false;
    }
    return true;
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Step d = decodeUtf8(text, i);
        // A length of 0 marks an invalid sequence. Just one byte is escaped and skipped, so a
        // valid character right after it is still decoded; a lone 0xFF becomes \xff.
        if (d.len == 0) {
            out += "\\x";
            out += hexLower(static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        const char32_t cp = d.cp;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    out += "\\x";
                    out += hexLower(cp, 2);
                } else if (isPrintable(cp)) {
                    // Copies the original bytes, so nothing has to be encoded again.
                    out.append(text.substr(i, d.len));
                } else if (cp <= 0xFFFF) {
                    out += "\\u";
                    out += hexLower(cp, 4);
                } else {
                    out += "\\U";
                    out += hexLower(cp, 8);
                }
        }
        i += d.len;
    }
    out += '"';
    return out;
}

// ---- the formatter

namespace {

std::string valueText(const FmtArg::Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return "<nil>";
    if (auto p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<std::uint64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<std::string_view>(&v)) return std::string(*p);
    // Whatever is left must be an error pointer; a new alternative in Value needs its own branch
    // above, or std::get throws here.
    return std::get<const Error*>(v)->message();
}

bool isInteger(const FmtArg::Value& v) {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v);
}

bool isText(const FmtArg::Value& v) {
    return std::holds_alternative<std::string_view>(v) || std::holds_alternative<const Error*>(v);
}

// The length of the UTF-8 sequence that starts at `i`, so that an unknown verb is echoed whole.
std::size_t verbLength(std::string_view s, std::size_t i) {
    const Utf8Step d = decodeUtf8(s, i);
    return d.len == 0 ? 1 : d.len;
}

// Formats and tells which argument the first "%w" took (or nullptr).
std::string formatWith(std::string_view format, std::initializer_list<FmtArg> args, const FmtArg** wrapped) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    const FmtArg* next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        const std::size_t pct = format.find('%', i);
        if (pct == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, pct - i));
        if (pct + 1 == format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // Measured in whole characters, so echoing an unknown verb does not split a UTF-8
        // sequence.
        const std::size_t vlen = verbLength(format, pct + 1);
        const std::string_view verb = format.substr(pct + 1, vlen);
        i = pct + 1 + vlen;
        // Tested before any argument is taken, so "%%" uses none up.
        if (verb == "%") {
            out += '%';
            continue;
        }
        // A verb of several bytes becomes '\0', which matches no case and ends in bad().
        const char c = verb.size() == 1 ? verb[0] : '\0';
        // "%d" with no argument left gives "%!d(MISSING)", and the pass goes on.
        if (next == args.end()) {
            out += "%!";
            out.append(verb);
            out += "(MISSING)";
            continue;
        }
        // The argument is used up even when the verb rejects it, which keeps later verbs paired
        // with their own arguments.
        const FmtArg& arg = *next++;
        const FmtArg::Value& v = arg.value();
        // Shows the verb and the value it could not take: "%d" with the text abc gives "%!d(abc)".
        auto bad = [&] {
            out += "%!";
            out.append(verb);
            out += '(';
            out += valueText(v);
            out += ')';
        };
        switch (c) {
            case 'v':
            case 's':
                out += valueText(v);
                break;
            case 'w':
                out += valueText(v);
                // Later "%w" verbs still print but do not replace the first. The pointer leads
                // into the caller's argument list, so it is valid only while that list lives.
                if (wrapped && !*wrapped) *wrapped = &arg;
                break;
            case 'd':
                if (isInteger(v)) {
                    out += valueText(v);
                } else {
                    bad();
                }
                break;
            case 'q':
                if (isText(v)) {
                    out += quoteText(valueText(v));
                } else {
                    bad();
                }
                break;
            default:
                bad();
        }
    }
    // Unused arguments are shown too: the format "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
    if (next != args.end()) {
        out += "%!(EXTRA ";
        for (const FmtArg* a = next; a != args.end(); ++a) {
            if (a != next) out += ", ";
            out += valueText(a->value());
        }
        out += ')';
    }
    return out;
}

}  // namespace

std::string formatText(std::string_view format, std::initializer_list<FmtArg> args) {
    return formatWith(format, args, nullptr);
}

Error errorText(std::string_view format, std::initializer_list<FmtArg> args) {
    const FmtArg* wrapped = nullptr;
    Error e = Error::make(formatWith(format, args, &wrapped));
    if (wrapped) {
        // Only an error value can be a cause. If the first "%w" took text, a number or an absent
        // error, the result has none, even when a later "%w" took an error.
        if (auto cause = std::get_if<const Error*>(&wrapped->value())) return e.withCause(**cause);
    }
    return e;
}

}  // namespace velmora
