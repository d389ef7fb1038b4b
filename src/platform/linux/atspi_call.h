#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility_service.h"
#include "platform/linux/gobject_ptr.h"

namespace vek {

// One D-Bus method call to an accessibility object, and its answer.
struct AtspiCall {
    std::string destination;
    std::string path;
    const char* interface = nullptr;
    const char* method = nullptr;
    GVariantPtr arguments;  // a tuple, owned (sunk); null for none
    const GVariantType* replyType = nullptr;
    // A reply that comes over a direct connection is kept as its wire body (AtspiReply::wire) instead of
    // a GVariant, for a reader that decodes thousands of items without one (the tree cache).
    bool keepWire = false;
};

// A reply body as it came on the wire.
struct AtspiWireBody {
    std::string bytes;
    std::string signature;
    bool littleEndian = true;
};

struct AtspiReply {
    GVariantPtr value;                  // the reply tuple on success (absent when `wire` holds it)
    AXError error = axerror::kSuccess;  // the failure, mapped
    std::optional<AtspiWireBody> wire;
};

// How a D-Bus error name reads as an accessibility error number. Toolkits differ in the namespace of a
// vanished object's error; what matters is the last part of the name.
AXError atspiErrorOfName(std::string_view name);

}  // namespace vek
