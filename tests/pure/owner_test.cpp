// The owner template: every object it is given is closed exactly once, whatever path it takes.
#include "platform/owner.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace velmora {
namespace {

// Objects are small integers; -1 is none and 0 counts as a valid object, as a descriptor does.
struct Closed {
    static std::vector<int>& log() {
        static std::vector<int> closed;
        return closed;
    }
};
struct IntTraits {
    using Type = int;
    static Type invalid() noexcept { return -1; }
    static bool isValid(Type v) noexcept { return v >= 0; }
    static void close(Type v) noexcept { Closed::log().push_back(v); }
};
using Owner = UniqueObject<IntTraits>;

class OwnerTest : public ::testing::Test {
protected:
    void SetUp() override { Closed::log().clear(); }
    static const std::vector<int>& closed() { return Closed::log(); }
};

TEST_F(OwnerTest, ClosesOnceOnEveryPath) {
    {
        Owner a(0);  // zero is a valid object
        EXPECT_TRUE(a);
        EXPECT_FALSE(a == nullptr);
        Owner b(std::move(a));  // moving hands over, closes nothing
        EXPECT_TRUE(a == nullptr);
        EXPECT_EQ(b.get(), 0);
        EXPECT_TRUE(closed().empty());
        Owner c(1);
        c = std::move(b);  // the object held before is closed, the moved one kept
        EXPECT_EQ(closed(), std::vector<int>({1}));
        c.reset(2);
        EXPECT_EQ(closed(), std::vector<int>({1, 0}));
        *c.put() = 3;  // put() closes what is held before handing out the place
        EXPECT_EQ(closed(), std::vector<int>({1, 0, 2}));
        Owner d(4);
        const int released = d.release();  // released objects are the caller's to close
        EXPECT_EQ(released, 4);
        EXPECT_FALSE(d);
        Owner self(5);
        Owner& alias = self;
        self = std::move(alias);  // self-assignment keeps the object
        EXPECT_EQ(self.get(), 5);
    }
    EXPECT_EQ(closed(), std::vector<int>({1, 0, 2, 5, 3}));
}

TEST_F(OwnerTest, NoneIsNeverClosed) {
    {
        Owner empty;
        Owner invalid(-1);
        EXPECT_TRUE(empty == nullptr);
        EXPECT_TRUE(invalid == nullptr);
        empty.reset();
        *invalid.put() = -1;
    }
    EXPECT_TRUE(closed().empty());
}

}  // namespace
}  // namespace velmora
