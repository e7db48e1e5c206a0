// The printf-like formatter: "%v", "%d", "%s", "%q", "%w", and the quoting of "%q".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

namespace velmora {

// One argument of a format. It refers to the caller's values, so it must not outlive the call.
class FmtArg {
public:
    FmtArg(std::nullptr_t) : v_(std::monostate{}) {}
    FmtArg(const char* s) : v_(std::string_view(s)) {}
    FmtArg(const std::string& s) : v_(std::string_view(s)) {}
    FmtArg(std::string_view s) : v_(s) {}
    FmtArg(const Error& e) : v_(&e) {}
    FmtArg(const Err& e) : v_(e ? FmtArg(*e).v_ : Value(std::monostate{})) {}
    FmtArg(int v) : v_(static_cast<std::int64_t>(v)) {}
    FmtArg(long v) : v_(static_cast<std::int64_t>(v)) {}
    FmtArg(long long v) : v_(static_cast<std::int64_t>(v)) {}
    FmtArg(unsigned v) : v_(static_cast<std::uint64_t>(v)) {}
    FmtArg(unsigned long v) : v_(static_cast<std::uint64_t>(v)) {}
    FmtArg(unsigned long long v) : v_(static_cast<std::uint64_t>(v)) {}

    // monostate: an absent error; const Error*: an error value.
    using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, std::string_view, const Error*>;
    const Value& value() const { return v_; }

private:
    Value v_;
};

// Formats `format` with the placeholders "%v" (value text, "<nil>" for an absent error),
// "%d" (decimal integer), "%s" (text unchanged), "%q" (quoted text, see quoteText), "%w"
// (like "%v") and "%%" (a percent sign). Values are never re-interpreted.
std::string formatText(std::string_view format, std::initializer_list<FmtArg> args);

// Like formatText, but gives an error whose cause is the argument of the first "%w".
Error errorText(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    return formatText(fmt, {FmtArg(args)...});
}

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
    return errorText(fmt, {FmtArg(args)...});
}

// "%q": the text in double quotes; backslash before '"' and '\\'; \a \b \f \n \r \t \v for
// those controls; \xHH for other control bytes and for bytes that are not valid UTF-8;
// \uHHHH or \UHHHHHHHH for other non-printable code points. Printable UTF-8 stays as it is.
std::string quoteText(std::string_view text);

}  // namespace velmora
