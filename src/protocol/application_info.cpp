/*
 * Copies an application's shareable fields into a JSON object, testing each optional before it is
 * dereferenced.
 */
#include "protocol/application_info.h"

namespace vek {

JSONValue ApplicationInfo::json() const {
    JSONValue::Object members{{"pid", pid}};
    if (name) {
        members.emplace("name", *name);
    }
    if (bundleID) {
        members.emplace("bundleId", *bundleID);
    }
    return JSONValue(std::move(members));
}

}  // namespace vek
