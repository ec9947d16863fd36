/*
 * Seals passwords with AES-256-GCM and finds or creates the key for it. load_encryption_key takes
 * the key from the environment, else from the key file, else makes a new one and stores it; its
 * result has the length that EncryptionService demands. A sealed password is the Base64 of nonce,
 * ciphertext and tag in that order. Decryption hands text back only after the tag and the UTF-8
 * check have passed.
 */
#include "utils/encryption.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "utils/base64.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

QLOG_TARGET("Quorvanta::utils::encryption");

namespace quorvanta::utils {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// GCM's plaintext limit for one nonce.
constexpr std::uint64_t kMaxPlain = std::uint64_t{1} << 36;
// The cipher's fixed error text, the same for every failure.
constexpr const char* kCipherError = "aead::Error";
constexpr const char* kSample = "encryption check!";
// The largest piece given to OpenSSL at once; it must fit an int, which is the type of its
// lengths.
constexpr int kChunk = 1 << 30;
constexpr const char* kKeyEnv = "QUORVANTA_ENCRYPTION_KEY";
constexpr const char* kKeyFile = "encryption.key";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A system random source that fails leaves nothing safe to do.
void random_bytes(unsigned char* out, std::size_t n) {
  // The length is narrowed to int, which is harmless for the 12 and 32 bytes asked for here.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
}

[[noreturn]] void encrypt_failed() {
  throw EncryptionError(fmt::format("加密失败: {}", kCipherError));
}
[[noreturn]] void decrypt_failed() {
  throw EncryptionError(fmt::format("解密失败: {}", kCipherError));
}

// Runs the cipher over data in pieces that fit its int-sized lengths.
template <typename Update>
bool update_all(Update update, EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t size,
                unsigned char* out) {
  std::size_t done = 0;
  while (done < size) {
    // GCM writes as many bytes as it reads, so one offset serves input and output, and any other
    // count is a failure. 3 GiB would go through in three pieces; empty input makes no call and
    // succeeds.
    int piece = static_cast<int>(std::min<std::size_t>(size - done, kChunk));
    int written = 0;
    if (update(ctx, out + done, &written, in + done, piece) != 1 || written != piece) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

// The first invalid place of UTF-8 text, described, or empty when the text is valid.
std::string utf8_error(std::string_view s) {
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5
    // and above lie beyond Unicode, so all of them fall through to the error.
    if (c >= 0xC2 && c <= 0xDF)
      n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, cp = c & 0x07;
    else
      return fmt::format("invalid utf-8 sequence at index {}", i);
    // This has to come before the loop, which reads the continuation bytes without a bounds check.
    if (i + n > s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return fmt::format("invalid utf-8 sequence at index {}", i);
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past 10FFFF. E0 80 80 decodes to 0, below
    // 0x800, and ED A0 80 decodes to D800, a surrogate.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fmt::format("invalid utf-8 sequence at index {}", i);
    i += n;
  }
  return {};
}

// ---- key file ---------------------------------------------------------------------------------

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string quoted(const std::filesystem::path& p) {
  return text::quote_path(p.string());
}

[[noreturn]] void read_failed(const std::filesystem::path& file, std::string cause) {
  throw EncryptionError(fmt::format("读取加密密钥文件失败: {}", quoted(file)), std::move(cause));
}
[[noreturn]] void write_failed(const std::filesystem::path& file, std::string cause) {
  throw EncryptionError(fmt::format("写入加密密钥文件失败: {}", quoted(file)), std::move(cause));
}

enum class ReadResult { Ok, Missing };

// Reads the key file; Missing only when nothing at all is at its place.
ReadResult read_key_file(const std::filesystem::path& file, std::string& key) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The file type is checked afterwards on the open
  // descriptor, so it describes the very file that is read.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    struct stat st {};
    // open also reports ENOENT for a dangling symbolic link. lstat looks at the link itself, so
    // that case becomes a read error and not a missing key.
    if (err == ENOENT && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT)
      return ReadResult::Missing;
    read_failed(file, errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) read_failed(file, errno_text(errno));
  if (!S_ISREG(st.st_mode))
    read_failed(file, S_ISDIR(st.st_mode) ? errno_text(EISDIR) : "not a regular file");
  // More than a key and a line end is malformed anyway; read just enough to tell.
  char buf[kKeySize + 3];
  std::size_t got = 0;
  // The buffer holds 35 bytes: 32 of key, two for "\r\n" and one more. A longer file fills it and
  // keeps at least 33 after trimming, so it fails the length test.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(buf, sizeof buf);
      read_failed(file, errno_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string_view content(buf, got);
  // Only one line end is removed, so a second one makes the key too long.
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  bool ok = content.size() == kKeySize;
  if (ok) key.assign(content);
  // The stack copy is wiped on success and on failure alike, before the throw below.
  // OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised away.
  OPENSSL_cleanse(buf, sizeof buf);
  if (!ok) throw EncryptionError(fmt::format("加密密钥文件格式错误: {}", quoted(file)));
  return ReadResult::Ok;
}

// Creates each missing folder of the path with mode 0700.
void make_folders(const std::filesystem::path& dir, const std::filesystem::path& file) {
  try {
    paths::ensure_dir(dir);
  } catch (const std::system_error& e) {
    write_failed(file, e.code().message());
  }
}

// Goes on after short writes and EINTR until nothing is left; file is needed only for the error
// text.
void write_all(int fd, std::string_view data, const std::filesystem::path& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed(file, errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes a new key atomically without replacing anything already at the key file's place.
// Returns false when another process put a key file there first.
bool write_new_key(const std::filesystem::path& dir, const std::filesystem::path& file,
                   const std::string& key) {
  make_folders(dir, file);
  paths::TempFile made;
  try {
    made = paths::create_temp_file(file, 0600);
  } catch (const paths::FileError& e) {
    write_failed(file, e.code().message());
  }
  const std::filesystem::path& temp = made.path;
  Fd fd(made.fd);
  try {
    // Mode, content and sync all come before the file gets its final name, so no reader can find a
    // partly written key there.
    if (::fchmod(fd.get(), 0600) != 0) write_failed(file, errno_text(errno));
    write_all(fd.get(), key, file);
    if (::fsync(fd.get()) != 0) write_failed(file, errno_text(errno));
    // Some file systems report a failed write only at close, so its result counts too.
    if (!fd.close()) write_failed(file, errno_text(errno));
    // A plain rename would silently replace a key that another process has just stored, and data
    // sealed with that key could no longer be opened.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EEXIST) {
        ::unlink(temp.c_str());
        return false;
      }
      // These two codes can mean that the no-replace flag is not supported; any other error ends
      // the attempt.
      if (err != EINVAL && err != ENOSYS) write_failed(file, errno_text(err));
      // A file system without no-replace renames: link() refuses an existing name as well.
      if (::link(temp.c_str(), file.c_str()) != 0) {
        err = errno;
        if (err == EEXIST) {
          ::unlink(temp.c_str());
          return false;
        }
        write_failed(file, errno_text(err));
      }
      ::unlink(temp.c_str());
    }
  } catch (...) {
    ::unlink(temp.c_str());
    // The temporary file may already hold the key, so its removal is tried before the error
    // travels on.
    throw;
  }
  // Syncing the file covered its content; syncing the folder makes the new name survive a crash.
  // If this fails the caller gets an error although the key file is in place, and a later call
  // will read it.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) write_failed(file, errno_text(errno));
  return true;
}

// 32 characters from a 64-letter alphabet, each from one random byte (256 is a multiple of 64).
std::string random_key_text() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[kKeySize];
  random_bytes(raw, sizeof raw);
  std::string key(kKeySize, '\0');
  // The mask gives each letter exactly four byte values, so none is favoured: 0, 64, 128 and 192
  // all give "A".
  for (std::size_t i = 0; i < kKeySize; ++i) key[i] = kLetters[raw[i] & 63];
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

}  // namespace

// ---- service ----------------------------------------------------------------------------------

EncryptionService::EncryptionService(std::string_view key_text) {
  // The bytes of the text are used directly as the AES-256 key, so the length must match exactly.
  // It is counted in bytes, not characters.
  if (key_text.size() != kKeySize)
    throw EncryptionError(fmt::format("加密密钥格式错误: 密钥必须是 {} 字节", kKeySize));
  std::memcpy(key_.data(), key_text.data(), kKeySize);
}

EncryptionService::~EncryptionService() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

// The constructor checks only the key's length; going through here also proves that the cipher
// works before a service is handed out.
EncryptionService EncryptionService::create(std::string_view key_text) {
  EncryptionService service(key_text);
  QLOG_DEBUG("加密服务初始化成功");
  service.self_test();
  return service;
}

// Sends a sample through the same two methods that real passwords take, so nonce, cipher, Base64
// and text check are all exercised. A cipher error throws from inside them, and a wrong result
// throws here.
void EncryptionService::self_test() const {
  QLOG_DEBUG("验证加密服务");
  std::string round = decrypt_password(encrypt_password(kSample));
  if (round != kSample) throw EncryptionError("加密服务验证失败");
  QLOG_DEBUG("加密服务验证成功");
}

std::string EncryptionService::encrypt_password(std::string_view plain) const {
  QLOG_DEBUG("加密密码");
  // Every call draws a new nonce, because GCM loses its protection when one repeats under the same
  // key. The same password therefore gives a different text each time.
  unsigned char nonce[kNonceSize];
  random_bytes(nonce, sizeof nonce);
  if (plain.size() > kMaxPlain) encrypt_failed();

  // Room for 12 bytes of nonce, ciphertext as long as the password, and 16 of tag. A 10-byte
  // password makes 38 bytes, or 52 Base64 characters.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, nonce, kNonceSize);

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen first without a key, because the nonce length has to be set before the
  // nonce itself. The tag exists only after the final step, which adds no bytes in GCM, hence the
  // test that len is 0.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) != 1 ||
      !update_all(EVP_EncryptUpdate, ctx.get(),
                  reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                  out + kNonceSize) ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + plain.size(), &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plain.size()) != 1) {
    OPENSSL_cleanse(sealed.data(), sealed.size());
    encrypt_failed();
  }
  std::string text = base64_encode(sealed);
  QLOG_DEBUG("密码加密成功");
  return text;
}

std::string EncryptionService::decrypt_password(std::string_view encrypted) const {
  QLOG_DEBUG("解密密码");
  std::string data;
  try {
    data = base64_decode(encrypted);
  } catch (const Base64Error& e) {
    throw EncryptionError("Base64 解码失败", e.what());
  }
  // Fewer than 12 bytes cannot hold a nonce and count as a format error; 12 to 27 lack a full tag
  // and count as a cipher failure. Together the tests keep the subtraction below from wrapping.
  // Exactly 28 bytes is a sealed empty password.
  if (data.size() < kNonceSize) throw EncryptionError("加密数据格式错误");
  if (data.size() < kNonceSize + kTagSize) decrypt_failed();

  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t size = data.size() - kNonceSize - kTagSize;
  // The tag is set before the final step, which compares it in constant time; the plaintext
  // stays in this buffer until then.
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + size, kTagSize);
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce is read from the front of the data. A wrong key or a changed nonce, ciphertext or
  // tag makes the final step fail.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), in) != 1 ||
      !update_all(EVP_DecryptUpdate, ctx.get(), in + kNonceSize, size, out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + size, &len) != 1 || len != 0) {
    // The buffer may hold decrypted bytes that the tag has not confirmed, so it is wiped before
    // the error.
    OPENSSL_cleanse(plain.data(), plain.size());
    decrypt_failed();
  }
  // encrypt_password accepts any bytes, so data with a valid tag can still fail here.
  if (std::string why = utf8_error(plain); !why.empty()) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw EncryptionError("密码格式错误", std::move(why));
  }
  QLOG_DEBUG("密码解密成功");
  return plain;
}

// ---- key --------------------------------------------------------------------------------------

std::string load_encryption_key(const std::filesystem::path& config_dir) {
  // An empty variable counts as unset. One of the wrong length is an error and does not fall back
  // to the key file.
  if (const char* env = std::getenv(kKeyEnv); env != nullptr && *env != '\0') {
    std::string key(env);
    if (key.size() != kKeySize)
      throw EncryptionError(fmt::format("加密密钥格式错误: {} 必须是 {} 字节", kKeyEnv, kKeySize));
    return key;
  }
  const std::filesystem::path file = config_dir / kKeyFile;
  std::string key;
  // Only a missing file leads to a new key. An unreadable or malformed one throws, so an existing
  // file is not replaced and data sealed with its key is not cut off.
  if (read_key_file(file, key) == ReadResult::Ok) return key;
  key = random_key_text();
  if (write_new_key(config_dir, file, key)) return key;
  // Another process made the key first: use that one.
  OPENSSL_cleanse(key.data(), key.size());
  key.clear();
  // Missing here means that the other process's file has vanished again, which is reported as a
  // read error instead of starting over.
  if (read_key_file(file, key) == ReadResult::Missing) read_failed(file, errno_text(ENOENT));
  return key;
}

}  // namespace quorvanta::utils
