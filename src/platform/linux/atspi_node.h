#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek {

// An object on the accessibility bus: the application's bus name and the object's path.
struct AtspiRef {
    std::string bus;
    std::string path;
    friend bool operator==(const AtspiRef&, const AtspiRef&) = default;
    friend auto operator<=>(const AtspiRef&, const AtspiRef&) = default;
};

// For hashed lookups of a tree's thousands of objects (the cache of one observation).
struct AtspiRefHash {
    std::size_t operator()(const AtspiRef& ref) const {
        return std::hash<std::string>{}(ref.path) * 31 + std::hash<std::string>{}(ref.bus);
    }
};

// The interfaces of an object that the reads below care about, as bits.
namespace atspiinterface {
inline constexpr unsigned kComponent = 1u << 0;
inline constexpr unsigned kAction = 1u << 1;
inline constexpr unsigned kText = 1u << 2;
inline constexpr unsigned kEditableText = 1u << 3;
inline constexpr unsigned kValue = 1u << 4;
inline constexpr unsigned kHyperlink = 1u << 5;
inline constexpr unsigned kTable = 1u << 6;
unsigned fromName(const char* name);
}  // namespace atspiinterface

// What the helper knows of one object after reading it: the facts the tree cache gives (role, states,
// interfaces, name, description, parent, child count) and the rest that a snapshot shows. Offsets are in
// code points, as AT-SPI counts them. A plain value.
struct AtspiNode {
    AtspiRef ref;
    std::uint32_t role = 0;
    std::uint64_t states = 0;
    unsigned interfaces = 0;
    std::string name;
    std::string description;
    std::optional<AtspiRef> parent;
    std::int32_t childCount = 0;
    std::int32_t indexInParent = -1;  // as the tree cache gives it

    // Read in the second step.
    bool detailed = false;
    std::optional<std::vector<AtspiRef>> children;  // absent when they must be read one index at a time
    std::string accessibleId;
    std::map<std::string, std::string> attributes;
    // x, y on the screen; relative to the window's content for toolkits that answer so (GTK 4).
    std::optional<std::pair<std::int32_t, std::int32_t>> screenOrigin;
    std::optional<std::pair<std::int32_t, std::int32_t>> extentSize;  // width, height
    std::vector<std::pair<std::string, std::string>> actions;         // name, key binding
    std::optional<std::string> text;                                  // never read for passwords
    std::optional<std::pair<std::int32_t, std::int32_t>> selection;   // start, end (code points)
    std::optional<std::int32_t> caret;
    std::optional<double> value;
    std::optional<std::string> uri;
    // Extents left out of the read (see AtspiNodeReader::rarelyIndexed): asked for when wanted.
    bool extentsDeferred = false;

    bool has(std::uint32_t state) const { return state < 64 && (states >> state) & 1u; }
};

}  // namespace vek
