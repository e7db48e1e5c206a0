// Error values: message, OS code, exit status and cause.
#include "platform/error.hpp"

#include <charconv>
#include <string>

namespace velmora {

Error Error::make(std::string message) {
    Error e;
    e.message_ = std::move(message);
    return e;
}

Error Error::fromOs(std::uint32_t code, std::string message) {
    Error e;
    e.message_ = std::move(message);
    e.kind_ = Kind::os;
    e.osCode_ = code;
    return e;
}

Error Error::exitStatus(std::optional<std::uint32_t> code) {
    Error e;
    e.kind_ = Kind::exitStatus;
    e.exitCode_ = code;
    if (!code) {
        e.message_ = "exit status unknown";
    } else if (*code < 0x10000) {
        e.message_ = "exit status " + std::to_string(*code);
    } else {
        // Exception codes such as 0xc0000005 only make sense in hexadecimal.
        char hex[8];
        const auto end = std::to_chars(hex, hex + sizeof hex, *code, 16).ptr;  // lowercase digits
        e.message_ = "exit status 0x" + std::string(hex, end);
    }
    return e;
}

Error Error::withCause(Error cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error wrap(std::string_view context, const Error& cause) {
    std::string message(context);
    message += ": ";
    message += cause.message();
    return Error::make(std::move(message)).withCause(cause);
}

}  // namespace velmora
