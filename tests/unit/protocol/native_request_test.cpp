/*
 * Pins how one line of input is sorted into a request, a cancel or an error. NativeRequest::parse
 * turns a line into id, method and params or throws: NativeFailure for valid JSON of the wrong
 * shape, JSONDecodeError for text that is not JSON. envelopeSeparatorCount works on the raw text
 * and cancelLineID returns an optional, so both also take malformed lines without throwing.
 */
#include "protocol/native_request.h"

#include <gtest/gtest.h>

#include <string>

#include "native_failure_printer.h"
#include "protocol/native_failure.h"

namespace vek {
namespace {

TEST(NativeRequest, ParsesAWellFormedEnvelope) {
    // Commas, brackets and an escaped quote sit inside strings here, so a scan that lost track of
    // strings or escapes would misjudge where the envelope's members end.
    const NativeRequest request =
        NativeRequest::parse(R"({"id":"a,b","method":"x","params":{"k":[1,2],"s":"}]\"{,"}})");
    EXPECT_EQ(request.id, "a,b");
    EXPECT_EQ(request.method, "x");
    EXPECT_EQ(request.params["k"], JSONValue(JSONValue::Array{1, 2}));
}

// Parsing leaves the type of params alone; the demand for an object comes later, when
// RequestParameters is constructed.
TEST(NativeRequest, ParamsMayBeAnyValueUntilAdmission) {
    EXPECT_EQ(NativeRequest::parse(R"({"id":"1","method":"listApps","params":[]})").params,
              JSONValue(JSONValue::Array{}));
    EXPECT_TRUE(NativeRequest::parse(R"({"id":"1","method":"listApps","params":null})").params.isNull());
}

TEST(NativeRequest, RejectsEverythingButTheExactEnvelope) {
    const char* lines[] = {
        R"({"id":1,"method":"listApps","params":{}})",                 // id is a number
        R"({"id":"1","method":7,"params":{}})",                        // method is a number
        R"({"id":null,"method":"listApps","params":{}})",              // id is null
        R"({"id":"1","id":"2","method":"listApps","params":{}})",      // repeated member
        R"({"id":"1","method":"listApps"})",                           // params missing
        R"({"id":"1","method":"listApps","params":{},"extra":true})",  // a fourth member
        R"({"type":"cancel","id":"1"})",                               // a cancel line is not a request
        R"({"type":"kill","id":"1"})",                                 // nor is a cancel of another type
        R"(["id","method","params"])",                                 // an array
        R"("listApps")",                                               // a bare string
        R"(null)",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // ADD_FAILURE is not fatal, so one wrongly accepted line does not hide the result of those
        // after it.
        try {
            NativeRequest::parse(line);
            ADD_FAILURE() << "accepted";
        } catch (const NativeFailure& failure) {
            EXPECT_EQ(failure, NativeFailure("INVALID_REQUEST", "Expected exactly id, method and params"));
        }
    }
}

TEST(NativeRequest, MalformedJSONIsTheDecodersOwnError) {
    // The last brace closes params, which leaves the envelope itself open.
    EXPECT_THROW(NativeRequest::parse(R"({"id":"1","method":"listApps","params":{})"), JSONDecodeError);
    EXPECT_THROW(NativeRequest::parse(""), JSONDecodeError);
}

TEST(NativeRequest, CountsCommasAtDepthOneOutsideStrings) {
    struct Case {
        const char* line;
        std::size_t commas;
    };
    // Only commas directly inside the outermost bracket count. In the array case those are the
    // ones after 1, after 2 and after [3,4], giving 3; the commas within [3,4] and the object are
    // at depth two. Three envelope members need exactly 2.
    const Case cases[] = {
        {R"({"id":"1","method":"listApps","params":{}})", 2},
        {R"({"id":"1","id":"2","method":"listApps","params":{}})", 3},
        {R"({"id":"a,b","method":"x","params":{"k":[1,2]}})", 2},
        {R"({"id":"a\",b","method":"x","params":{}})", 2},  // escaped quote stays inside the string
        {R"({"id":"a\\","method":"x","params":{}})", 2},    // escaped backslash ends before the quote
        {R"([1,2,[3,4],{"a":1,"b":2}])", 3},
        {R"(1,2)", 0},  // depth zero
        {"", 0},
        {R"({"unterminated":"a,b,c)", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NativeRequest::envelopeSeparatorCount(c.line), c.commas) << c.line;
    }
}

TEST(CancelLine, RecognisesOnlyTheExactCancelShape) {
    EXPECT_EQ(cancelLineID(R"({"type":"cancel","id":"7"})"), "7");
    // An empty id is still a match, distinct from nullopt, and the members may come in either
    // order.
    EXPECT_EQ(cancelLineID(R"({"id":"","type":"cancel"})"), "");
    const char* others[] = {
        R"({"type":"cancel","id":7})",
        R"({"type":"Cancel","id":"7"})",
        R"({"type":"cancel"})",
        R"({"type":"cancel","id":"7","extra":1})",
        R"({"id":"7","method":"listApps","params":{}})",
        R"(["cancel","7"])",
        "not json",
        "",
    };
    // Text that is not JSON yields nullopt as well, so a caller can try this check on an arbitrary
    // line without catching anything.
    for (const char* line : others) {
        EXPECT_EQ(cancelLineID(line), std::nullopt) << line;
    }
}

}  // namespace
}  // namespace vek
