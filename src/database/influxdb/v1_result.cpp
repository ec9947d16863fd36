#include "database/influxdb/v1_result.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "models/database_error.hpp"
#include "utils/json/answer_parse.hpp"
#include "utils/json/writer.hpp"
#include "utils/memory.hpp"

namespace quorvanta::database::influxdb {
namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kMaxBlock = std::size_t(64) << 20;

// Hands out memory by bumping a pointer through blocks of whole huge pages; frees nothing
// before it goes. First-touch page faults dominate building a large answer on fresh 4 KiB
// pages, and a large answer is dropped all at once anyway.
class AnswerArena final : public boost::json::memory_resource {
 public:
  explicit AnswerArena(std::size_t first_block) : next_size_(round_up(first_block, kHugePage)) {}
  ~AnswerArena() override {
    for (void* block : blocks_) std::free(block);
  }
  AnswerArena(const AnswerArena&) = delete;
  AnswerArena& operator=(const AnswerArena&) = delete;

 private:
  static std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

  void* do_allocate(std::size_t n, std::size_t align) override {
    std::lock_guard lock(mutex_);
    std::uintptr_t at = round_up(current_, align);
    if (at + n > end_) {
      const std::size_t size = std::max(next_size_, round_up(n + align, kHugePage));
      void* block = std::aligned_alloc(kHugePage, size);
      if (block == nullptr) throw std::bad_alloc();
      utils::advise_huge_pages(block, size);
      blocks_.push_back(block);
      current_ = reinterpret_cast<std::uintptr_t>(block);
      end_ = current_ + size;
      next_size_ = std::min(next_size_ * 2, kMaxBlock);
      at = round_up(current_, align);
    }
    current_ = at + n;
    return reinterpret_cast<void*>(at);
  }

  void do_deallocate(void*, std::size_t, std::size_t) override {}

  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex mutex_;  // copies of the values may be made from several threads
  std::vector<void*> blocks_;
  std::uintptr_t current_ = 0;
  std::uintptr_t end_ = 0;
  std::size_t next_size_;
};

}  // namespace

boost::json::value parse_v1_answer(std::string_view body) {
  // The values of an answer take about three times its text.
  boost::json::storage_ptr storage =
      body.size() >= kV1ArenaThreshold
          ? boost::json::make_shared_resource<AnswerArena>(std::min(body.size() * 3, kMaxBlock))
          : boost::json::storage_ptr();
  return json::parse_answer(body, std::move(storage));
}

namespace {

std::optional<std::map<std::string, std::string>> take_tags(const boost::json::value* tags) {
  const auto* object = tags ? tags->if_object() : nullptr;
  if (!object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : *object)
    out.insert_or_assign(std::string(key), value.is_string() ? std::string(value.get_string())
                                                             : json::write_value(value));
  return out;
}

// One series object; nothing when the plain reading passes it over.
std::optional<models::Series> take_series(boost::json::value& value, V1Reading reading) {
  const bool driver = reading == V1Reading::Driver;
  auto* object = value.if_object();
  auto* columns = object ? object->if_contains("columns") : nullptr;
  if (columns && !columns->is_array()) columns = nullptr;
  if (!object || !columns) {
    if (driver) throw models::DatabaseError::query("缺少 columns 字段");
    if (!object) return std::nullopt;
  }
  models::Series series;
  if (const auto* name = object->if_contains("name"); name && name->is_string())
    series.name = name->get_string();
  series.tags = take_tags(object->if_contains("tags"));
  if (columns) {
    series.columns.reserve(columns->get_array().size());
    for (const auto& c : columns->get_array()) {
      if (c.is_string())
        series.columns.emplace_back(c.get_string());
      else if (driver)
        series.columns.emplace_back();
    }
  }
  if (auto* values = object->if_contains("values"); values && values->is_array()) {
    auto& rows = values->get_array();
    series.values.reserve(rows.size());
    for (auto& row : rows) {
      if (auto* cells = row.if_array())
        series.values.push_back(std::move(*cells));
      else if (driver)
        series.values.emplace_back();
    }
  }
  return series;
}

models::QueryResultItem take_statement(boost::json::value& value, V1Reading reading) {
  models::QueryResultItem item;
  auto* statement = value.if_object();
  if (!statement) return item;
  if (const auto* error = statement->if_contains("error")) {
    if (error->is_string())
      item.error = std::string(error->get_string());
    else if (reading == V1Reading::Plain)
      item.error = "Unknown error";
  }
  auto* series = statement->if_contains("series");
  if (!series || !series->is_array() || series->get_array().empty()) return item;
  auto& list = item.series.emplace();
  list.reserve(series->get_array().size());
  for (auto& s : series->get_array())
    if (auto taken = take_series(s, reading)) list.push_back(std::move(*taken));
  if (list.empty()) item.series.reset();
  return item;
}

}  // namespace

std::vector<models::QueryResultItem> take_v1_statements(boost::json::value& answer,
                                                        V1Reading reading) {
  auto* top = answer.if_object();
  auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array()) {
    if (reading == V1Reading::Plain) return {};
    throw models::DatabaseError::query("响应格式错误：缺少 results 字段");
  }
  auto& elements = results->get_array();
  if (reading == V1Reading::Driver && elements.size() == 1)
    if (const auto* object = elements[0].if_object())
      if (const auto* error = object->if_contains("error"); error && error->is_string())
        throw models::DatabaseError::query(std::string(error->get_string()));
  std::vector<models::QueryResultItem> items;
  items.reserve(elements.size());
  for (auto& element : elements) items.push_back(take_statement(element, reading));
  return items;
}

std::vector<models::QueryResultItem> decode_v1_query_answer(std::string_view body) {
  boost::json::value answer = parse_v1_answer(body);
  return take_v1_statements(answer);
}

}  // namespace quorvanta::database::influxdb
