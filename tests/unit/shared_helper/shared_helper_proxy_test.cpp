/*
 * Checks which helper output lines the proxy turns into standard error text: a diagnostic object
 * becomes a prefixed line, other JSON gives an empty result, and text that is not JSON throws.
 */
#include "shared_helper/shared_helper_proxy.h"

#include <gtest/gtest.h>

#include "protocol/json_value.h"

namespace vek {
namespace {

TEST(SharedHelperProxy, DiagnosticRecordsBecomePrefixedStandardErrorLinesWithoutTheirType) {
    auto line = SharedHelperProxy::diagnosticLine(
        R"({"elapsedMs":12.5,"requestId":"r/1","stage":"capture.cancelled","type":"diagnostic"})");
    ASSERT_TRUE(line);
    const std::string prefix = "[vek-screenshot] ";
    ASSERT_EQ(line->rfind(prefix, 0), 0u);
    ASSERT_EQ(line->back(), '\n');
    // Cuts off the prefix and the final line feed, leaving the bare JSON.
    std::string json = line->substr(prefix.size(), line->size() - prefix.size() - 1);
    EXPECT_NE(json.find(R"("r\/1")"), std::string::npos) << "the default encoding escapes slashes";
    // Comparing decoded values keeps the check independent of member order and escaping.
    EXPECT_EQ(decodeJSON(json),
              decodeJSON(R"({"elapsedMs":12.5,"requestId":"r/1","stage":"capture.cancelled"})"));
}

TEST(SharedHelperProxy, OnlyDiagnosticObjectsAreDiagnostics) {
    // The type must be a string at the top level of an object: one nested in a result, an array
    // element or the number 1 does not count.
    for (const char* line : {R"({"id":"1","result":{"type":"diagnostic"}})", R"({"type":"ready"})",
                             R"(["diagnostic"])", R"({"type":1})"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(SharedHelperProxy::diagnosticLine(line));
    }
    EXPECT_THROW(SharedHelperProxy::diagnosticLine("not json"), JSONDecodeError);
}

}  // namespace
}  // namespace vek
