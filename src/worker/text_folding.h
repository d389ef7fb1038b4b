#pragma once

#include <string>
#include <string_view>

namespace vek {

// The form in which application names, ids and paths are compared ignoring case: Unicode full case
// folding with canonical decomposition on both sides (so "ΣΊΣΥΦΟΣ" and "Σίσυφος", "STRASSE" and "Straße",
// a precomposed "é" and "e" + combining acute all compare equal). Bytes that are not valid UTF-8 stay
// themselves behind a 0xFF marker, a byte no valid text holds: they match only the same invalid bytes and
// can never match part of a valid character. Equal folds mean equal ignoring case; a fold that contains
// another means containment ignoring case.
std::string foldedForMatching(std::string_view text);

}  // namespace vek
