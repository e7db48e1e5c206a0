// One owner for every kind of OS object: a move-only value whose traits say what the object's
// type is, which value means "none" and how to close it; and a scope guard for a clean-up. The Win32 backend
// owns HANDLEs and SC_HANDLEs with it, the POSIX backend file descriptors, and the contract its opaque
// states.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace velmora {

// Traits: `using Type`; `static Type invalid() noexcept` (the value an empty owner holds);
// `static bool isValid(Type) noexcept`; `static void close(Type) noexcept`, called only for a
// valid value, which ignores the outcome of the close.
template <class Traits>
class UniqueObject {
public:
    using Type = typename Traits::Type;

    UniqueObject() noexcept = default;
    explicit UniqueObject(Type value) noexcept : value_(value) {}
    UniqueObject(const UniqueObject&) = delete;
    UniqueObject& operator=(const UniqueObject&) = delete;
    UniqueObject(UniqueObject&& other) noexcept : value_(other.release()) {}
    UniqueObject& operator=(UniqueObject&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueObject() { reset(); }

    bool valid() const noexcept { return Traits::isValid(value_); }
    explicit operator bool() const noexcept { return valid(); }
    Type get() const noexcept { return value_; }

    // Gives the object up without closing it.
    [[nodiscard]] Type release() noexcept { return std::exchange(value_, Traits::invalid()); }
    // Closes the object held so far and takes `value`.
    void reset(Type value = Traits::invalid()) noexcept {
        const Type old = std::exchange(value_, value);
        if (Traits::isValid(old)) Traits::close(old);
    }
    // For out-parameters: closes what is held and gives the place to store a new object.
    Type* put() noexcept {
        reset();
        return &value_;
    }

    // Compared with nullptr, an owner is equal when it holds nothing.
    friend bool operator==(const UniqueObject& owner, std::nullptr_t) noexcept { return !owner.valid(); }

    // An owner of a pointer reads like a pointer.
    auto operator->() const noexcept requires std::is_pointer_v<Type> { return value_; }
    auto& operator*() const noexcept requires std::is_pointer_v<Type> { return *value_; }

private:
    Type value_ = Traits::invalid();
};

// A clean-up that runs on every way out of the scope that declares it, as LLVM's
// make_scope_exit and WIL's scope_exit: `const ScopeExit guard([&] { ... });`.
template <class Fn>
class ScopeExit {
public:
    explicit ScopeExit(Fn fn) noexcept : fn_(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { fn_(); }

private:
    Fn fn_;
};

// Traits for a heap-allocated state record: null is "none"; `close` is the backend's own.
template <class State>
struct StateTraits {
    using Type = State*;
    static constexpr Type invalid() noexcept { return nullptr; }
    static bool isValid(Type state) noexcept { return state != nullptr; }
};

}  // namespace velmora
