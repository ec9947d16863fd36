/*
 * Plain data carriers without behaviour: the commands fill them and the JSON layer writes them
 * out. PerformanceMetrics and PerformanceMetricsResult are the two composite answers, and both
 * embed a StorageAnalysisReport; the smaller records are their parts or answers of their own.
 * Adding a member takes two steps: the struct here and the matching field tuple in
 * performance_records.cpp.
 */
#pragma once
// The records the performance commands answer with, in their declared key order. A figure that
// nothing measured is null (NaN for a float) and named in the `unavailable` list of its record.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "services/monitoring/system_sampler.hpp"
#include "services/query/query_advice.hpp"
#include "utils/guarded.hpp"
#include "utils/json/record.hpp"
#include "utils/time.hpp"

namespace quorvanta::services::monitoring {

// One measured or sample query with its advice; also an entry of the query metric store.
struct QueryMetric {
  std::string id;
  std::string query;
  std::string database;
  std::uint64_t execution_time = 0;  // ms
  // Value-initialised to the clock's epoch, not to the present, so whoever creates the entry must
  // set it.
  time::Timestamp timestamp{};
  std::uint64_t rows_returned = 0;
  std::string connection_id;
  // Nothing when no advice is attached to the query.
  std::optional<QueryOptimizationResult> optimization;
};

// The slow queries reported by the interface, oldest first, at most kCapacity.
struct QueryMetricList {
  // The deque does not enforce this limit; the code that appends has to keep to it. As entries run
  // oldest first, the front is the one to drop, which a deque does without moving the rest.
  static constexpr std::size_t kCapacity = 1000;
  std::deque<QueryMetric> entries;
};
using QueryMetricStore = utils::Guarded<QueryMetricList>;

// Figures the server does not report are nothing (written as null), never a measured 0.
struct QueryPerformanceMetrics {
  std::optional<std::uint64_t> total_queries;
  std::optional<double> average_execution_time;  // ms
  // Not optional: it is a limit, not a measurement, and slow_query_count is read against it.
  std::uint64_t slow_query_threshold = 1000;
  std::optional<std::uint64_t> slow_query_count;
  // The default 0.0 reads as a measured zero. When the rate is unknown, the code filling the
  // record must set NaN itself and list the name; the same holds for the other plain doubles in
  // these records.
  double error_rate = 0.0;
  std::optional<double> queries_per_second;
  std::optional<double> peak_qps;
  std::string time_range;
};

// The state of one connection at last_check. Error and warning counts have no null form, so they
// are written as 0 when left unset.
struct ConnectionHealthMetrics {
  std::string connection_id;
  std::string status;
  std::uint64_t response_time = 0;      // ms
  std::optional<std::uint64_t> uptime;  // s since the connection was last connected
  time::Timestamp last_check{};
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  double memory_usage = 0.0;
  double cpu_usage = 0.0;
  std::vector<std::string> unavailable;
};

// Figures of one database. Each optional is independent: a server may give the size but no point
// count, and only the missing names go into unavailable.
struct DatabaseStorageInfo {
  std::string name;
  std::optional<std::uint64_t> size;  // bytes on disk
  std::optional<std::uint64_t> measurement_count;
  std::optional<std::uint64_t> series_count;
  std::optional<std::uint64_t> point_count;
  std::optional<time::Timestamp> oldest_point;
  std::optional<time::Timestamp> newest_point;
  double compression_ratio = 0.0;
  std::vector<std::string> unavailable;
};

struct StorageRecommendation {
  std::string recommendation_type;
  std::string description;
  // Has no null form, unlike the sizes in the report, so an unset value is written as 0.
  std::uint64_t estimated_savings = 0;
  std::string priority;
  std::string action;
};

struct StorageAnalysisReport {
  std::vector<DatabaseStorageInfo> databases;
  // Nothing means the total is unknown, which differs from a total of 0 bytes.
  std::optional<std::uint64_t> total_size;
  double compression_ratio = 0.0;
  double retention_policy_effectiveness = 0.0;
  std::vector<StorageRecommendation> recommendations;
  std::vector<std::string> unavailable;
};

struct PerformanceMetrics {
  QueryPerformanceMetrics query_performance;
  std::vector<ConnectionHealthMetrics> connection_health;
  SystemResourceMetrics system_resources;
  std::vector<QueryMetric> slow_queries;
  StorageAnalysisReport storage_analysis;
  // For the gaps of the whole overview; the health and storage records inside keep their own lists
  // as well.
  std::vector<std::string> unavailable;
};

// One chart point. The time is text rather than time::Timestamp, so points cannot be compared or
// shifted in time without parsing.
struct MetricPoint {
  std::string timestamp;
  double value = 0.0;
};

struct DiskIoMetrics {
  std::optional<std::uint64_t> read_bytes;
  std::optional<std::uint64_t> write_bytes;
  std::optional<std::uint64_t> read_ops;
  std::optional<std::uint64_t> write_ops;
};

struct NetworkIoMetrics {
  std::optional<std::uint64_t> bytes_in;
  std::optional<std::uint64_t> bytes_out;
  std::optional<std::uint64_t> packets_in;
  std::optional<std::uint64_t> packets_out;
};

// An empty series means there is nothing to draw, whereas the disk and network figures show their
// gaps one by one as null.
struct PerformanceMetricsResult {
  std::vector<MetricPoint> query_execution_time;
  std::vector<MetricPoint> write_latency;
  std::vector<MetricPoint> memory_usage;
  std::vector<MetricPoint> cpu_usage;
  DiskIoMetrics disk_io;
  NetworkIoMetrics network_io;
  StorageAnalysisReport storage_analysis;
  std::vector<std::string> unavailable;
};

// One finding with its advice. The defaults describe a fresh one: seen once, still active, no
// duration yet. The id and detected_at have no useful default and must be filled in.
struct PerformanceBottleneck {
  std::string id;
  std::string type;
  std::string severity;
  std::string title;
  std::string description;
  std::string impact;
  std::uint64_t duration = 0;
  std::uint64_t frequency = 1;
  std::string status = "active";
  time::Timestamp detected_at{};
  std::vector<std::string> recommendations;
};

}  // namespace quorvanta::services::monitoring

// These stand at global scope with fully qualified names, after the namespace is closed. Each
// declares the JSON support of one record, and its QV_JSON_RECORD_IMPL counterpart in
// performance_records.cpp supplies the definition.
QV_JSON_RECORD(quorvanta::services::monitoring::QueryMetric);
QV_JSON_RECORD(quorvanta::services::monitoring::QueryPerformanceMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::ConnectionHealthMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::DatabaseStorageInfo);
QV_JSON_RECORD(quorvanta::services::monitoring::StorageRecommendation);
QV_JSON_RECORD(quorvanta::services::monitoring::StorageAnalysisReport);
QV_JSON_RECORD(quorvanta::services::monitoring::PerformanceMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::MetricPoint);
QV_JSON_RECORD(quorvanta::services::monitoring::DiskIoMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::NetworkIoMetrics);
QV_JSON_RECORD(quorvanta::services::monitoring::PerformanceMetricsResult);
QV_JSON_RECORD(quorvanta::services::monitoring::PerformanceBottleneck);
