/*
 * Builds the JSON form of a window, nesting its bounds and writing an unknown desktop state as an
 * explicit null.
 */
#include "protocol/window_info.h"

namespace vek {

JSONValue WindowInfo::json() const {
    return JSONValue(JSONValue::Object{
        {"windowId", windowID},
        {"pid", pid},
        {"appName", appName},
        {"title", title},
        {"bounds", bounds.json()},
        {"isOnScreen", isOnScreen},
        {"onCurrentSpace", onCurrentSpace ? JSONValue(*onCurrentSpace) : JSONValue()},
    });
}

}  // namespace vek
