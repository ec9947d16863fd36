/*
 * Tests password encryption and the loading of its 32-byte key. The service tests check the stored
 * form, which is Base64 over a 12-byte nonce, the ciphertext and a 16-byte tag, along with the
 * error text for each way it can be damaged. An independent Python helper decrypts what the
 * service wrote and the other way round, so a mistake shared by both directions of the service
 * would still show. The key tests use a fixture that hides the real key variable and works in a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "support/error_of.hpp"
#include "support/log_capture.hpp"
#include "utils/base64.hpp"
#include "utils/encryption.hpp"
#include "utils/logger.hpp"

namespace quorvanta::utils {
namespace {

using test_support::LogCapture;

namespace fs = std::filesystem;

constexpr const char* kKey = "0123456789abcdefghijklmnopqrstuv";
// Also 32 bytes, so a failure with it comes from the wrong key and not from a wrong length.
constexpr const char* kOtherKey = "vutsrqponmlkjihgfedcba9876543210";
constexpr const char* kDecryptFailed = "解密失败: aead::Error";

std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Takes two digits at a time; a single digit left at the end is ignored, and stoi throws on text
  // that does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Runs the independent AES-GCM helper once over all jobs ("encrypt:HEX", "decrypt:TEXT");
// one output line per job, nothing when the helper itself failed.
std::optional<std::vector<std::string>> helper(const std::vector<std::string>& jobs) {
  // Jobs go inside single quotes on a shell command line, which works because they hold only a
  // prefix and hex or Base64 text, never a quote.
  std::string cmd = fmt::format("python3 '{}/tests/tools/aesgcm.py' {}", QV_SOURCE_DIR, hex(kKey));
  for (const auto& job : jobs) cmd += " '" + job + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // release() takes the stream from the pointer, so it is closed once and the exit status can be
  // read here.
  int status = ::pclose(pipe.release());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(out.substr(start, end - start));
  // Callers index the lines by job number, so a differing count is treated as a failure.
  if (lines.size() != jobs.size()) return std::nullopt;
  return lines;
}

// The message of the EncryptionError a call throws, or "(no error)".
std::string error_of(const std::function<void()>& call) {
  return test_support::error_of<EncryptionError>(call);
}

TEST(EncryptionService, CreateLogsAndSelfTests) {
  // The capture is installed before create so that it sees the self-test, an encryption followed
  // by a decryption, and removed before the comparison.
  auto sink = std::make_shared<LogCapture>(LogCapture::Form::LevelTargetMessage);
  log::install(*log::Filter::parse("debug"), sink);
  auto service = EncryptionService::create(kKey);
  log::reset();
  const std::string t = "DEBUG Quorvanta::utils::encryption ";
  std::vector<std::string> expected = {
      t + "加密服务初始化成功", t + "验证加密服务", t + "加密密码",        t + "密码加密成功",
      t + "解密密码",           t + "密码解密成功", t + "加密服务验证成功"};
  EXPECT_EQ(sink->lines(), expected);

  EXPECT_EQ(error_of([] { EncryptionService::create("short"); }),
            "加密密钥格式错误: 密钥必须是 32 字节");
}

TEST(EncryptionService, StoredFormLengthsAndRoundTrip) {
  auto service = EncryptionService::create(kKey);
  std::string empty = service.encrypt_password("");
  // An empty password still stores nonce and tag: 28 bytes make 40 characters, the last two of
  // them padding.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(service.decrypt_password(empty), "");

  std::string seventeen = service.encrypt_password("seventeen chars!!");
  // 17 + 28 = 45 bytes, a multiple of three, so 60 characters without padding.
  EXPECT_EQ(seventeen.size(), 60u);
  for (std::size_t n : {1u, 2u, 3u, 100u, 1000u}) {
    std::string plain(n, 'x');
    std::string text = service.encrypt_password(plain);
    // Each started group of three bytes gives four characters. For n = 1 that is 29 bytes, ten
    // groups and 40 characters.
    EXPECT_EQ(text.size(), 4 * ((n + 28 + 2) / 3)) << n;
    EXPECT_EQ(service.decrypt_password(text), plain);
  }

  const std::string plain = "密码 p@ss\tw0rd";
  std::string a = service.encrypt_password(plain), b = service.encrypt_password(plain);
  EXPECT_NE(a, b);
  // The first 12 bytes are the nonce. It has to differ on each call, since AES-GCM loses its
  // protection when a nonce is used twice with one key.
  EXPECT_NE(base64_decode(a).substr(0, 12), base64_decode(b).substr(0, 12));
  EXPECT_EQ(service.decrypt_password(a), plain);
  EXPECT_EQ(service.decrypt_password(b), plain);
}

// Errors come in the order of the steps: Base64, then length, then decryption, then UTF-8. Eleven
// bytes are too short for a nonce and give a format error; from 12 bytes on, a missing or cut tag
// is a decryption failure. The last three texts decrypt correctly but do not hold valid UTF-8.
TEST(EncryptionService, FailureTexts) {
  auto service = EncryptionService::create(kKey);
  const std::string good = service.encrypt_password("seventeen chars!!");
  const std::string sealed = base64_decode(good);
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {good.substr(0, 59), "Base64 解码失败"},
      {base64_encode("abc").substr(0, 3) + "*", "Base64 解码失败"},
      {"Zh==", "Base64 解码失败"},
      {" " + good.substr(1), "Base64 解码失败"},
      {"", "加密数据格式错误"},
      {base64_encode("x"), "加密数据格式错误"},
      {base64_encode(sealed.substr(0, 11)), "加密数据格式错误"},
      {base64_encode(sealed.substr(0, 12)), kDecryptFailed},
      {base64_encode(sealed.substr(0, 27)), kDecryptFailed},
      {base64_encode(sealed.substr(0, 28)), kDecryptFailed},
      {base64_encode(sealed.substr(0, sealed.size() - 1)), kDecryptFailed},
      {base64_encode(sealed.substr(12, 12) + sealed.substr(12)), kDecryptFailed},  // other nonce
      {EncryptionService::create(kOtherKey).encrypt_password("seventeen chars!!"), kDecryptFailed},
      {service.encrypt_password("\xff\xfe"), "密码格式错误"},
      {service.encrypt_password("ok \xe4\xb8"), "密码格式错误"},   // cut in a character
      {service.encrypt_password("\xed\xa0\x80"), "密码格式错误"},  // surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { service.decrypt_password(c.text); }), c.message) << c.text;

  // The decoder's reason is kept apart from the message.
  try {
    service.decrypt_password("Zg");
    ADD_FAILURE();
  } catch (const EncryptionError& e) {
    EXPECT_STREQ(e.what(), "Base64 解码失败");
    EXPECT_FALSE(e.cause().empty());
  }

  // No padding in 60 characters: every character carries data, so each change stays canonical.
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string altered = good;
    // The index runs from 1 to 63 and so never picks A, which means the character really changes
    // in both branches.
    altered[i] = altered[i] == 'A' ? letters[1 + i % 63] : 'A';
    EXPECT_EQ(error_of([&] { service.decrypt_password(altered); }), kDecryptFailed) << i;
  }
}

TEST(EncryptionService, AgreesWithIndependentAesGcm) {
  auto service = EncryptionService::create(kKey);
  const std::vector<std::string> plains = {"", "seventeen chars!!", "密码\x01",
                                           std::string(300, 'z')};
  std::vector<std::string> jobs;
  for (const auto& plain : plains) {
    jobs.push_back("decrypt:" + service.encrypt_password(plain));
    jobs.push_back("encrypt:" + hex(plain));
  }
  jobs.push_back("encrypt:ff00");
  jobs.push_back("decrypt:" + EncryptionService::create(kOtherKey).encrypt_password("x"));
  auto out = helper(jobs);
  ASSERT_TRUE(out) << "python3 helper failed";
  for (std::size_t i = 0; i < plains.size(); ++i) {
    // The helper prints decrypted bytes as hex, which keeps control characters and line breaks out
    // of its line-based output.
    EXPECT_EQ(unhex((*out)[2 * i]), plains[i]) << i;
    EXPECT_EQ(service.decrypt_password((*out)[2 * i + 1]), plains[i]) << i;
  }
  // The helper seals raw bytes without checking them, so the service gets past decryption and
  // fails at the UTF-8 check.
  EXPECT_EQ(error_of([&] { service.decrypt_password((*out)[2 * plains.size()]); }), "密码格式错误");
  EXPECT_TRUE((*out).back().starts_with("error: InvalidTag"));  // the helper checks too
}

// One const service is used by four threads at once without a lock. Failures are counted in an
// atomic and checked after the joins.
TEST(EncryptionService, SharedAcrossThreads) {
  const auto service = EncryptionService::create(kKey);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string plain = fmt::format("{}-{}", t, i);
        if (service.decrypt_password(service.encrypt_password(plain)) != plain) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

class EncryptionKey : public ::testing::Test {
 protected:
  // The variable would override the key file, so a value from the developer's shell is put aside
  // here and restored in TearDown.
  void SetUp() override {
    if (const char* v = std::getenv("QUORVANTA_ENCRYPTION_KEY")) saved_ = v;
    ::unsetenv("QUORVANTA_ENCRYPTION_KEY");
    std::string tmpl = (fs::temp_directory_path() / "qv-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("QUORVANTA_ENCRYPTION_KEY", saved_->c_str(), 1);
    else
      ::unsetenv("QUORVANTA_ENCRYPTION_KEY");
    // The error code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  std::optional<std::string> saved_;
  fs::path root_;
};

TEST_F(EncryptionKey, EnvironmentOverridesTheFile) {
  ::setenv("QUORVANTA_ENCRYPTION_KEY", kOtherKey, 1);
  EXPECT_EQ(load_encryption_key(root_ / "config"), kOtherKey);
  // With the key taken from the variable, not even the folder is created.
  EXPECT_FALSE(fs::exists(root_ / "config"));

  // Five and 33 bytes: a wrong length is an error, with no fallback to the key file.
  for (const char* wrong : {"short", "0123456789abcdefghijklmnopqrstuvw"}) {
    ::setenv("QUORVANTA_ENCRYPTION_KEY", wrong, 1);
    EXPECT_EQ(error_of([&] { load_encryption_key(root_); }),
              "加密密钥格式错误: QUORVANTA_ENCRYPTION_KEY 必须是 32 字节");
  }
  // Empty counts as not set.
  ::setenv("QUORVANTA_ENCRYPTION_KEY", "", 1);
  EXPECT_EQ(load_encryption_key(root_ / "config").size(), 32u);
}

TEST_F(EncryptionKey, FirstUseMakesAPrivateKeyFileThatIsKept) {
  const fs::path dir = root_ / "a" / "quorvanta";
  std::string key = load_encryption_key(dir);
  ASSERT_EQ(key.size(), 32u);
  // These are the characters of URL-safe Base64, so the key is plain text in an editor or a
  // variable.
  for (char c : key)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');

  struct stat st {};
  ASSERT_EQ(::stat((dir / "encryption.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Counts the entries: the key file must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            1);  // no temp left

  // The second call has to read the same key back, since passwords stored under a lost key could
  // not be decrypted. Another folder gets a key of its own.
  EXPECT_EQ(load_encryption_key(dir), key);
  EXPECT_NE(load_encryption_key(root_ / "other"), key);
  // The key works with the service.
  EXPECT_NO_THROW(EncryptionService::create(key));
}

TEST_F(EncryptionKey, ExistingFileIsReadNeverReplaced) {
  const fs::path file = root_ / "encryption.key";
  const std::string quoted = "\"" + file.string() + "\"";
  write(file, std::string(kKey) + "\n");
  EXPECT_EQ(load_encryption_key(root_), kKey);

  // One line feed at the end is accepted, as shown above, but not two and not a space. An empty
  // file is an error too and is not filled with a new key.
  for (std::string bad : {std::string(), std::string(31, 'k'), std::string(33, 'k'),
                          std::string(kKey) + "\n\n", std::string(kKey) + " "}) {
    write(file, bad);
    EXPECT_EQ(error_of([&] { load_encryption_key(root_); }), "加密密钥文件格式错误: " + quoted);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);  // left as it was
  }

  // A folder in the file's place cannot be read, which is reported apart from bad content and must
  // not lead to a new key.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(error_of([&] { load_encryption_key(root_); }), "读取加密密钥文件失败: " + quoted);
  EXPECT_TRUE(fs::is_directory(file));

  // The configuration folder is a file (ENOTDIR).
  write(root_ / "plain", "x");
  EXPECT_EQ(error_of([&] { load_encryption_key(root_ / "plain"); }),
            "读取加密密钥文件失败: \"" + (root_ / "plain" / "encryption.key").string() + "\"");
}

}  // namespace
}  // namespace quorvanta::utils
