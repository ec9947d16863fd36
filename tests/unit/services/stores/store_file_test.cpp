#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "services/extensions/extension_file.hpp"
#include "services/stores/store_file.hpp"
#include "unit/utils/temp_home.hpp"
#include "unit/utils/wait_until.hpp"
#include "utils/json/record.hpp"
#include "utils/persistence.hpp"

namespace quorvanta::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct StoreFileTest : ::testing::Test {
  test_support::TempHome home;
  base::Runtime runtime{1, 2};
  std::shared_ptr<PersistenceGuard> persistence =
      std::make_shared<PersistenceGuard>(utils::PersistenceManager::create());
  std::atomic<int> renders{0};
  std::string content = "[]";
  std::vector<std::string> told;  // failures of held-back writes
  std::mutex m;

  std::shared_ptr<StoreFile> file(std::chrono::milliseconds delay = 200ms) {
    return StoreFile::create(runtime, persistence, "kept.json",
                             [this] {
                               ++renders;
                               std::lock_guard lock(m);
                               return content;
                             },
                             {.delay = delay,
                              .snapshot =
                                  [this] {
                                    std::lock_guard lock(m);
                                    return [this, copy = content] {
                                      std::lock_guard restore(m);
                                      content = copy;
                                    };
                                  },
                              .failed =
                                  [this](const StoreFileError& e) {
                                    std::lock_guard lock(m);
                                    told.push_back(e.reason());
                                  }});
  }
  void set(std::string text) {
    std::lock_guard lock(m);
    content = std::move(text);
  }
  fs::path path() const { return persistence->lock()->config_dir() / "kept.json"; }
};

TEST_F(StoreFileTest, ASaveIsOnDiskWhenItReturnsWithMode0600) {
  auto f = file();
  set("[1]");
  f->save();
  EXPECT_EQ(read(path()), "[1]");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(f->pending());
  EXPECT_EQ(f->writes(), 1u);
}

// A burst of changes is written once, after the delay, with the latest content, and nothing
// more is written however long the store stays as it is.
TEST_F(StoreFileTest, HeldBackChangesAreWrittenOncePerDelay) {
  auto clock = std::make_shared<base::ManualClock>();
  runtime.drive_by(clock);
  auto f = file(1s);
  for (int i = 0; i < 500; ++i) {
    set("[" + std::to_string(i) + "]");
    f->hold_back();
  }
  clock->advance(999ms);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(f->writes(), 0u);
  clock->advance(1ms);
  EXPECT_EQ(f->writes(), 1u);
  EXPECT_EQ(read(path()), "[499]");
  clock->advance(1h);
  EXPECT_EQ(f->writes(), 1u);
  EXPECT_FALSE(f->pending());
}

TEST_F(StoreFileTest, ShutdownWritesWhatIsHeldBack) {
  auto f = file(1h);
  set("[7]");
  f->hold_back();
  runtime.shutdown();
  EXPECT_EQ(read(path()), "[7]");
}

// A write that fails is answered and kept pending, so the next one carries the change.
TEST_F(StoreFileTest, AFailedSaveThrowsAndStaysPending) {
  auto f = file();
  fs::create_directory(path());  // a folder where the file should be: the rename fails
  EXPECT_THROW(f->save(), StoreFileError);
  EXPECT_TRUE(f->pending());
  fs::remove(path());
  set("[2]");
  f->flush();
  EXPECT_EQ(read(path()), "[2]");
  EXPECT_FALSE(f->pending());
}

// A change whose write fails is taken back: the store holds what the file holds.
TEST_F(StoreFileTest, ACommitWhoseWriteFailsTakesTheChangeBack) {
  auto f = file();
  set("[1]");
  f->save();
  fs::remove(path());
  fs::create_directory(path());  // the rename fails
  try {
    f->commit([&] { set("[1,2]"); });
    ADD_FAILURE() << "the commit went through";
  } catch (const StoreFileError& e) {
    EXPECT_EQ(e.reason(), "Is a directory");
  }
  EXPECT_EQ(content, "[1]");
  EXPECT_FALSE(f->pending());
  // A change that refuses itself writes nothing.
  EXPECT_THROW(f->commit([]() -> int { throw std::runtime_error("no such item"); }),
               std::runtime_error);
  fs::remove(path());
  EXPECT_EQ(f->commit([&] {
    set("[1,3]");
    return 3;
  }),
            3);
  EXPECT_EQ(read(path()), "[1,3]");
}

// A held-back write that fails is told once, tried again with the next change, and told
// again only after one has succeeded.
TEST_F(StoreFileTest, FailedHeldBackWritesAreToldOnceAndTriedAgain) {
  auto f = file(1h);
  fs::create_directory(path());
  for (int i = 0; i < 3; ++i) {
    set("[" + std::to_string(i) + "]");
    f->hold_back();
    f->flush();
  }
  EXPECT_TRUE(f->pending());
  EXPECT_EQ(told, (std::vector<std::string>{"Is a directory"}));
  fs::remove(path());
  f->flush();
  EXPECT_EQ(read(path()), "[2]");
  fs::remove(path());
  fs::create_directory(path());
  set("[3]");
  f->hold_back();
  f->flush();
  EXPECT_EQ(told.size(), 2u);
}

models::WebhookConfig hook(const std::string& secret, const std::string& url) {
  models::WebhookConfig w;
  w.id = "w";
  w.name = "Deploys";
  w.url = url;
  w.headers = {{"Authorization", "Bearer tok-1"}, {"X-Team", "ops"}};
  w.secret = secret;
  return w;
}

ExtensionRecords records() {
  ExtensionRecords r;
  models::APIIntegration api;
  api.id = "a";
  api.name = "Tickets";
  api.endpoint = "https://user:pw-9@example.test/api";
  api.authentication.auth_type = "basic";
  api.authentication.credentials = {{"username", "bob-2"}, {"password", "pw-1"}, {"empty", ""}};
  api.headers = {{"X-Api-Key", "key-1"}, {"Accept", "json"}};
  r.api_integrations.push_back(api);
  r.webhooks.push_back(hook("sig-1", "http://127.0.0.1:9/hooks/p4th-3?token=t0k-4"));
  models::APIIntegration open;
  open.id = "o";
  open.name = "Status";
  open.endpoint = "https://status.example.test/v1?format=json&api_key=k3y-5";
  r.api_integrations.push_back(open);
  models::WebhookConfig bare = hook("", "http://127.0.0.1:9/");
  bare.id = "b";
  bare.name = "Bare";
  bare.headers.clear();
  bare.secret.reset();
  r.webhooks.push_back(bare);
  return r;
}

TEST(ExtensionFile, SealedRecordsHoldNoSecretAndOpenBackUnderTheSameKey) {
  const auto key = utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv");
  ExtensionRecords sealed = records();
  seal_extension_secrets(sealed, key);
  const std::string text = json::write(sealed);
  // The parts of addresses the screens mask are secrets too: user information, a webhook's
  // path, secret query parameters. Every secret holds a "-", which no sealed text (base64)
  // can: none is found there by chance.
  for (const char* secret :
       {"pw-1", "pw-9", "bob-2", "key-1", "sig-1", "tok-1", "p4th-3", "t0k-4", "k3y-5"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // What is not a secret stays readable, an address the screens show whole too.
  for (const char* plain : {"Tickets", "Deploys", "ops", "json", "\"http://127.0.0.1:9/\""})
    EXPECT_NE(text.find(plain), std::string::npos) << plain;
  EXPECT_TRUE(holds_clear_secrets(records()));
  EXPECT_FALSE(holds_clear_secrets(sealed));

  ExtensionRecords opened = json::read<ExtensionRecords>(text);
  std::vector<std::string> emptied;
  open_extension_secrets(opened, key, emptied);
  EXPECT_TRUE(emptied.empty());
  EXPECT_EQ(json::write(opened), json::write(records()));
}

TEST(ExtensionFile, SecretsOfAnotherKeyAreEmptiedAndNamed) {
  ExtensionRecords sealed = records();
  seal_extension_secrets(sealed,
                         utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv"));
  std::vector<std::string> emptied;
  open_extension_secrets(
      sealed, utils::EncryptionService::create("vutsrqponmlkjihgfedcba9876543210"), emptied);
  EXPECT_EQ(emptied, (std::vector<std::string>{
                         "API 集成 Tickets: 地址", "API 集成 Tickets: 凭据 password",
                         "API 集成 Tickets: 凭据 username", "API 集成 Tickets: 请求头 X-Api-Key",
                         "API 集成 Status: 地址", "Webhook Deploys: 地址",
                         "Webhook Deploys: 签名密钥", "Webhook Deploys: 请求头 Authorization"}));
  EXPECT_EQ(sealed.webhooks[0].secret, std::nullopt);
  EXPECT_EQ(sealed.webhooks[0].headers.at("X-Team"), "ops");
  EXPECT_EQ(sealed.api_integrations[0].endpoint, "");
}

}  // namespace
}  // namespace quorvanta::services
