/*
 * Converts a window rectangle into its four-member JSON object.
 */
#include "protocol/window_bounds.h"

namespace vek {

JSONValue WindowBounds::json() const {
    return JSONValue(JSONValue::Object{{"x", x}, {"y", y}, {"width", width}, {"height", height}});
}

}  // namespace vek
