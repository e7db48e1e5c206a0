// The fake backend: a clock that only the test moves; sleeping moves it.
#include "platform/fake/backend.hpp"

namespace velmora::platform {

using fake::detail::World;
using fake::detail::world;
namespace detail = fake::detail;

TimePoint now() {
    World& w = world();
    std::lock_guard lock(w.m);
    return TimePoint{w.wallNs, w.monoNs};
}

void sleepFor(std::int64_t ns) {
    World& w = world();
    std::function<void()> hook;
    {
        std::lock_guard lock(w.m);
        w.sleeps.emplace_back(w.monoNs, ns);
        w.events.push_back("sleep " + std::to_string(ns / 1000000) + "ms");
        w.wallNs += ns;
        w.monoNs += ns;
        hook = w.sleepHook;
    }
    if (hook) hook();
}

std::int32_t localOffsetSeconds(std::int64_t) {
    World& w = world();
    std::lock_guard lock(w.m);
    return w.offset;
}

}  // namespace velmora::platform
