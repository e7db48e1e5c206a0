// Error values, results and the printf-like formatter shared by every module.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora {

// A failure as a value: a message text, an optional OS error code and an optional cause.
// Copies share the cause chain; an Error is never thrown.
class Error {
public:
    enum class Kind { plain, os, exitStatus };

    // A plain error with the given text.
    static Error make(std::string message);
    // An OS error; `message` is already the system's text for `code`.
    static Error fromOs(std::uint32_t code, std::string message);
    // The wait result of a child that ended with a non-zero code (or with no readable code).
    // Text: "exit status N" below 0x10000, else "exit status 0x" and lowercase hex.
    static Error exitStatus(std::optional<std::uint32_t> code);

    const std::string& message() const { return message_; }
    Kind kind() const { return kind_; }
    std::optional<std::uint32_t> osCode() const { return osCode_; }
    // Set only for Kind::exitStatus errors that carry a code.
    std::optional<std::uint32_t> exitCode() const { return exitCode_; }
    // The wrapped error, or nullptr.
    const Error* cause() const { return cause_.get(); }

    // A copy of this error with `cause` attached.
    Error withCause(Error cause) const;

private:
    std::string message_;
    Kind kind_ = Kind::plain;
    std::optional<std::uint32_t> osCode_;
    std::optional<std::uint32_t> exitCode_;
    std::shared_ptr<const Error> cause_;
};

// An optional error: empty means success ("<nil>" when printed).
using Err = std::optional<Error>;

// "context: cause", keeping `cause` attached.
Error wrap(std::string_view context, const Error& cause);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    T& operator*() { return *value_; }
    const Error& error() const { return *error_; }
    Err takeError() { return std::move(error_); }

private:
    std::optional<T> value_;
    Err error_;
};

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
