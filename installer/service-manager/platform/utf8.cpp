// UTF-8 (extended to carry lone surrogates) to UTF-16 and back.
#include "platform/utf8.hpp"

namespace velmora {

namespace {

// Converts between UTF-8 and UTF-16 so that even ill-formed UTF-16 survives the round trip.
// Towards UTF-16, a strict decoder takes one code point at a time and its length moves the
// position; on the way back, surrogate pairs are joined before an encoder appends the bytes.
// Neither direction reports an error.
constexpr char32_t replacementChar = 0xFFFD;

}  // namespace

// Needs i < s.size(), as the first byte is read unchecked. The lead byte sets how many bytes
// follow and narrows the range of the second.
Utf8Step decodeUtf8(std::string_view s, std::size_t i, bool allowSurrogates) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 followed by a byte below A0 would be an overlong form of a value under 0x800.
        if (b0 == 0xE0) lo = 0xA0;
        // ED A0 to ED BF would begin D800 to DFFF, the surrogates.
        if (b0 == 0xED && !allowSurrogates) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    // A sequence cut off by the end of the text is invalid.
    if (s.size() - i <= need) return {0, 0};
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

namespace {

// Does not reject surrogates; toUtf8 relies on that for lone ones.
void appendUtf8(std::string& out, char32_t cp) {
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

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, since no byte yields more than one unit.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        // A surrogate's three-byte form stands for that lone UTF-16 unit (WTF-8).
        Utf8Step d = decodeUtf8(utf8, i, true);
        // Length 1 keeps the loop moving: E2 82 41 gives two U+FFFD, then "A".
        if (d.len == 0) d = {replacementChar, 1};  // one U+FFFD per byte that fits nowhere
        if (d.cp >= 0x10000) {
            // U+1F600 leaves v = 0xF600, giving D83D DE00.
            const char32_t v = d.cp - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.cp);
        }
        i += d.len;
    }
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            // The low half is already used.
            ++i;
        } else {
            appendUtf8(out, u);  // a lone surrogate keeps its three-byte form (WTF-8)
        }
    }
    return out;
}

}  // namespace velmora
