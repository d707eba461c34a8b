// Paths as a write to them resolves them.
#pragma once

#include <optional>
#include <string>

// The path a write to `path` lands on: symbolic links followed one by one
// (relative ones from their own folder), so that a link stays a link and the
// file it names is the one replaced. A dangling link gives the path it
// names; nothing when the links go round (more than 40 of them).
std::optional<std::string> FollowLinks(const std::string& path);
