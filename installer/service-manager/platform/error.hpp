// Error values and results: a failure with its text, OS code and cause.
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

// An optional error: empty means success ("<nil>" when printed). A call's Err must be looked
// at or dropped visibly, so an unnoticed failure does not compile quietly.
class [[nodiscard]] Err : public std::optional<Error> {
public:
    using std::optional<Error>::optional;
    using std::optional<Error>::operator=;
};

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

}  // namespace velmora
