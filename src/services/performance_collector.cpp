#include "services/performance_collector.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/runtime.hpp"
#include "services/monitoring/system_sampler.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::services::performance_collector");

namespace quorvanta::services {

namespace asio = boost::asio;

namespace {

std::string display_number(double v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> machine_memory_bytes() {
  const auto m = monitoring::read_memory("/proc");
  return {m.total, m.used};
}

MachineSample sample_machine() {
  auto first = monitoring::read_cpu_times("/proc");
  auto [total, used] = machine_memory_bytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = monitoring::read_cpu_times("/proc");
  float cpu = 0.0f;
  if (first && second && second->total > first->total) {
    auto busy = second->busy >= first->busy ? second->busy - first->busy : 0;
    cpu = static_cast<float>(busy) / static_cast<float>(second->total - first->total) * 100.0f;
  }
  MachineSample s;
  s.cpu_usage = static_cast<double>(cpu);
  s.memory_usage = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  return s;
}

std::uint32_t saturating_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

PerformanceHistoryPoint build_history_point(const DataSourceStats& stats,
                                            const MachineSample& sample, time::Timestamp now) {
  double per_minute = 0.0;
  if (stats.last_query_time) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *stats.last_query_time).count();
    if (seconds >= 60) {
      auto minutes = static_cast<double>(seconds / 60);
      per_minute = static_cast<double>(stats.queries_today) / std::max(minutes, 1.0);
    }
  }
  std::uint64_t ended = stats.successful_queries + stats.failed_queries;
  double error_ratio =
      ended == 0 ? 0.0 : static_cast<double>(stats.failed_queries) / static_cast<double>(ended);

  PerformanceHistoryPoint p;
  p.connection_id = stats.connection_id;
  p.database = stats.database;
  p.queries_per_minute = per_minute;
  p.average_latency = stats.average_execution_time;
  p.cpu_usage = sample.cpu_usage;
  p.memory_usage = sample.memory_usage;
  p.timestamp = now;
  p.errors_per_minute = saturating_u32(per_minute * error_ratio);
  return p;
}

// State shared by the collector and every loop it started.
struct PerformanceCollector::Shared {
  std::shared_ptr<PerformanceStats> stats;
  std::chrono::milliseconds interval;
  std::mutex sampler_mutex;  // the machine sampler is used by one tick at a time
  MachineSampler sampler;
  std::mutex tick_mutex;  // ticks never overlap, even across a restart
  std::atomic<std::uint64_t> generation{0};

  void collect();
  // Runs one tick for the loop of `gen`, unless that loop was stopped meanwhile.
  void tick(std::uint64_t gen) {
    std::lock_guard lock(tick_mutex);
    if (generation.load() != gen) return;
    try {
      collect();
    } catch (const std::exception& e) {
      QLOG_WARN("性能数据采集失败: {}", e.what());
    }
  }
};

void PerformanceCollector::Shared::collect() {
  QLOG_DEBUG("开始采集性能数据");
  MachineSample sample;
  {
    std::lock_guard lock(sampler_mutex);
    sample = sampler();
  }
  QLOG_DEBUG("系统资源: CPU {}%, 内存 {}%", display_number(sample.cpu_usage),
             display_number(sample.memory_usage));
  auto entries = stats->get_all_datasource_stats();
  auto now = stats->now();
  for (const auto& entry : entries)
    stats->add_history_point(build_history_point(entry, sample, now));
  QLOG_DEBUG("性能数据采集完成");
  stats->cleanup_expired_history();
}

// One started loop: a timer chain on a strand of the io_context whose ticks run on the blocking
// pool, the next wait armed only when a tick is done. Deadlines advance by the interval from the
// previous one, so missed ticks fire at once until the loop has caught up. A loop ends at its
// first wake-up after the collector's generation has moved on.
struct PerformanceCollector::Loop : std::enable_shared_from_this<Loop> {
  std::shared_ptr<Shared> shared;
  app::Runtime* runtime;
  std::uint64_t generation;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;

  Loop(std::shared_ptr<Shared> s, app::Runtime& rt, std::uint64_t gen)
      : shared(std::move(s)),
        runtime(&rt),
        generation(gen),
        strand(asio::make_strand(rt.io())),
        timer(strand),
        deadline(std::chrono::steady_clock::now()) {}

  bool current() const { return shared->generation.load() == generation; }

  // On the strand.
  void arm() {
    if (!current()) return;
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || !self->current()) return;
      self->deadline += self->shared->interval;
      self->runtime->spawn_blocking([self] {
        self->shared->tick(self->generation);
        asio::post(self->strand, [self] { self->arm(); });
      });
    });
  }
};

PerformanceCollector::PerformanceCollector(std::shared_ptr<PerformanceStats> stats,
                                           std::chrono::milliseconds interval,
                                           MachineSampler sampler)
    : shared_(std::make_shared<Shared>()) {
  shared_->stats = std::move(stats);
  shared_->interval = interval;
  shared_->sampler = std::move(sampler);
}

PerformanceCollector::~PerformanceCollector() {
  stop();
}

void PerformanceCollector::start(app::Runtime& runtime) {
  std::lock_guard lock(control_mutex_);
  if (running_) return;
  running_ = true;
  auto gen = shared_->generation.fetch_add(1) + 1;
  auto loop = std::make_shared<Loop>(shared_, runtime, gen);
  QLOG_INFO("性能数据采集器已启动");
  asio::post(loop->strand, [loop] { loop->arm(); });
}

void PerformanceCollector::stop() {
  std::lock_guard lock(control_mutex_);
  if (!running_) return;
  running_ = false;
  // A stopped loop sees the new generation at its next wake-up and ends there.
  shared_->generation.fetch_add(1);
  // Wait for a tick already under way.
  std::lock_guard tick(shared_->tick_mutex);
}

bool PerformanceCollector::running() const {
  std::lock_guard lock(control_mutex_);
  return running_;
}

void PerformanceCollector::collect_once() {
  std::lock_guard lock(shared_->tick_mutex);
  shared_->collect();
}

}  // namespace quorvanta::services
