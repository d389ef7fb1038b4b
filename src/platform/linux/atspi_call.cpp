#include "platform/linux/atspi_call.h"

namespace vek {

AXError atspiErrorOfName(std::string_view name) {
    const std::string_view last =
        name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
    if (last == "UnknownObject" || last == "ServiceUnknown" || last == "NameHasNoOwner") {
        return axerror::kInvalidElement;
    }
    if (last == "UnknownMethod" || last == "UnknownInterface" || last == "UnknownProperty") {
        return axerror::kAttributeUnsupported;
    }
    if (last == "NoReply" || last == "Timeout" || last == "TimedOut") {
        return axerror::kCannotComplete;
    }
    if (last == "Disconnected") {
        return axerror::kAPIDisabled;
    }
    return axerror::kFailure;
}

}  // namespace vek
