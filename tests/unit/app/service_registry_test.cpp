#include "app/service_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "database/s3/registry.hpp"
#include "services/stores/page_notices.hpp"

namespace quorvanta::app {
namespace {

// Only a type with its key is a shared service: neither registering nor looking up another
// compiles.
template <typename T>
concept Registrable = requires(ServiceRegistry& r, std::shared_ptr<T> s) {
  r.add(s);
  r.alias(s);
  r.template get<T>();
};
static_assert(Registrable<SettingsStorage>);
static_assert(Registrable<ShellAccess>);
static_assert(!Registrable<int>);
static_assert(!Registrable<models::AppSettings>);
static_assert(service_key<PreferencesStorage> == "preferencesStorage");

TEST(ServiceRegistry, ListsAddedServicesUnderTheirKeysAndKeepsTheFirst) {
  ServiceRegistry services;
  auto settings = std::make_shared<SettingsStorage>(models::AppSettings{});
  EXPECT_TRUE(services.add(settings));
  EXPECT_TRUE(services.add(std::make_shared<database::S3ClientManager>()));
  // A second registration of a type is dropped; the first stays and is listed once.
  EXPECT_FALSE(services.add(std::make_shared<SettingsStorage>(models::AppSettings{})));
  // Reached by type, not listed.
  auto notices = std::make_shared<services::PageNotices>();
  EXPECT_TRUE(services.alias(notices));
  EXPECT_FALSE(services.alias(std::make_shared<services::PageNotices>()));

  EXPECT_EQ(services.names(), (std::vector<std::string>{"settingsStorage", "s3Manager"}));
  EXPECT_EQ(services.get<SettingsStorage>(), settings);
  EXPECT_EQ(services.get<services::PageNotices>(), notices);
  EXPECT_FALSE(services.get<PreferencesStorage>());
}

}  // namespace
}  // namespace quorvanta::app
