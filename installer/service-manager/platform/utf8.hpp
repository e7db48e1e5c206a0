// UTF-8 <-> UTF-16, lossless for whatever Windows hands us. A leaf: it calls nothing of ours.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Inside, text is UTF-8 extended to carry lone UTF-16 surrogates (WTF-8): valid UTF-16 gives
// ordinary UTF-8, and a lone surrogate is kept as the three-byte form of its code unit, so
// toUtf16(toUtf8(x)) == x for every UTF-16 sequence x. Bytes that are not WTF-8 become U+FFFD.
// One code point decoded strictly at `i` (no overlong forms, no values above U+10FFFF, and no
// surrogates unless `allowSurrogates`); `len` is 0 when the byte at `i` starts no valid sequence.
struct Utf8Step {
    char32_t cp;
    std::size_t len;
};
Utf8Step decodeUtf8(std::string_view s, std::size_t i, bool allowSurrogates = false);
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace velmora
