#pragma once
// The grid of flatten_series for series whose rows are read one at a time: each series is
// described (name, tags, columns, widest row) before any row is placed, so the rows themselves
// never need to be held.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/query_result.hpp"

namespace quorvanta::models {

class SeriesGridLayout {
 public:
  // Describes the next series (they are numbered 0, 1, ... in the order given); `width` is the
  // cell count of its widest row when that exceeds its columns.
  std::size_t add(const std::string& name,
                  const std::optional<std::map<std::string, std::string>>& tags,
                  const std::vector<std::string>& columns, std::size_t width);
  std::size_t size() const { return series_.size(); }

  // Fixes the grid once every series is described; nothing may be added after.
  void finish();
  const std::vector<std::string>& columns() const { return columns_; }
  // The grid row of a row of the series: its name and tag values first, cells it does not have
  // null.
  Row place(std::size_t series, const Row& row) const;
  // The same grid row as text, appended to `out`, from the written texts of the row's cells.
  void place_text(std::size_t series, const std::vector<std::string_view>& cells,
                  std::string& out) const;

 private:
  // Series with the same columns and width share their cells' grid positions.
  struct Shape {
    std::vector<std::string> columns;
    std::size_t width = 0;
    std::vector<std::size_t> positions;
  };
  struct Described {
    std::string name;
    std::optional<std::map<std::string, std::string>> tags;
    std::size_t shape = 0;
  };

  std::vector<Shape> shapes_;
  std::vector<Described> series_;
  std::vector<std::string> columns_;
  std::map<std::string, std::size_t> tag_positions_;
  // The lead cells of the series placed last: rows come series by series.
  mutable std::optional<std::size_t> lead_of_;
  mutable Row lead_;
  mutable std::optional<std::size_t> lead_text_of_;
  mutable std::vector<std::string> lead_text_;
  mutable std::vector<std::string_view> cells_;
};

}  // namespace quorvanta::models
