#pragma once
// The release notes the application carries: Markdown files in "docs/release-notes" under one
// of its folders (the resource folder, the data folder, the folder of the executable).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/update.hpp"

namespace quorvanta::updater {

inline constexpr std::string_view kNotesFolder = "docs/release-notes";

// The folders that may hold docs/release-notes, in order of preference; those the system
// cannot name are left out.
std::vector<std::filesystem::path> release_notes_bases();

// The ".md" files (regular, after links, inside the folder) of the first base whose notes
// folder exists, sorted by bytes; empty when none exists.
std::vector<std::string> list_release_notes(const std::vector<std::filesystem::path>& bases);

// One file by its name, given alone or as "docs/release-notes/<name>": the first base whose
// notes folder holds it as UTF-8 text. Any other path, and a file that no base holds, is
// refused with UpdateError("Release notes file not found: <path>").
models::ReleaseNotesFile read_release_notes(const std::vector<std::filesystem::path>& bases,
                                            std::string_view path);

}  // namespace quorvanta::updater
