/*
 * Defines how the performance records are written as JSON. Each constexpr tuple pairs a JSON key
 * with a pointer to the member that holds its value, and the macros at the end bind each tuple to
 * its record type and a type name. The order inside a tuple is the key order of the output, so
 * moving an entry changes the answer. Keys are spelled out separately from the members, so
 * renaming a member leaves the interface unchanged, while changing a string here breaks whoever
 * reads that key.
 */
#include "services/monitoring/performance_records.hpp"

namespace {
using quorvanta::json::field;
using namespace quorvanta::services::monitoring;

// Keys here equal the member names. A member added to the struct stays out of the JSON until it
// gets an entry in its tuple; the compiler does not point out the gap.
constexpr auto kQueryMetricFields =
    std::make_tuple(field("id", &QueryMetric::id), field("query", &QueryMetric::query),
                    field("database", &QueryMetric::database),
                    field("execution_time", &QueryMetric::execution_time),
                    field("timestamp", &QueryMetric::timestamp),
                    field("rows_returned", &QueryMetric::rows_returned),
                    field("connection_id", &QueryMetric::connection_id),
                    field("optimization", &QueryMetric::optimization));
// The optional figures come out as null when nothing was measured, with their keys still present,
// so a reader can tell an unknown total_queries from a counted 0.
constexpr auto kQueryPerformanceFields = std::make_tuple(
    field("total_queries", &QueryPerformanceMetrics::total_queries),
    field("average_execution_time", &QueryPerformanceMetrics::average_execution_time),
    field("slow_query_threshold", &QueryPerformanceMetrics::slow_query_threshold),
    field("slow_query_count", &QueryPerformanceMetrics::slow_query_count),
    field("error_rate", &QueryPerformanceMetrics::error_rate),
    field("queries_per_second", &QueryPerformanceMetrics::queries_per_second),
    field("peak_qps", &QueryPerformanceMetrics::peak_qps),
    field("time_range", &QueryPerformanceMetrics::time_range));
// memory_usage and cpu_usage are plain doubles, so their unmeasured state is NaN rather than an
// empty optional; both end up as null. The unavailable list then names such figures.
constexpr auto kHealthFields =
    std::make_tuple(field("connection_id", &ConnectionHealthMetrics::connection_id),
                    field("status", &ConnectionHealthMetrics::status),
                    field("response_time", &ConnectionHealthMetrics::response_time),
                    field("uptime", &ConnectionHealthMetrics::uptime),
                    field("last_check", &ConnectionHealthMetrics::last_check),
                    field("error_count", &ConnectionHealthMetrics::error_count),
                    field("warning_count", &ConnectionHealthMetrics::warning_count),
                    field("memory_usage", &ConnectionHealthMetrics::memory_usage),
                    field("cpu_usage", &ConnectionHealthMetrics::cpu_usage),
                    field("unavailable", &ConnectionHealthMetrics::unavailable));
// From here the storage records use camelCase keys over snake_case members. For example, a
// database with size 2048 and no known oldest_point gives "size": 2048 and "oldestPoint": null.
constexpr auto kStorageInfoFields = std::make_tuple(
    field("name", &DatabaseStorageInfo::name), field("size", &DatabaseStorageInfo::size),
    field("measurementCount", &DatabaseStorageInfo::measurement_count),
    field("seriesCount", &DatabaseStorageInfo::series_count),
    field("pointCount", &DatabaseStorageInfo::point_count),
    field("oldestPoint", &DatabaseStorageInfo::oldest_point),
    field("newestPoint", &DatabaseStorageInfo::newest_point),
    field("compressionRatio", &DatabaseStorageInfo::compression_ratio),
    field("unavailable", &DatabaseStorageInfo::unavailable));
// Same camelCase style as the report that carries these entries, so the whole storage part reads
// alike.
constexpr auto kStorageRecommendationFields =
    std::make_tuple(field("recommendationType", &StorageRecommendation::recommendation_type),
                    field("description", &StorageRecommendation::description),
                    field("estimatedSavings", &StorageRecommendation::estimated_savings),
                    field("priority", &StorageRecommendation::priority),
                    field("action", &StorageRecommendation::action));
// databases and recommendations are lists of records, whose entries take their keys from the two
// tuples above. This record and each database entry have an unavailable list of their own.
constexpr auto kStorageReportFields = std::make_tuple(
    field("databases", &StorageAnalysisReport::databases),
    field("totalSize", &StorageAnalysisReport::total_size),
    field("compressionRatio", &StorageAnalysisReport::compression_ratio),
    field("retentionPolicyEffectiveness", &StorageAnalysisReport::retention_policy_effectiveness),
    field("recommendations", &StorageAnalysisReport::recommendations),
    field("unavailable", &StorageAnalysisReport::unavailable));
// Snake_case at this level, but the value under storage_analysis keeps the camelCase keys of its
// own tuple. Key style belongs to the record, not to the answer it is nested in.
constexpr auto kMetricsFields =
    std::make_tuple(field("query_performance", &PerformanceMetrics::query_performance),
                    field("connection_health", &PerformanceMetrics::connection_health),
                    field("system_resources", &PerformanceMetrics::system_resources),
                    field("slow_queries", &PerformanceMetrics::slow_queries),
                    field("storage_analysis", &PerformanceMetrics::storage_analysis),
                    field("unavailable", &PerformanceMetrics::unavailable));
// Shared by the four chart series of PerformanceMetricsResult. The timestamp is already text in
// the struct, so its format is settled by whoever builds the point.
constexpr auto kPointFields = std::make_tuple(field("timestamp", &MetricPoint::timestamp),
                                              field("value", &MetricPoint::value));
// The members are optional one by one, so bytes may be reported while operation counts are null.
constexpr auto kDiskIoFields = std::make_tuple(field("readBytes", &DiskIoMetrics::read_bytes),
                                               field("writeBytes", &DiskIoMetrics::write_bytes),
                                               field("readOps", &DiskIoMetrics::read_ops),
                                               field("writeOps", &DiskIoMetrics::write_ops));
// Directions are named in and out here, where the disk record says read and write; the two are not
// interchangeable for a reader.
constexpr auto kNetworkIoFields = std::make_tuple(
    field("bytesIn", &NetworkIoMetrics::bytes_in), field("bytesOut", &NetworkIoMetrics::bytes_out),
    field("packetsIn", &NetworkIoMetrics::packets_in),
    field("packetsOut", &NetworkIoMetrics::packets_out));
// The chart answer is camelCase throughout its own level. It carries the same storage record as
// PerformanceMetrics, but under "storageAnalysis" instead of "storage_analysis", so a reader of
// one answer cannot reuse the key of the other.
constexpr auto kResultFields =
    std::make_tuple(field("queryExecutionTime", &PerformanceMetricsResult::query_execution_time),
                    field("writeLatency", &PerformanceMetricsResult::write_latency),
                    field("memoryUsage", &PerformanceMetricsResult::memory_usage),
                    field("cpuUsage", &PerformanceMetricsResult::cpu_usage),
                    field("diskIo", &PerformanceMetricsResult::disk_io),
                    field("networkIo", &PerformanceMetricsResult::network_io),
                    field("storageAnalysis", &PerformanceMetricsResult::storage_analysis),
                    field("unavailable", &PerformanceMetricsResult::unavailable));
// Back to snake_case, visible only in detected_at since the other keys are single words. Type,
// severity and status are free strings, so nothing here checks their values.
constexpr auto kBottleneckFields = std::make_tuple(
    field("id", &PerformanceBottleneck::id), field("type", &PerformanceBottleneck::type),
    field("severity", &PerformanceBottleneck::severity),
    field("title", &PerformanceBottleneck::title),
    field("description", &PerformanceBottleneck::description),
    field("impact", &PerformanceBottleneck::impact),
    field("duration", &PerformanceBottleneck::duration),
    field("frequency", &PerformanceBottleneck::frequency),
    field("status", &PerformanceBottleneck::status),
    field("detected_at", &PerformanceBottleneck::detected_at),
    field("recommendations", &PerformanceBottleneck::recommendations));
}  // namespace

// Each line needs its QV_JSON_RECORD declaration in the header. The records can be named without
// their namespace because the using-directive in the unnamed namespace above also reaches the rest
// of the file. The tuple must belong to the same record as the first argument.
QV_JSON_RECORD_IMPL(QueryMetric, "QueryMetric", kQueryMetricFields)
QV_JSON_RECORD_IMPL(QueryPerformanceMetrics, "QueryPerformanceMetrics", kQueryPerformanceFields)
QV_JSON_RECORD_IMPL(ConnectionHealthMetrics, "ConnectionHealthMetrics", kHealthFields)
QV_JSON_RECORD_IMPL(DatabaseStorageInfo, "DatabaseStorageInfo", kStorageInfoFields)
QV_JSON_RECORD_IMPL(StorageRecommendation, "StorageRecommendation", kStorageRecommendationFields)
QV_JSON_RECORD_IMPL(StorageAnalysisReport, "StorageAnalysisReport", kStorageReportFields)
QV_JSON_RECORD_IMPL(PerformanceMetrics, "PerformanceMetrics", kMetricsFields)
QV_JSON_RECORD_IMPL(MetricPoint, "MetricPoint", kPointFields)
QV_JSON_RECORD_IMPL(DiskIoMetrics, "DiskIoMetrics", kDiskIoFields)
QV_JSON_RECORD_IMPL(NetworkIoMetrics, "NetworkIoMetrics", kNetworkIoFields)
QV_JSON_RECORD_IMPL(PerformanceMetricsResult, "PerformanceMetricsResult", kResultFields)
QV_JSON_RECORD_IMPL(PerformanceBottleneck, "PerformanceBottleneck", kBottleneckFields)
