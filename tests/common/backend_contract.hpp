// What every backend answers alike, checked the same way over each: the fake in the unit
// tests, POSIX in the native backend tests, Win32 under Wine.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.hpp"

namespace velmora::contract {

// The appending open's refusal of a directory at `path`.
inline void expectDirectoryRefused(const Result<platform::File>& file, const std::string& path) {
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "open " + path + ": is a directory");
    EXPECT_EQ(file.error().osCode(), std::nullopt);
    ASSERT_NE(file.error().cause(), nullptr);
    EXPECT_EQ(file.error().cause()->kind(), Error::Kind::plain);
    EXPECT_EQ(file.error().cause()->osCode(), std::nullopt);
}

// A call on a child whose wait has already ended, or on a Child without a state.
struct GoneCase {
    const char* name;
    Err (*call)(platform::Child& child);
};

inline const GoneCase goneCases[] = {
    {"wait", [](platform::Child& c) -> Err { return platform::waitChild(c); }},
    {"waitOrWake",
     [](platform::Child& c) -> Err {
         platform::ChildWait waited = platform::waitChildOrWake(c);
         EXPECT_TRUE(waited.ended) << "a wait on a gone child is not a wake-up";
         return waited.result;
     }},
    {"kill", [](platform::Child& c) -> Err { return platform::killChild(c); }},
};

// Every call of the table on `child` gives childGone(), an OS error.
inline void expectGoneEverywhere(platform::Child& child) {
    const Error gone = platform::childGone();
    EXPECT_EQ(gone.kind(), Error::Kind::os);
    EXPECT_TRUE(gone.osCode().has_value());
    for (const GoneCase& c : goneCases) {
        SCOPED_TRACE(c.name);
        Err err = c.call(child);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message(), gone.message());
        EXPECT_EQ(err->osCode(), gone.osCode());
    }
}

// A child launched to exit with code 7: its wait gives "exit status 7", and afterwards every
// call of the table gives childGone().
inline void expectGoneAfterItsWait(Result<platform::Child>& launched) {
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    Err waited = platform::waitChild(launched.value());
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->message(), "exit status 7");
    expectGoneEverywhere(launched.value());
}

}  // namespace velmora::contract
