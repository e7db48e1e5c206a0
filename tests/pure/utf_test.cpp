// UTF-8 <-> UTF-16 conversion at the Win32 boundary.
#include <gtest/gtest.h>

#include <string>

#include "text.hpp"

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
        {"stray byte", "a\xFF" "b", {u'a', 0xFFFD, u'b'}},
        {"lone continuation", "\x80", {0xFFFD}},
        {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"truncated", "\xE2\x82" "A", {0xFFFD, 0xFFFD, u'A'}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"truncated at end", "x\xF0\x9F", {u'x', 0xFFFD, 0xFFFD}},
    };
    for (const auto& c : cases) EXPECT_EQ(toUtf16(c.in), c.want) << c.name;
}

TEST(UtfTest, UnpairedSurrogatesBecomeReplacement) {
    const struct {
        const char* name;
        std::u16string in;
        std::string want;
    } cases[] = {
        {"lone high", {u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b"},
        {"lone low", {0xDC00}, "\xEF\xBF\xBD"},
        {"high at end", {u'x', 0xDBFF}, "x\xEF\xBF\xBD"},
        {"reversed pair", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high high low", {0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(toUtf8(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velmora
