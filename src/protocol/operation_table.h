#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string_view>

namespace vek {

// The static tables that drive request admission. Built once, on first use, and never changed; safe to
// read from any thread. Every name is a string literal, so the views never dangle.
using ParameterNames = std::set<std::string_view, std::less<>>;
using OperationFields = std::map<std::string_view, ParameterNames, std::less<>>;
using AllowedValues = std::set<std::string_view, std::less<>>;
using StringEnums =
    std::map<std::string_view, std::map<std::string_view, AllowedValues, std::less<>>, std::less<>>;

// Method name to the parameter names it accepts: the twenty operations.
const OperationFields& operationFields();
// Method to enumerated parameter to its allowed strings.
const StringEnums& operationStringEnums();
// The methods getCapabilities reports, in order: every operation except launchApp, which acts only on a
// handle that getApp returned and so is not offered on its own.
std::span<const std::string_view> advertisedMethods();
// Methods for which the coordinator snapshots the running applications before the worker runs.
bool isCatalogMethod(std::string_view method);

}  // namespace vek
