#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/child_process.h"

namespace vek::e2e {

// The clipboard as another program sees it, through xclip: the independent witness of what an
// application reads and of what the user's clipboard holds.

// What xclip reads from the clipboard for a target; none when it fails. Bounded: an owner that never
// answers (an event thread held by a test) must fail the read, not hang the test.
std::optional<std::string> xclipRead(const std::string& target);

// The TARGETS xclip reads, one name each.
std::vector<std::string> xclipTargets();

// xclip owning the clipboard with `data` under `target`, in the foreground, until stopped. Returns at once;
// the caller waits for the contents to read back.
std::unique_ptr<ChildProcess> xclipOwns(const std::string& data, const std::string& target = "UTF8_STRING");

}  // namespace vek::e2e
