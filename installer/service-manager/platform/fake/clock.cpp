// The fake backend: a clock that only the test moves; sleeping moves it.
#include "platform/fake/backend.hpp"

namespace velmora::platform {

TimePoint now() {
    World& w = world();
    std::lock_guard lock(w.m);
    return TimePoint{w.wall, w.mono};
}

void sleepFor(std::chrono::nanoseconds duration) {
    World& w = world();
    std::function<void()> hook;
    {
        std::lock_guard lock(w.m);
        w.sleeps.push_back(fake::Sleep{w.mono, duration});
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
        w.events.push_back("sleep " + std::to_string(ms.count()) + "ms");
        w.wall += duration;
        w.mono += duration;
        hook = w.sleepHook;
    }
    if (hook) hook();
}

std::chrono::seconds localOffsetSeconds(std::chrono::sys_seconds) {
    World& w = world();
    std::lock_guard lock(w.m);
    return std::chrono::seconds(w.offset);
}

}  // namespace velmora::platform
