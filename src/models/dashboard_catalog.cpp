/*
 * Holds the chart kinds and colour schemes as constant tables and builds a new JSON array from
 * them on each call, so a caller may change its result without affecting the next one.
 */
#include "models/dashboard_catalog.hpp"

#include <array>
#include <string_view>

#include <boost/json/object.hpp>

namespace quorvanta::models {
namespace {

struct ChartType {
  std::string_view id, name, description, icon, category;
};

// The icon is a separate name and often differs from the id: gauge uses "dashboard" and scatter
// "dot-chart". The size 8 is fixed by hand: an extra row fails to compile, but a missing one
// leaves an entry of empty texts, so change the number with the rows.
constexpr std::array<ChartType, 8> kChartTypes{{
    {"line", "折线图", "显示数据随时间的变化趋势", "line-chart", "time-series"},
    {"bar", "柱状图", "比较不同类别的数据", "bar-chart", "categorical"},
    {"pie", "饼图", "显示数据的比例关系", "pie-chart", "proportion"},
    {"area", "面积图", "显示数据的累积变化", "area-chart", "time-series"},
    {"scatter", "散点图", "显示两个变量之间的关系", "dot-chart", "correlation"},
    {"gauge", "仪表盘", "显示单个指标的当前值", "dashboard", "metric"},
    {"table", "表格", "以表格形式显示详细数据", "table", "data"},
    {"metric", "指标卡", "显示关键指标的数值", "number", "metric"},
}};

struct ColorScheme {
  std::string_view id, name;
  std::array<std::string_view, 8> colors;
};

// The default scheme mixes eight distinct hues, while the other four run from dark to light, so
// the order of the colours matters.
constexpr std::array<ColorScheme, 5> kColorSchemes{{
    {"default",
     "默认",
     {"#1890ff", "#52c41a", "#faad14", "#f5222d", "#722ed1", "#13c2c2", "#eb2f96", "#fa541c"}},
    {"blue",
     "蓝色系",
     {"#0050b3", "#1890ff", "#40a9ff", "#69c0ff", "#91d5ff", "#bae7ff", "#d6f7ff", "#e6f7ff"}},
    {"green",
     "绿色系",
     {"#135200", "#389e0d", "#52c41a", "#73d13d", "#95de64", "#b7eb8f", "#d9f7be", "#f6ffed"}},
    {"purple",
     "紫色系",
     {"#391085", "#531dab", "#722ed1", "#9254de", "#b37feb", "#d3adf7", "#efdbff", "#f9f0ff"}},
    {"orange",
     "橙色系",
     {"#ad2102", "#d4380d", "#fa541c", "#ff7a45", "#ff9c6e", "#ffbb96", "#ffd8bf", "#fff2e8"}},
}};

}  // namespace

boost::json::array chart_types() {
  boost::json::array out;
  out.reserve(kChartTypes.size());
  for (const auto& t : kChartTypes) {
    out.push_back(boost::json::object{{"id", t.id},
                                      {"name", t.name},
                                      {"description", t.description},
                                      {"icon", t.icon},
                                      {"category", t.category}});
  }
  return out;
}

boost::json::array color_schemes() {
  boost::json::array out;
  out.reserve(kColorSchemes.size());
  for (const auto& s : kColorSchemes) {
    // Boost.JSON copies each text into a string of its own, so the result does not depend on the
    // tables.
    boost::json::array colors(s.colors.begin(), s.colors.end());
    out.push_back(boost::json::object{{"id", s.id}, {"name", s.name}, {"colors", colors}});
  }
  return out;
}

}  // namespace quorvanta::models
