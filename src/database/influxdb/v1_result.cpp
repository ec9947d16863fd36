#include "database/influxdb/v1_result.hpp"


#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>


#include <boost/json/memory_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/storage_ptr.hpp>

#include "models/database_error.hpp"
#include "utils/json/error.hpp"
#include "utils/json/text_document.hpp"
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
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;
  // The values of an answer take about three times its text.
  boost::json::storage_ptr storage =
      body.size() >= kV1ArenaThreshold
          ? boost::json::make_shared_resource<AnswerArena>(std::min(body.size() * 3, kMaxBlock))
          : boost::json::storage_ptr();
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec, std::move(storage), options);
  if (ec) throw json::JsonError(ec.message());
  return answer;
}

V1Table take_v1_table(boost::json::value& answer) {
  V1Table table;
  auto* top = answer.if_object();
  auto* results = top ? top->if_contains("results") : nullptr;
  if (!results || !results->is_array())
    throw models::DatabaseError::query("响应格式错误：缺少 results 字段");
  auto& items = results->get_array();
  if (items.empty() || !items[0].is_object()) return table;
  auto& first = items[0].get_object();
  if (auto* error = first.if_contains("error"); error && error->is_string())
    throw models::DatabaseError::query(std::string(error->get_string()));
  auto* series = first.if_contains("series");
  if (!series || !series->is_array() || series->get_array().empty()) return table;
  auto* head = series->get_array()[0].if_object();
  auto* columns = head ? head->if_contains("columns") : nullptr;
  if (!columns || !columns->is_array()) throw models::DatabaseError::query("缺少 columns 字段");

  table.columns.reserve(columns->get_array().size());
  for (const auto& c : columns->get_array())
    table.columns.emplace_back(c.is_string() ? std::string_view(c.get_string()) : std::string_view());
  if (auto* values = head->if_contains("values"); values && values->is_array()) {
    auto& rows = values->get_array();
    table.rows.reserve(rows.size());
    for (auto& row : rows) {
      if (auto* cells = row.if_array()) table.rows.push_back(std::move(*cells));
      else table.rows.emplace_back();
    }
  }
  return table;
}

V1Table decode_v1_query_answer(std::string_view body) {
  boost::json::value answer = parse_v1_answer(body);
  return take_v1_table(answer);
}

}  // namespace quorvanta::database::influxdb
