// Error values, the formatter's placeholders and the "%q" quoting.
#include "platform/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace velmora {
namespace {

// Pins down the exact text and fields that error values, the formatter and the quoter produce.
// Most tests walk a table and print the row's name or code on a mismatch, so one bad row does not
// hide the rest. The error tests come first because later ones build on them: the same errors are
// passed to format as values, and errorf joins both halves by formatting a message and attaching a
// %w error as its cause. Quoting is touched through %q and then tested alone on raw bytes.
struct ExitCase {
    std::uint32_t code;
    const char* text;
};

// The switch to hex is by value: 65535 prints in decimal, while 65536 prints as 0x10000. Hex
// digits are lowercase and carry no zero padding, so both edges sit next to each other in the
// table.
TEST(ErrorTest, ExitStatusTextIsDecimalBelow65536AndHexFromThere) {
    const ExitCase cases[] = {
        {1, "exit status 1"},
        {3, "exit status 3"},
        {255, "exit status 255"},
        {65535, "exit status 65535"},
        {65536, "exit status 0x10000"},
        {0xC0000005u, "exit status 0xc0000005"},
        {0xC000013Au, "exit status 0xc000013a"},
        {0xFFFFFFFFu, "exit status 0xffffffff"},
    };
    for (const ExitCase& c : cases) {
        const Error e = Error::exitStatus(c.code);
        EXPECT_EQ(e.message(), c.text) << c.code;
        EXPECT_EQ(e.kind(), Error::Kind::exitStatus);
        EXPECT_EQ(e.exitCode(), c.code);
        EXPECT_EQ(e.osCode(), std::nullopt);
        EXPECT_EQ(e.cause(), nullptr);
    }
}

// An absent code still gives the exitStatus kind, so callers have to test exitCode() separately
// from kind() before using the number.
TEST(ErrorTest, ExitStatusWithoutCodeCarriesNoCode) {
    const Error e = Error::exitStatus(std::nullopt);
    EXPECT_EQ(e.kind(), Error::Kind::exitStatus);
    EXPECT_EQ(e.exitCode(), std::nullopt);
    EXPECT_EQ(e.message(), "exit status unknown");
}

// The two optional codes are kept apart: an OS error fills osCode and leaves exitCode empty, and a
// plain error leaves both empty.
TEST(ErrorTest, MakeAndFromOsKeepTheirFields) {
    const Error plain = Error::make("boom");
    EXPECT_EQ(plain.message(), "boom");
    EXPECT_EQ(plain.kind(), Error::Kind::plain);
    EXPECT_EQ(plain.osCode(), std::nullopt);
    EXPECT_EQ(plain.exitCode(), std::nullopt);

    const Error os = Error::fromOs(3, "Path not found.");
    EXPECT_EQ(os.message(), "Path not found.");
    EXPECT_EQ(os.kind(), Error::Kind::os);
    EXPECT_EQ(os.osCode(), 3u);
    EXPECT_EQ(os.exitCode(), std::nullopt);
}

// Each wrap puts its context and ": " before the whole message below it, so two wraps give three
// parts. The outer error is plain and has no OS code of its own; code 3 is found by following
// cause() twice.
TEST(ErrorTest, WrapPrefixesContextAndKeepsTheCauseChain) {
    const Error os = Error::fromOs(3, "Path not found.");
    const Error open = wrap("open C:\\logs\\stdout.log", os);
    const Error outer = wrap("open stdout.log", open);
    EXPECT_EQ(outer.message(), "open stdout.log: open C:\\logs\\stdout.log: Path not found.");
    EXPECT_EQ(outer.kind(), Error::Kind::plain);
    EXPECT_EQ(outer.osCode(), std::nullopt);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer and a null would
    // crash the test program instead of failing this test.
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "open C:\\logs\\stdout.log: Path not found.");
    ASSERT_NE(outer.cause()->cause(), nullptr);
    EXPECT_EQ(outer.cause()->cause()->osCode(), 3u);
    EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

// Code that looks for an exit status has to walk the cause chain, since the wrapper reports kind
// plain and no exit code even though its cause still holds 3.
TEST(ErrorTest, WrappingAnExitStatusDoesNotMakeAnExitStatus) {
    const Error wrapped = wrap("run", Error::exitStatus(3));
    EXPECT_EQ(wrapped.kind(), Error::Kind::plain);
    EXPECT_EQ(wrapped.exitCode(), std::nullopt);
    ASSERT_NE(wrapped.cause(), nullptr);
    EXPECT_EQ(wrapped.cause()->exitCode(), 3u);
}

// withCause returns a new error and leaves base without a cause. Copying is checked by pointer,
// not by text: both copies must point at the same cause object.
TEST(ErrorTest, WithCauseLeavesTheOriginalAloneAndCopiesShareTheCause) {
    const Error base = Error::make("outer");
    const Error withIt = base.withCause(Error::make("inner"));
    EXPECT_EQ(base.cause(), nullptr);
    ASSERT_NE(withIt.cause(), nullptr);
    EXPECT_EQ(withIt.cause()->message(), "inner");
    EXPECT_EQ(withIt.message(), "outer");
    const Error copy = withIt;
    EXPECT_EQ(copy.cause(), withIt.cause());
}

// The result is stored as a string, so every format call runs while the table is being built,
// before the first comparison.
struct FormatCase {
    const char* name;
    std::string got;
    std::string want;
};

TEST(FormatTest, Placeholders) {
    const Error err = Error::make("access denied");
    // Percent signs inside a value must come out untouched. If the formatter scanned its own
    // output again, the %d and %s in here would be taken for placeholders.
    const Error pct = Error::make("50% done %d %s");
    // An Err with nothing in it prints as <nil> under %v and %w, but counts as a wrong type for
    // %q, which gives %!q(<nil>).
    const Err none;
    const Err some = Error::make("inner");
    // Bad calls are reported inside the text rather than by failing. Too few values give
    // %!s(MISSING), leftovers are listed after %!(EXTRA, and a verb that does not fit its value
    // shows both, as in %!d(abc). "%%" uses up no value: "%%%d" with 7 yields a percent sign, then
    // 7, while "%%d" with 1 leaves the 1 over as extra.
    const std::vector<FormatCase> cases = {
        {"no placeholders", format("plain text"), "plain text"},
        {"empty", format(""), ""},
        {"%d int", format("started velmora (pid %d)", 1234), "started velmora (pid 1234)"},
        {"%d negative", format("%d", -5), "-5"},
        {"%d unsigned", format("%d", 4294967295u), "4294967295"},
        {"%d uint64 max", format("%d", std::numeric_limits<unsigned long long>::max()),
         "18446744073709551615"},
        {"%d int64 min", format("%d", std::numeric_limits<long long>::min()), "-9223372036854775808"},
        {"%v error", format("ERROR: %v", err), "ERROR: access denied"},
        {"%v absent Err", format("%v", none), "<nil>"},
        {"%v set Err", format("%v", some), "inner"},
        {"%v nullptr", format("%v", nullptr), "<nil>"},
        {"%v text", format("%v", "text"), "text"},
        {"%v integer", format("%v", 42), "42"},
        {"%s text", format("[%s]", std::string("a b")), "[a b]"},
        {"%s error", format("%s", err), "access denied"},
        {"%w prints like %v", format("x: %w", err), "x: access denied"},
        {"%w absent", format("x: %w", none), "x: <nil>"},
        {"%q text", format("unknown command %q; expected", "Install"),
         "unknown command \"Install\"; expected"},
        {"%q escapes", format("%q", "C:\\a b\"c"), "\"C:\\\\a b\\\"c\""},
        {"%q error", format("%q", err), "\"access denied\""},
        {"%%", format("100%%"), "100%"},
        {"%% then verb", format("%%%d", 7), "%7"},
        {"values are literal", format("ERROR: %v", pct), "ERROR: 50% done %d %s"},
        {"text value is literal", format("%s %s", "%s", "x"), "%s x"},
        {"several", format("%s=%d (%v)", "a", 1, err), "a=1 (access denied)"},
        {"non-ASCII around verbs", format("é%sü", "—"), "é—ü"},
        {"missing", format("%d and %s", 1), "1 and %!s(MISSING)"},
        {"missing only", format("%v"), "%!v(MISSING)"},
        {"extra", format("x", 1, "y"), "x%!(EXTRA 1, y)"},
        {"%% leaves arg extra", format("%%d", 1), "%d%!(EXTRA 1)"},
        {"unknown verb", format("%z", 5), "%!z(5)"},
        {"unknown verb missing", format("%z"), "%!z(MISSING)"},
        {"unknown non-ASCII verb", format("%é", 1), "%!é(1)"},
        {"lone percent at end", format("abc%"), "abc%!(NOVERB)"},
        {"%d of text", format("%d", "abc"), "%!d(abc)"},
        {"%d of nil", format("%d", nullptr), "%!d(<nil>)"},
        {"%q of integer", format("%q", 5), "%!q(5)"},
        {"%q of nil", format("%q", none), "%!q(<nil>)"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The message comes from all values, but the cause comes from the first %w alone, and it keeps its
// OS code.
TEST(ErrorfTest, FirstWrappedErrorBecomesTheCause) {
    const Error os = Error::fromOs(3, "Path not found.");
    const Error e = errorf("open stdout.log: %w", os);
    EXPECT_EQ(e.message(), "open stdout.log: Path not found.");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "Path not found.");
    EXPECT_EQ(e.cause()->osCode(), 3u);

    const Error a = Error::make("a"), b = Error::make("b"), c = Error::make("c");
    // Here a is skipped because %v does not wrap, b is the first %w and becomes the cause, and c
    // adds only its text.
    const Error many = errorf("%v then %w then %w", a, b, c);
    EXPECT_EQ(many.message(), "a then b then c");
    ASSERT_NE(many.cause(), nullptr);
    EXPECT_EQ(many.cause()->message(), "b");
}

// An Err that holds an error is unwrapped first, so the cause is the inner error itself.
TEST(ErrorfTest, WrappedErrInsideOptional) {
    const Err some = Error::make("inner");
    const Error e = errorf("outer: %w", some);
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "inner");
}

// A %w whose value is absent, missing or not an error still prints by the usual rules, but leaves
// the cause null and the kind plain.
TEST(ErrorfTest, NothingAttachedWithoutAWrappedError) {
    const Err none;
    const struct {
        const char* name;
        Error e;
        const char* text;
    } cases[] = {
        {"absent error", errorf("x %w", none), "x <nil>"},
        {"text", errorf("x %w", "words"), "x words"},
        {"integer", errorf("x %w", 5), "x 5"},
        {"%v does not wrap", errorf("x %v", Error::make("e")), "x e"},
        {"missing", errorf("x %w"), "x %!w(MISSING)"},
        {"no placeholder", errorf("service ImagePath missing --exe or --log-dir"),
         "service ImagePath missing --exe or --log-dir"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.text) << c.name;
        EXPECT_EQ(c.e.cause(), nullptr) << c.name;
        EXPECT_EQ(c.e.kind(), Error::Kind::plain) << c.name;
    }
}

// The input is a std::string because one row holds a NUL in the middle; its length of 3 is given
// explicitly, as a C string would end after the first letter.
struct QuoteTextCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(QuoteTextTest, Table) {
    // Malformed sequences are escaped byte by byte and decoding resumes at the next byte: E2 82
    // followed by A gives \xe2\x82A. That input is split into two literals because A is a hex
    // digit and would otherwise be read as part of the \x82 escape. A correctly encoded U+FFFD
    // stays as it is, so it is not mistaken for a decoding error.
    const QuoteTextCase cases[] = {
        {"empty", "", R"("")"},
        {"plain", "abc", R"("abc")"},
        {"space stays", "a b", R"("a b")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"windows path", "C:\\Program Files\\v.exe", R"("C:\\Program Files\\v.exe")"},
        {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other C0 and DEL", "\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
        {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
        {"printable non-ASCII", "café — 日本 😀 ¡ ÿ ‐ ‧ \xEF\xBF\xBD",
         "\"café — 日本 😀 ¡ ÿ ‐ ‧ \xEF\xBF\xBD\""},
        {"C1 first", "\xC2\x80", R"("\u0080")"},
        {"C1 NEL", "\xC2\x85", R"("\u0085")"},
        {"C1 last", "\xC2\x9F", R"("\u009f")"},
        {"no-break space", "\xC2\xA0", R"("\u00a0")"},
        {"soft hyphen", "\xC2\xAD", R"("\u00ad")"},
        {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
        {"right-to-left mark", "\xE2\x80\x8F", R"("\u200f")"},
        {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
        {"paragraph separator", "\xE2\x80\xA9", R"("\u2029")"},
        {"right-to-left override", "x\xE2\x80\xAEy", R"("x\u202ey")"},
        {"word joiner", "\xE2\x81\xA0", R"("\u2060")"},
        {"invisible plus", "\xE2\x81\xA4", R"("\u2064")"},
        {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
        {"interlinear anchor", "\xEF\xBF\xB9", R"("\ufff9")"},
        {"interlinear terminator", "\xEF\xBF\xBB", R"("\ufffb")"},
        {"noncharacter FFFE", "\xEF\xBF\xBE", R"("\ufffe")"},
        {"noncharacter FFFF", "\xEF\xBF\xBF", R"("\uffff")"},
        {"language tag", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"last code point", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
        {"invalid byte", "a\xFFz", R"("a\xffz")"},
        {"lone continuation", "\x80", R"("\x80")"},
        {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
        {"overlong three bytes", "\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
        {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"truncated sequence",
         "\xE2\x82"
         "A",
         R"("\xe2\x82A")"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"truncated at end", "ok\xF0\x9F\x98", R"("ok\xf0\x9f\x98")"},
    };
    for (const QuoteTextCase& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace velmora
