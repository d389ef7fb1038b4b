#include "protocol/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace {

TEST(JSONValue, DecodesEachCaseInClassificationOrder) {
    EXPECT_TRUE(decodeJSON("null").isNull());
    EXPECT_EQ(decodeJSON("true").boolean(), true);
    EXPECT_EQ(decodeJSON("false").boolean(), false);
    EXPECT_FALSE(decodeJSON("true").number().has_value());
    EXPECT_FALSE(decodeJSON("1").boolean().has_value());
    EXPECT_EQ(decodeJSON("1").number(), 1.0);
    EXPECT_EQ(decodeJSON("\"a\"").string() != nullptr, true);
    EXPECT_TRUE(decodeJSON("[]").isArray());
    EXPECT_TRUE(decodeJSON("{}").isObject());
}

}  // namespace
}  // namespace vek
