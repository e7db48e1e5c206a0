// What a path names, by its name, for the tests' messages.
#pragma once

#include "platform/platform.hpp"

namespace velmora::testing {

inline const char* kindName(platform::PathKind kind) {
    switch (kind) {
        case platform::PathKind::missing:
            return "missing";
        case platform::PathKind::file:
            return "file";
        case platform::PathKind::folder:
            return "folder";
    }
    return "unknown";
}

}  // namespace velmora::testing
