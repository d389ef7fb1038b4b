/*
 * Collects the spaces that hold each distinct window and the space its display shows, then answers
 * whether the two meet. memberships asks about the display only once the window's own spaces are
 * known. Whatever could not be learned stays unset, and onCurrentSpace then gives no answer, so
 * false means both sides were known.
 */
#include "capture/window_spaces.h"

#include <algorithm>

namespace vek {

std::optional<bool> WindowSpaceMembership::onCurrentSpace() const {
    if (!spaceIDs || !currentSpaceID || spaceIDs->empty()) {
        return std::nullopt;
    }
    return std::find(spaceIDs->begin(), spaceIDs->end(), *currentSpaceID) != spaceIDs->end();
}

std::optional<std::vector<std::uint64_t>> WindowSpaces::spacesOf(std::uint32_t window) const {
    auto raw = server_->spacesOfWindow(window);
    if (!raw) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> spaces;
    for (const auto& element : *raw) {
        // One unreadable or negative element makes the whole answer unknown; 0 names no space.
        if (!element || *element < 0) {
            return std::nullopt;
        }
        if (*element != 0) {
            spaces.push_back(static_cast<std::uint64_t>(*element));
        }
    }
    // Reached for an empty list and for one of zeros: [0, 5] yields [5], but [0] yields unknown.
    if (spaces.empty()) {
        return std::nullopt;
    }
    return spaces;
}

std::unordered_map<std::uint32_t, WindowSpaceMembership> WindowSpaces::memberships(
    std::span<const std::uint32_t> windowIDs) const {
    std::unordered_map<std::uint32_t, WindowSpaceMembership> result;
    for (auto window : windowIDs) {
        if (result.contains(window)) {
            continue;
        }
        WindowSpaceMembership membership;
        membership.spaceIDs = spacesOf(window);
        if (membership.spaceIDs) {
            if (auto display = server_->displayOfWindow(window)) {
                auto current = server_->currentSpaceOfDisplay(*display);
                // spacesOf drops 0, so storing it here would turn an unknown into false.
                if (current && *current != 0) {
                    membership.currentSpaceID = current;
                }
            }
        }
        result.emplace(window, std::move(membership));
    }
    return result;
}

}  // namespace vek
