#pragma once
// The key of every shared service type: the name the registry lists it under and a command's
// failure names it by when it was never registered. A type without a key below is no shared
// service: registering or looking it up does not compile. A new shared service gets its line
// here.

#include <concepts>
#include <string_view>

namespace quorvanta::base {
class Runtime;
}
namespace quorvanta::utils {
template <typename T>
class Guarded;
class PersistenceManager;
}  // namespace quorvanta::utils
namespace quorvanta::models {
struct AppSettings;
struct UserPreferences;
struct Plugin;
struct APIIntegration;
struct WebhookConfig;
struct AutomationRule;
}  // namespace quorvanta::models
namespace quorvanta::database {
class S3ClientManager;
}
namespace quorvanta::services {
class ConnectionStore;
class ConnectionService;
class DatabaseVersionDetector;
class DashboardStore;
class WorkspaceStore;
class PerformanceStats;
class QueryHistory;
class SavedQueries;
class OptimizationHistory;
class PageNotices;
struct KeptStores;
class PreferencesSaver;
class PreferencesUpdateRate;
class QueryExecutor;
template <typename Record>
class ExtensionStore;
}  // namespace quorvanta::services
namespace quorvanta::services::monitoring {
struct QueryMetricList;
class LocalSampler;
class SystemMonitor;
struct MonitoringServerSettings;
}  // namespace quorvanta::services::monitoring

namespace quorvanta::app {

struct ShellAccess;

// Specialised below, once per shared service type, with `value` its key.
template <typename T>
struct ServiceKey;

template <typename T>
concept SharedService = requires {
  { ServiceKey<T>::value } -> std::convertible_to<std::string_view>;
};

template <SharedService T>
inline constexpr std::string_view service_key = ServiceKey<T>::value;

#define QV_SERVICE_KEY(Type, key)                  \
  template <>                                      \
  struct ServiceKey<Type> {                        \
    static constexpr std::string_view value = key; \
  }

// Listed by the registry, in the order set-up registers them.
QV_SERVICE_KEY(services::ConnectionService, "connectionService");
QV_SERVICE_KEY(services::DatabaseVersionDetector, "detector");
QV_SERVICE_KEY(utils::Guarded<models::AppSettings>, "settingsStorage");
QV_SERVICE_KEY(services::DashboardStore, "dashboardStorage");
QV_SERVICE_KEY(services::PerformanceStats, "performanceStats");
QV_SERVICE_KEY(utils::Guarded<services::monitoring::QueryMetricList>, "queryMetricsStorage");
QV_SERVICE_KEY(utils::Guarded<models::UserPreferences>, "preferencesStorage");
QV_SERVICE_KEY(utils::Guarded<utils::PersistenceManager>, "persistence");
QV_SERVICE_KEY(services::ExtensionStore<models::Plugin>, "pluginStorage");
QV_SERVICE_KEY(services::ExtensionStore<models::APIIntegration>, "apiStorage");
QV_SERVICE_KEY(services::ExtensionStore<models::WebhookConfig>, "webhookStorage");
QV_SERVICE_KEY(services::ExtensionStore<models::AutomationRule>, "automationStorage");
QV_SERVICE_KEY(services::WorkspaceStore, "workspaceStorage");
QV_SERVICE_KEY(ShellAccess, "appHandle");
QV_SERVICE_KEY(utils::Guarded<services::QueryHistory>, "queryHistoryStorage");
QV_SERVICE_KEY(utils::Guarded<services::SavedQueries>, "savedQueryStorage");
QV_SERVICE_KEY(utils::Guarded<services::OptimizationHistory>, "optimizationHistoryStorage");
QV_SERVICE_KEY(database::S3ClientManager, "s3Manager");

// Reached by type only (ServiceRegistry::alias), not listed.
QV_SERVICE_KEY(services::ConnectionStore, "connectionService");  // the connection service's
QV_SERVICE_KEY(services::monitoring::LocalSampler, "systemSampler");
QV_SERVICE_KEY(services::monitoring::SystemMonitor, "systemMonitor");
QV_SERVICE_KEY(services::monitoring::MonitoringServerSettings, "monitoringServer");
QV_SERVICE_KEY(services::PreferencesSaver, "preferencesSaver");
QV_SERVICE_KEY(services::PreferencesUpdateRate, "preferencesUpdateRate");
QV_SERVICE_KEY(services::PageNotices, "pageNotices");
QV_SERVICE_KEY(services::KeptStores, "keptStores");
QV_SERVICE_KEY(base::Runtime, "runtime");
QV_SERVICE_KEY(services::QueryExecutor, "queryExecutor");  // built once at set-up

#undef QV_SERVICE_KEY

}  // namespace quorvanta::app
