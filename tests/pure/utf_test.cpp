// UTF-8 <-> UTF-16 conversion at the Win32 boundary.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "platform/error.hpp"
#include "platform/format.hpp"
#include "platform/utf8.hpp"

namespace velmora {
namespace {

TEST(UtfTest, RoundTrips) {
    const std::string texts[] = {
        "",
        "plain ASCII",
        "C:\\Program Files\\Vélmora\\velmora.exe",
        "— em dash",
        "日本語",
        "😀 and 𝄞",
        "\xF4\x8F\xBF\xBF",  // U+10FFFF
        "\xEF\xBF\xBD",      // U+FFFD itself
        std::string("nul\0inside", 10),
    };
    for (const std::string& t : texts) EXPECT_EQ(toUtf8(toUtf16(t)), t) << t;
}

TEST(UtfTest, SurrogatePairs) {
    EXPECT_EQ(toUtf16("😀"), std::u16string({0xD83D, 0xDE00}));
    EXPECT_EQ(toUtf16("\xF0\x90\x80\x80"), std::u16string({0xD800, 0xDC00}));
    EXPECT_EQ(toUtf16("\xF4\x8F\xBF\xBF"), std::u16string({0xDBFF, 0xDFFF}));
    EXPECT_EQ(toUtf8(std::u16string({0xD834, 0xDD1E})), "𝄞");
    EXPECT_EQ(toUtf16("é€"), std::u16string({0x00E9, 0x20AC}));
}

TEST(UtfTest, InvalidUtf8BecomesReplacementPerByte) {
    const struct {
        const char* name;
        std::string in;
        std::u16string want;
    } cases[] = {
        {"stray byte",
         "a\xFF"
         "b",
         {u'a', 0xFFFD, u'b'}},
        {"lone continuation", "\x80", {0xFFFD}},
        {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"surrogate cut short", "\xED\xA0", {0xFFFD, 0xFFFD}},
        {"truncated",
         "\xE2\x82"
         "A",
         {0xFFFD, 0xFFFD, u'A'}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"truncated at end", "x\xF0\x9F", {u'x', 0xFFFD, 0xFFFD}},
    };
    for (const auto& c : cases) EXPECT_EQ(toUtf16(c.in), c.want) << c.name;
}

// A lone surrogate travels as the three-byte form of its unit, so that a name or path that
// Windows hands us goes back to Windows unchanged.
TEST(UtfTest, LoneSurrogatesKeepTheirThreeByteForm) {
    const struct {
        const char* name;
        std::u16string in;
        std::string want;
    } cases[] = {
        {"lone high",
         {u'a', 0xD800, u'b'},
         "a\xED\xA0\x80"
         "b"},
        {"lone low", {0xDC00}, "\xED\xB0\x80"},
        {"high at end", {u'x', 0xDBFF}, "x\xED\xAF\xBF"},
        {"reversed pair", {0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
        {"high high low", {0xD800, 0xD800, 0xDC00}, "\xED\xA0\x80\xF0\x90\x80\x80"},
        {"low after a pair", {0xD83D, 0xDE00, 0xDFFF}, "\xF0\x9F\x98\x80\xED\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toUtf8(c.in), c.want) << c.name;
        EXPECT_EQ(toUtf16(c.want), c.in) << c.name;
    }
}

// Property: every UTF-16 sequence comes back unchanged, whatever its surrogates, and so do
// two halves converted apart when the cut falls inside a pair.
TEST(UtfTest, EveryUtf16SequenceRoundTrips) {
    std::mt19937 rng(20261215);
    const char16_t pool[] = {u'a',   u' ',   u'\\',  u'"',   0x00E9, 0x2014, 0xFFFD, 0xFFFF,
                             0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00, 0,      0x7F};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1), length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::u16string text;
        for (std::size_t n = length(rng); n > 0; --n) text += pool[pick(rng)];
        // Lone surrogates at start, middle and end in turn.
        const char16_t lone =
            (round & 1) ? char16_t(0xD800 + round % 0x400) : char16_t(0xDC00 + round % 0x400);
        switch (round % 3) {
            case 0:
                text.insert(text.begin(), lone);
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2), lone);
                break;
            default:
                text.push_back(lone);
                break;
        }
        ASSERT_EQ(toUtf16(toUtf8(text)), text) << "round " << round;
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            const std::u16string_view v(text);
            ASSERT_EQ(toUtf16(toUtf8(v.substr(0, cut)) + toUtf8(v.substr(cut))), text)
                << "round " << round << " cut " << cut;
        }
    }
    // A pair cut in two: each half alone is a lone surrogate, and together they are the pair again.
    const std::u16string pair{0xD83D, 0xDE00};
    EXPECT_EQ(toUtf8(pair.substr(0, 1)), "\xED\xA0\xBD");
    EXPECT_EQ(toUtf8(pair.substr(1)), "\xED\xB8\x80");
    EXPECT_EQ(toUtf16(toUtf8(pair.substr(0, 1)) + toUtf8(pair.substr(1))), pair);
    EXPECT_EQ(toUtf8(pair), "\xF0\x9F\x98\x80");
}

// %q still reads the decoder strictly: the bytes of a lone surrogate are shown as bytes.
TEST(UtfTest, QuotingShowsALoneSurrogateAsItsBytes) {
    EXPECT_EQ(quoteText(toUtf8(std::u16string{u's', 0xD800, u'x'})), "\"s\\xed\\xa0\\x80x\"");
}

}  // namespace
}  // namespace velmora
