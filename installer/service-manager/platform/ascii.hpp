// ASCII case rules: Windows compares names (environment, file extensions, image names)
// without regard to the case of ASCII letters. Written once over the character type, for
// UTF-8 and UTF-16 text alike. A leaf.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora {

// A code unit of one of the text forms the rules apply to.
template <class C>
concept CodeUnit = std::is_same_v<C, char> || std::is_same_v<C, char16_t> || std::is_same_v<C, wchar_t>;

template <CodeUnit C>
constexpr bool isAsciiLetter(C c) {
    return (c >= C('a') && c <= C('z')) || (c >= C('A') && c <= C('Z'));
}

template <CodeUnit C>
constexpr C lowerAscii(C c) {
    return (c >= C('A') && c <= C('Z')) ? static_cast<C>(c - C('A') + C('a')) : c;
}

template <CodeUnit C>
constexpr C upperAscii(C c) {
    return (c >= C('a') && c <= C('z')) ? static_cast<C>(c - C('a') + C('A')) : c;
}

template <CodeUnit C>
bool equalsIgnoreCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// The UTF-8 forms that most callers use.
inline std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

inline std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upperAscii(c);
    return out;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) { return equalsIgnoreCase<char>(a, b); }

}  // namespace velmora
