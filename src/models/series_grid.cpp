/*
 * Lays rows of differently shaped series into one shared grid, as cell values or as JSON text. The
 * calls go in order: add() for each series, then finish(), which fixes the column names and the
 * target position of each cell, then place() or place_text() for the rows. Series with equal
 * columns and width share one shape, so positions are worked out once per shape. The const placing
 * methods keep the last series' lead cells in mutable caches, so concurrent calls on one layout
 * need a lock outside.
 */
#include "models/series_grid.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "utils/json/writer.hpp"

namespace quorvanta::models {

std::size_t SeriesGridLayout::add(const std::string& name,
                                  const std::optional<std::map<std::string, std::string>>& tags,
                                  const std::vector<std::string>& columns, std::size_t width) {
  width = std::max(width, columns.size());
  std::size_t shape = shapes_.size();
  // The newest shape is tried first, so a run of alike series skips the scan.
  if (!shapes_.empty() && shapes_.back().width == width && shapes_.back().columns == columns) {
    shape = shapes_.size() - 1;
  } else {
    for (std::size_t i = 0; i < shapes_.size(); ++i)
      if (shapes_[i].width == width && shapes_[i].columns == columns) shape = i;
    if (shape == shapes_.size()) shapes_.push_back({columns, width, {}});
  }
  series_.push_back({name, tags, shape});
  return series_.size() - 1;
}

void SeriesGridLayout::finish() {
  // A grid column is a name and its occurrence within a series; a tag key is occurrence 0.
  using Key = std::pair<std::string, std::size_t>;
  std::vector<Key> keys;
  std::map<Key, std::size_t> position;
  const auto column_of = [&](Key key) {
    // Positions start at 1 because column 0 is the series name. The key has been moved from by the
    // next line, hence the copy from it->first.
    auto [it, added] = position.try_emplace(std::move(key), keys.size() + 1);
    if (added) keys.push_back(it->first);
    return it->second;
  };

  for (const auto& series : series_)
    if (series.tags)
      for (const auto& tag : *series.tags) tag_positions_[tag.first] = column_of({tag.first, 0});

  // Shapes are numbered in the order of their first series, so this is the order in which the
  // series name their cells. Cells past a series' columns count as unnamed ones.
  for (Shape& shape : shapes_) {
    std::map<std::string_view, std::size_t> seen;
    shape.positions.reserve(shape.width);
    for (std::size_t i = 0; i < shape.width; ++i) {
      const std::string_view name =
          i < shape.columns.size() ? std::string_view(shape.columns[i]) : std::string_view();
      // Columns {"v", "v"} with width 3 give the keys (v, 0), (v, 1) and ("", 0). A column named
      // like a tag key gets the tag's position, and its cell then overwrites the tag value.
      shape.positions.push_back(column_of({std::string(name), seen[name]++}));
    }
  }

  columns_.clear();
  columns_.reserve(keys.size() + 1);
  columns_.emplace_back("name");
  std::set<std::string> used{"name"};
  for (const auto& [name, occurrence] : keys) {
    const std::string base = occurrence == 0 ? name : fmt::format("{}_{}", name, occurrence);
    std::string shown = base;
    // Suffixes are tried until the name is free: a tag called "name" is shown as "name_1".
    for (std::size_t n = 1; used.count(shown) != 0; ++n) shown = fmt::format("{}_{}", base, n);
    used.insert(shown);
    columns_.push_back(std::move(shown));
  }
}

Row SeriesGridLayout::place(std::size_t series, const Row& row) const {
  const Described& described = series_.at(series);
  if (lead_of_ != series) {
    lead_ = Row(columns_.size());
    lead_[0] = described.name;
    if (described.tags)
      for (const auto& [key, value] : *described.tags) lead_[tag_positions_.at(key)] = value;
    lead_of_ = series;
  }
  const std::vector<std::size_t>& positions = shapes_[described.shape].positions;
  Row out(lead_);
  for (std::size_t i = 0; i < row.size() && i < positions.size(); ++i) out[positions[i]] = row[i];
  return out;
}

void SeriesGridLayout::place_text(std::size_t series, const std::vector<std::string_view>& cells,
                                  std::string& out) const {
  const Described& described = series_.at(series);
  if (lead_text_of_ != series) {
    lead_text_.assign(columns_.size(), "null");
    // The cell holds "null" and append_escaped adds to the end, so it is emptied first.
    lead_text_[0].clear();
    json::append_escaped(lead_text_[0], described.name);
    if (described.tags)
      for (const auto& [key, value] : *described.tags) {
        std::string& cell = lead_text_[tag_positions_.at(key)];
        cell.clear();
        json::append_escaped(cell, value);
      }
    lead_text_of_ = series;
  }
  const std::vector<std::size_t>& positions = shapes_[described.shape].positions;
  // These are views into lead_text_ and the caller's texts, valid during this call only.
  cells_.assign(lead_text_.begin(), lead_text_.end());
  for (std::size_t i = 0; i < cells.size() && i < positions.size(); ++i)
    cells_[positions[i]] = cells[i];
  out.push_back('[');
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(cells_[i]);
  }
  out.push_back(']');
}

}  // namespace quorvanta::models
