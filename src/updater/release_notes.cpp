#include "updater/release_notes.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "updater/error.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET(quorvanta::log_modules::kUpdater);

namespace quorvanta::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxNotesFile = std::uintmax_t{4} << 20;

// A file name the notes folder may hold: one component, UTF-8, ending in ".md" after a stem.
bool is_notes_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".md") && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != ".." && text::is_valid_utf8(name);
}

// The file inside the notes folder when it is one, after links; nothing otherwise.
std::optional<fs::path> notes_file(const fs::path& folder, std::string_view name) {
  try {
    fs::path resolved = paths::resolve_inside(folder, fs::path(std::string(name)));
    std::error_code ec;
    if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<fs::path> release_notes_bases() {
  std::vector<fs::path> bases;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path())
    bases.push_back(exe.parent_path().parent_path() / "share/quorvanta");
  if (auto data = paths::data_dir()) bases.push_back(*data);
  if (!ec && exe.has_parent_path()) bases.push_back(exe.parent_path());
  return bases;
}

std::vector<std::string> list_release_notes(const std::vector<fs::path>& bases) {
  std::vector<std::string> names;
  for (const auto& base : bases) {
    const fs::path folder = base / kNotesFolder;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_notes_name(name) && notes_file(folder, name)) names.push_back(name);
    }
    if (ec) QLOG_WARN("读取发行说明目录失败: {}", ec.message());
    break;
  }
  std::sort(names.begin(), names.end());
  return names;
}

models::ReleaseNotesFile read_release_notes(const std::vector<fs::path>& bases,
                                            std::string_view path) {
  const std::string not_found = fmt::format("Release notes file not found: {}", path);
  std::string_view name = path;
  const std::string prefix = std::string(kNotesFolder) + "/";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  if (!is_notes_name(name)) throw UpdateError(not_found);

  for (const auto& base : bases) {
    auto file = notes_file(base / kNotesFolder, name);
    if (!file) continue;
    std::error_code ec;
    if (fs::file_size(*file, ec) > kMaxNotesFile || ec) continue;
    std::string content;
    std::string error;
    if (!paths::read_file(*file, content, error) || !text::is_valid_utf8(content)) continue;
    return models::ReleaseNotesFile{std::string(name), std::move(content)};
  }
  throw UpdateError(not_found);
}

}  // namespace quorvanta::updater
