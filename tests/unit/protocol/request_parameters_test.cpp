/*
 * Checks the two stages by which a request's params are validated. Constructing RequestParameters
 * is admission: it looks at the method, the parameter names and the enumerated values, and throws
 * on the first broken rule. The accessors then check the type and range of a single member when it
 * is read, so a value of the wrong type can pass admission and fail later. The helpers below build
 * a request from JSON text and turn a thrown NativeFailure into a value that tables can compare.
 */
#include "protocol/request_parameters.h"

#include <gtest/gtest.h>

#include <string>

#include "native_failure_printer.h"
#include "protocol/native_failure.h"
#include "protocol/operation_table.h"

namespace vek {
namespace {

// The params are decoded from text, so a case can supply something other than an object, such as
// [].
NativeRequest request(std::string method, const std::string& params) {
    return {"1", std::move(method), decodeJSON(params)};
}

// Throws NativeFailure when admission refuses the request, since the constructor does the
// checking.
RequestParameters admit(std::string method, const std::string& params) {
    return RequestParameters(request(std::move(method), params));
}

// Runs body and hands back what it threw. A body that completes gives the NONE value, which lets a
// table expect success through the same comparison as a failure. Exceptions of other types pass
// through and fail the test.
NativeFailure failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const NativeFailure& failure) {
        return failure;
    }
    return {"NONE", "no failure"};
}

NativeFailure admissionFailure(std::string method, const std::string& params) {
    return failureOf([&] { admit(method, params); });
}

// Admission and accessor failures share this code, apart from an unknown method, which is
// UNSUPPORTED; the message alone tells them apart.
NativeFailure invalid(std::string message) {
    return {"INVALID_ARGUMENT", std::move(message)};
}

TEST(RequestAdmission, AdmitsKnownMethodsWithKnownParameters) {
    EXPECT_NO_THROW(admit("listApps", "{}"));
    EXPECT_NO_THROW(admit("launchApp", R"({"appHandle":"h"})"));  // accepted though not advertised
    EXPECT_NO_THROW(admit("click", R"({"mouseButton":"left","modifiers":["command","shift"]})"));
    EXPECT_NO_THROW(admit("pressKey", R"({"modifiers":[]})"));
    EXPECT_NO_THROW(admit("paste", R"({"format":"html"})"));
    EXPECT_NO_THROW(admit("selectText", R"({"selectionType":"cursor_after"})"));
    // Only the enumerations of the method itself are checked.
    EXPECT_NO_THROW(admit("getState", R"({"maxDepth":"deep"})"));
}

// The order is: params is an object, the method is known, the parameter names are known, the
// enumerated values are allowed. Cases that break two rules prove it: frobnicate with [] reports
// the object rule, and click with both LEFT and bogus reports the unknown name.
TEST(RequestAdmission, FailsWithTheFirstBrokenRuleInOrder) {
    struct Case {
        const char* method;
        const char* params;
        NativeFailure expected;
    };
    // Enumerated values give two different messages. A string, or an array with a disallowed
    // element, is an unsupported value, even when that element is the number 1; a number, null,
    // boolean or object in place of the string or array is an invalid enum value.
    const Case cases[] = {
        {"listApps", "[]", invalid("params must be an object")},
        {"frobnicate", "[]", invalid("params must be an object")},
        {"frobnicate", "{}", {"UNSUPPORTED", "Unsupported native operation: frobnicate"}},
        {"frobnicate", R"({"x":1})", {"UNSUPPORTED", "Unsupported native operation: frobnicate"}},
        {"listApps", R"({"x":1})", invalid("Unknown operation parameter")},
        {"click", R"({"mouseButton":"LEFT","bogus":1})", invalid("Unknown operation parameter")},
        {"click", R"({"mouseButton":"LEFT"})", invalid("Unsupported value for mouseButton")},
        {"click", R"({"mouseButton":3})", invalid("Invalid enum value for mouseButton")},
        {"click", R"({"mouseButton":null})", invalid("Invalid enum value for mouseButton")},
        {"click", R"({"mouseButton":["left"]})", {"NONE", "no failure"}},  // arrays of allowed strings pass
        {"drag", R"({"modifiers":"hyper"})", invalid("Unsupported value for modifiers")},
        {"pressKey", R"({"modifiers":["hyper"]})", invalid("Unsupported value for modifiers")},
        {"pressKey", R"({"modifiers":["shift",1]})", invalid("Unsupported value for modifiers")},
        {"pressKey", R"({"modifiers":{"a":"shift"}})", invalid("Invalid enum value for modifiers")},
        {"paste", R"({"format":"rtf"})", invalid("Unsupported value for format")},
        {"selectText", R"({"selectionType":true})", invalid("Invalid enum value for selectionType")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        EXPECT_EQ(admissionFailure(c.method, c.params), c.expected);
    }
}

TEST(RequestAdmission, TablesHoldTheTwentyOperations) {
    // The one operation that is not advertised is launchApp, which admission still accepts.
    EXPECT_EQ(operationRows().size(), 20u);
    EXPECT_EQ(advertisedMethods().size(), 19u);
    for (std::string_view method : advertisedMethods()) {
        EXPECT_NE(findOperation(method), nullptr) << method;
        EXPECT_NE(method, "launchApp");
    }
    // Lookup relies on method order; every row is found under its own name, and only there.
    std::string_view previous;
    for (const OperationRow& row : operationRows()) {
        // Strictly less also rules out duplicate names, and starting from an empty string rules
        // out an empty one.
        EXPECT_LT(previous, row.method);
        // Comparing addresses shows that the lookup returns the table's own row and not a copy.
        EXPECT_EQ(findOperation(row.method), &row) << row.method;
        previous = row.method;
    }
    EXPECT_EQ(findOperation("frobnicate"), nullptr);
    EXPECT_EQ(findOperation("getapp"), nullptr);
    EXPECT_TRUE(findOperation("getCapabilities")->parameters.empty());
    EXPECT_EQ(findOperation("drag")->parameters.size(), 11u);
    EXPECT_TRUE(findOperation("typeText")->usesCatalog);
    EXPECT_FALSE(findOperation("getState")->usesCatalog);
}

TEST(RequestParameters, NumberRequiresAFiniteNumber) {
    // All of these pass admission because click knows the names and none of them is an
    // enumeration. Null, the string "3" and the absent clickCount then fail alike in number().
    const RequestParameters params = admit("click", R"({"x":1.5,"y":null,"windowId":"3"})");
    EXPECT_EQ(params.number("x"), 1.5);
    EXPECT_EQ(failureOf([&] { params.number("y"); }), invalid("y must be finite"));
    EXPECT_EQ(failureOf([&] { params.number("windowId"); }), invalid("windowId must be finite"));
    EXPECT_EQ(failureOf([&] { params.number("clickCount"); }), invalid("clickCount must be finite"));
}

TEST(RequestParameters, IntegerChecksFractionWidthAndRange) {
    // The members are used here only as carriers for numbers: details and includeMenus hold
    // numbers because admission checks no type for them.
    const RequestParameters params = admit(
        "getState",
        R"({"maxDepth":100,"maxElements":100.5,"windowId":4294967295,"details":1e19,"includeMenus":-0.0})");
    EXPECT_EQ(params.integer("maxDepth", 1, 100), 100);
    // Both bounds are inclusive: 100 passes for 1...100 and fails for 1...99. The message quotes
    // the bounds of the call.
    EXPECT_EQ(failureOf([&] { params.integer("maxDepth", 1, 99); }),
              invalid("maxDepth must be an integer in 1...99"));
    EXPECT_EQ(failureOf([&] { params.integer("maxElements", 1, 10000); }),
              invalid("maxElements must be an integer in 1...10000"));
    // A missing member fails with the message of number(), before any range is considered.
    EXPECT_EQ(failureOf([&] { params.integer("appHandle", 1, 100); }), invalid("appHandle must be finite"));
    EXPECT_EQ(params.windowID(), 4294967295u);
    // 1e19 is finite and whole but lies above 2^63, about 9.22e18. It has to be refused before
    // conversion, because casting a double that does not fit to a signed integer is undefined
    // behaviour.
    EXPECT_EQ(failureOf([&] { params.integer("details", 0, INT64_MAX); }),
              invalid("details must be an integer in 0...9223372036854775807"));
    // Negative zero counts as the integer 0 and so lies within 0...0.
    EXPECT_EQ(params.integer("includeMenus", 0, 0), 0);
}

TEST(RequestParameters, IntegerRefusesTwoToTheSixtyThree) {
    // 9223372036854775807 reads as the double 2^63, which no signed 64-bit integer holds.
    const RequestParameters params = admit("click", R"({"elementIndex":9223372036854775807})");
    // INT64_MAX also rounds up to 2^63 when converted to double, so a plain "value <= max" in
    // doubles would let this through.
    EXPECT_EQ(failureOf([&] { params.integer("elementIndex", 0, INT64_MAX); }),
              invalid("elementIndex must be an integer in 0...9223372036854775807"));
    // The lower end differs: -2^63 is exact both as a double and as a signed 64-bit integer, so it
    // must be accepted.
    const RequestParameters low = admit("click", R"({"elementIndex":-9223372036854775808})");
    EXPECT_EQ(low.integer("elementIndex", INT64_MIN, 0), INT64_MIN);
}

// A window id runs from 1 to 2^32 - 1, so 0 and 4294967296 are both refused, by the optional
// accessor too.
TEST(RequestParameters, WindowIDBounds) {
    EXPECT_EQ(admit("show", R"({"windowId":1})").optionalWindowID(), 1u);
    EXPECT_EQ(admit("show", R"({})").optionalWindowID(), std::nullopt);
    EXPECT_EQ(failureOf([] { admit("show", R"({"windowId":0})").windowID(); }),
              invalid("windowId must be an integer in 1...4294967295"));
    EXPECT_EQ(failureOf([] { admit("show", R"({"windowId":4294967296})").optionalWindowID(); }),
              invalid("windowId must be an integer in 1...4294967295"));
    // Optional covers an absent member only. A null is present and fails as a value that is not a
    // number.
    EXPECT_EQ(failureOf([] { admit("show", R"({"windowId":null})").optionalWindowID(); }),
              invalid("windowId must be finite"));
}

TEST(RequestParameters, StringsAndBooleans) {
    // Prefix and suffix hold wrong types on purpose; admission lets them in because only
    // selectionType is checked against a list here.
    const RequestParameters params =
        admit("selectText", R"({"text":"abc","prefix":null,"suffix":3,"appHandle":"h"})");
    EXPECT_EQ(params.string("text"), "abc");
    EXPECT_EQ(params.optionalString("appHandle"), "h");
    EXPECT_EQ(params.optionalString("snapshotId"), std::nullopt);
    // As with window ids, null is not the same as absent: snapshotId gives nullopt, while prefix
    // fails.
    EXPECT_EQ(failureOf([&] { params.optionalString("prefix"); }), invalid("prefix must be a string"));
    EXPECT_EQ(failureOf([&] { params.string("suffix"); }), invalid("suffix must be a string"));
    EXPECT_EQ(failureOf([&] { params.string("snapshotId"); }), invalid("snapshotId must be a string"));
    // contains() reports presence alone, so a null member counts.
    EXPECT_TRUE(params.contains("prefix"));
    EXPECT_FALSE(params.contains("snapshotId"));

    const RequestParameters state = admit("getState", R"({"details":true,"includeMenus":null})");
    EXPECT_EQ(state.optionalBoolean("details"), true);
    EXPECT_EQ(state.optionalBoolean("windowId"), std::nullopt);
    EXPECT_EQ(failureOf([&] { state.optionalBoolean("includeMenus"); }),
              invalid("includeMenus must be a boolean"));
}

TEST(RequestParameters, Modifiers) {
    // Absent and empty modifiers read the same, so callers need not tell them apart.
    EXPECT_TRUE(admit("pressKey", "{}").modifiers().empty());
    EXPECT_TRUE(admit("click", R"({"modifiers":[]})").modifiers().empty());
    // The names come back in the order sent, not sorted.
    EXPECT_EQ(admit("pressKey", R"({"modifiers":["shift","command"]})").modifiers(),
              (std::vector<std::string>{"shift", "command"}));
    // A single allowed name passes admission but is not the array the accessor reads.
    EXPECT_EQ(failureOf([] { admit("pressKey", R"({"modifiers":"shift"})").modifiers(); }),
              invalid("modifiers must be an array"));
}

}  // namespace
}  // namespace vek
