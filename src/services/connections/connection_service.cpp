/*
 * Keeps the saved connections in memory and in a JSON file, and turns them into live clients and
 * pools. Records stay encrypted in configs_; they are decrypted on copies when a client, test or
 * export needs them, and redacted for display. A change goes through commit_one or commit_change,
 * which write the file first and update memory afterwards. Locks nest in the order load_mutex_,
 * save_mutex_, configs_mutex_; keep that order to avoid deadlock. Most readers first pass
 * await_initial_load, so they do not see an empty list while the start-up load runs.
 */
#include "services/connections/connection_service.hpp"

#include <utility>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "services/connections/connection_secrets.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"
#include "utils/logger.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

QLOG_TARGET("Quorvanta::services::connections::connection_service");

namespace quorvanta::services {

namespace {

// The content of connections.json.
struct ConnectionStorage {
  std::vector<models::ConnectionConfig> connections;
  // A load parses the version and both times but goes on to use the connections alone; a save
  // writes a fixed version and the current time for both.
  std::string version;
  time::Timestamp created_at;
  time::Timestamp updated_at;
};

}  // namespace
}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::ConnectionStorage);

namespace {
using quorvanta::json::field;
using quorvanta::services::ConnectionStorage;
// write_file_locked writes the same keys by hand and in this order, so a field renamed or added
// here must be changed there too, or saved files will no longer match what the load expects.
constexpr auto kStorageFields =
    std::make_tuple(field("connections", &ConnectionStorage::connections),
                    field("version", &ConnectionStorage::version),
                    field("created_at", &ConnectionStorage::created_at),
                    field("updated_at", &ConnectionStorage::updated_at));
}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::ConnectionStorage, "ConnectionStorage", kStorageFields)

namespace quorvanta::services {

namespace {

// Given to each of the two requests in check_internal_database separately, so together they may
// take up to 20 seconds.
constexpr auto kInternalCheckLimit = std::chrono::seconds(10);

std::string quoted(const std::filesystem::path& path) {
  return text::quote_path(path.string());
}

// ["a", "b"]
template <typename Ids>
std::string id_list(const Ids& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quote(id);
  }
  return out + "]";
}

// Copies the keys, so the list stays usable after the map's lock is released or the map is
// cleared. Works on both ConfigMap and SavedMap.
template <typename Map>
std::vector<std::string> ids_of(const Map& configs) {
  std::vector<std::string> ids;
  ids.reserve(configs.size());
  for (const auto& [id, config] : configs) ids.push_back(id);
  return ids;
}

// The what() of these two error types leaves out the underlying reason, so it is appended here:
// "A" with cause "B" becomes "A: B".
std::string cause_text(const std::exception& e) {
  if (auto* s = dynamic_cast<const ConnectionSecretError*>(&e))
    return std::string(s->what()) + ": " + s->cause();
  if (auto* m = dynamic_cast<const database::ConnectionManagerError*>(&e))
    return std::string(m->what()) + ": " + m->cause();
  return e.what();
}

}  // namespace

// Only stores its parts and creates an empty manager. The file is not read until one of the load
// methods is called.
ConnectionService::ConnectionService(std::shared_ptr<utils::EncryptionService> encryption,
                                     std::filesystem::path storage_path)
    : storage_path_(std::move(storage_path)),
      manager_(std::make_shared<database::ConnectionManager>()),
      encryption_(std::move(encryption)) {}

std::filesystem::path ConnectionService::locate_storage_path() {
  std::string error;
  if (auto dir = paths::config_dir()) {
    try {
      paths::ensure_dir(*dir);
      return *dir / "connections.json";
    } catch (const std::exception&) {
      error = "创建配置目录失败";
    }
  } else {
    error = "无法获取系统配置目录";
  }
  QLOG_WARN("获取存储路径失败，使用默认路径: {}", error);
  // A relative path, so the file lands in the working directory. It has no parent path, which
  // makes write_file_locked skip the creation of a directory.
  return "connections.json";
}

// ---- saved configurations -------------------------------------------------------------------

std::optional<models::ConnectionConfig> ConnectionService::get_connection_config(
    const std::string& id) const {
  await_initial_load();
  utils::SharedLock lock(configs_mutex_);
  auto it = configs_.find(id);
  if (it == configs_.end()) return std::nullopt;
  // The redacted copy is built while the shared lock is held, since the iterator is valid only as
  // long as no writer changes the map.
  return redact_connection_secrets(it->second.config);
}

std::vector<models::ConnectionConfig> ConnectionService::list_connection_configs() const {
  await_initial_load();
  utils::SharedLock lock(configs_mutex_);
  std::vector<models::ConnectionConfig> out;
  out.reserve(configs_.size());
  for (const auto& [id, saved] : configs_) out.push_back(redact_connection_secrets(saved.config));
  return out;
}

std::string ConnectionService::list_connection_configs_json() const {
  await_initial_load();
  utils::SharedLock lock(configs_mutex_);
  // Two bytes for the brackets, then each text plus one for a comma. Texts of 10 and 20 bytes
  // reserve 2 + 11 + 21 = 34, one more than the 33 used, so the string does not grow while it is
  // filled.
  std::size_t size = 2;
  for (const auto& [id, saved] : configs_) size += saved.shown.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const auto& [id, saved] : configs_) {
    // Only the opening bracket is there before the first record, so a size above 1 means that a
    // record precedes this one and a comma is due.
    if (out.size() > 1) out.push_back(',');
    out.append(saved.shown);
  }
  out.push_back(']');
  return out;
}

std::size_t ConnectionService::saved_connection_count() const {
  // Does not wait for the start-up load, so until that has settled the count covers just what is
  // in memory at the moment.
  utils::SharedLock lock(configs_mutex_);
  return configs_.size();
}

bool ConnectionService::kept_aside_notice_pending() const {
  utils::LockGuard lock(initial_mutex_);
  return kept_aside_notice_.has_value();
}

std::size_t ConnectionService::count_connections() const {
  // Counts the manager's live clients, not the saved records; the two numbers differ when saved
  // connections have not been opened.
  return manager_->client_count();
}

// ---- the start-up load ------------------------------------------------------------------------

void ConnectionService::expect_initial_load() {
  // Has to run before run_initial_load starts: from here on readers block in await_initial_load.
  // Called after the load has settled, it would make them wait again for a load that may not come.
  utils::LockGuard lock(initial_mutex_);
  initial_state_ = InitialLoad::Running;
  initial_error_.clear();
  initial_settled_.store(false, std::memory_order_release);
}

std::optional<std::filesystem::path> ConnectionService::run_initial_load() {
  try {
    load_connections_file();
  } catch (const ConnectionServiceError&) {
    std::optional<std::filesystem::path> kept;
    {
      // Unwinding has already released the load_mutex_ held by load_connections_file, so taking it
      // again to read kept_aside_ cannot deadlock.
      utils::LockGuard one_load(load_mutex_);
      kept = kept_aside_;
    }
    if (!kept) throw;
    // Nothing of the file was taken: the service starts with no saved connections.
    {
      utils::LockGuard lock(initial_mutex_);
      initial_state_ = InitialLoad::None;
      initial_error_.clear();
      // Set under the same lock as the state, so a reader released by the notification below
      // already finds the notice in place.
      kept_aside_notice_ = kept;
      initial_settled_.store(true, std::memory_order_release);
    }
    initial_done_.notify_all();
    return kept;
  } catch (const std::exception& e) {
    {
      utils::LockGuard lock(initial_mutex_);
      // initial_settled_ stays false here, so every later reader takes the slow path in
      // await_initial_load and gets this error instead of an empty list.
      initial_state_ = InitialLoad::Failed;
      initial_error_ = e.what();
    }
    initial_done_.notify_all();
    throw;
  }
  // A successful load has settled the state already (load_connections_file).
  return std::nullopt;
}

std::optional<std::filesystem::path> ConnectionService::take_kept_aside_notice() {
  utils::LockGuard lock(initial_mutex_);
  // The exchange empties the notice while handing it out, so of several callers just one receives
  // it.
  return std::exchange(kept_aside_notice_, std::nullopt);
}

void ConnectionService::await_initial_load() const {
  // Fast path without a lock once the load has settled. The acquire pairs with the release store
  // made when the state is set to None.
  if (initial_settled_.load(std::memory_order_acquire)) return;
  utils::UniqueLock lock(initial_mutex_);
  // The predicate is checked again after each wake-up, so a spurious one does not let a reader
  // through. It yields false only if the load is still running when initial_load_wait_ is over.
  if (!initial_done_.wait_for(
          lock.native(), initial_load_wait_,
          [this]() QV_REQUIRES(initial_mutex_) { return initial_state_ != InitialLoad::Running; }))
    throw ConnectionServiceError("连接配置仍在加载中，请稍后重试");
  if (initial_state_ == InitialLoad::Failed)
    throw ConnectionServiceError(fmt::format("加载连接配置失败: {}", initial_error_));
}

// ---- changes ----------------------------------------------------------------------------------

ConnectionService::Saved ConnectionService::saved_form(models::ConnectionConfig config) {
  Saved out;
  const std::string text = json::write_pretty(config);
  // As it stands in the file: an element of "connections", two levels in.
  out.text.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out.text.push_back(c);
    // JSON strings hold line breaks in escaped form, so each '\n' met here is layout. A line
    // indented by 2 spaces ends up at 6, the depth it has inside the array of the file.
    if (c == '\n') out.text.append(4, ' ');
  }
  out.shown = json::write(redact_connection_secrets(config));
  // Moved last, because both texts above are made from config.
  out.config = std::move(config);
  return out;
}

ConnectionService::SavedMap ConnectionService::saved_forms(ConfigMap configs) {
  SavedMap out;
  out.reserve(configs.size());
  for (auto& [id, config] : configs) out.emplace(id, saved_form(std::move(config)));
  return out;
}

// Edits a copy of all records, writes the file, then swaps the copy in. If the edit or the write
// throws, configs_ is unchanged. Without a list in touched, every id counts as changed for a load
// that is running.
template <typename Edit>
void ConnectionService::commit_change(const std::optional<std::vector<std::string>>& touched,
                                      Edit&& edit) {
  // Held to the end, so no other change can slip in between the copy and the swap and be lost.
  utils::LockGuard save(save_mutex_);
  ConfigMap configs;
  {
    utils::SharedLock lock(configs_mutex_);
    configs.reserve(configs_.size());
    for (const auto& [id, saved] : configs_) configs.emplace(id, saved.config);
  }
  edit(configs);
  SavedMap next = saved_forms(std::move(configs));
  write_file_locked(next);
  {
    utils::LockGuard lock(configs_mutex_);
    // The exclusive lock covers just the swap. The old records end up in next and are freed after
    // readers are let in again.
    configs_.swap(next);
  }
  if (load_running_) {
    if (touched)
      load_touched_.insert(touched->begin(), touched->end());
    else
      load_touched_all_ = true;
  }
}

// Changes one record without rebuilding the rest. The edit receives the current record, or an
// empty optional for an unknown id; what it leaves there is stored, and leaving it empty deletes
// the record. A throw from the edit or the write leaves memory as it was.
template <typename Edit>
void ConnectionService::commit_one(const std::string& id, Edit&& edit) {
  utils::LockGuard save(save_mutex_);
  std::optional<models::ConnectionConfig> record;
  {
    utils::SharedLock lock(configs_mutex_);
    if (auto it = configs_.find(id); it != configs_.end()) record = it->second.config;
  }
  edit(record);
  std::optional<Saved> changed;
  if (record) changed = saved_form(std::move(*record));
  {
    // Changes wait for save_mutex_: the records stay as they are while the file is written,
    // and readers go on reading them.
    utils::SharedLock lock(configs_mutex_);
    write_file_locked(configs_, id, changed);
  }
  {
    // The shared lock had to go before this exclusive one could be taken. Nothing changes in the
    // gap, as writers still wait for save_mutex_.
    utils::LockGuard lock(configs_mutex_);
    if (changed)
      configs_.insert_or_assign(id, std::move(*changed));
    else
      configs_.erase(id);
  }
  // Noted for deletions too; otherwise a running load would bring the deleted record back from the
  // file.
  if (load_running_) load_touched_.insert(id);
}

std::string ConnectionService::store_connection_config(models::ConnectionConfig config) {
  QLOG_DEBUG("创建连接: {}", config.name);
  await_initial_load();
  const auto now = time::now();
  if (!config.created_at) config.created_at = now;
  config.updated_at = now;
  // Done before any lock is taken and before anything is stored, so a cipher error leaves both the
  // file and the memory untouched.
  encrypt_connection_secrets(config, *encryption_);

  // Copied now, because config is moved into the record inside the edit below and is needed by id
  // and name afterwards.
  const std::string id = config.id;
  const std::string name = config.name;
  bool replaced = false;
  try {
    commit_one(id, [&](std::optional<models::ConnectionConfig>& record) {
      replaced = record.has_value();
      if (replaced) QLOG_WARN("连接 ID '{}' 已存在，将覆盖现有连接", id);
      record = std::move(config);
    });
  } catch (const std::exception& e) {
    QLOG_ERROR("保存连接配置到文件失败: {}", e.what());
    throw;
  }
  // The old client was built from the replaced settings. It goes only after the save succeeded, so
  // a failed save keeps it running.
  if (replaced) manager_->remove_connection_client(id);
  QLOG_INFO("连接 '{}' 创建成功（延迟初始化）", name);
  return id;
}

void ConnectionService::save_connections_file() {
  await_initial_load();
  utils::LockGuard save(save_mutex_);
  utils::SharedLock lock(configs_mutex_);
  write_file_locked(configs_);
}

// Writes all of saved, with changed standing in for the record id. With records a and b, id "b"
// and no changed gives a alone, while a new id "c" with changed gives a, b, c. An empty id means
// that saved is written as it is. The caller holds save_mutex_, and for configs_ also a shared
// lock, since the pointers collected here refer into the map.
void ConnectionService::write_file_locked(const SavedMap& saved, const std::string& id,
                                          const std::optional<Saved>& changed) {
  QLOG_INFO("📝 开始保存连接配置到文件: {}", quoted(storage_path_));
  // The records in map order, the changed one in its place (last when it is new).
  std::vector<const Saved*> records;
  records.reserve(saved.size() + 1);
  bool placed = false;
  for (const auto& [key, record] : saved) {
    if (!id.empty() && key == id) {
      placed = true;
      if (changed) records.push_back(&*changed);
      continue;
    }
    records.push_back(&record);
  }
  if (!id.empty() && !placed && changed) records.push_back(&*changed);
  QLOG_INFO("💾 准备保存 {} 个连接到文件", records.size());
  // Checked first so that the id list is not built when Info messages are off.
  if (log::detail::quick_enabled(log::Level::Info)) {
    std::vector<std::string_view> ids;
    ids.reserve(records.size());
    for (const Saved* record : records) ids.push_back(record->config.id);
    QLOG_INFO("📋 将要保存的连接ID列表: {}", id_list(ids));
  }

  if (storage_path_.has_parent_path()) {
    try {
      paths::ensure_dir(storage_path_.parent_path());
    } catch (const std::exception& e) {
      throw ConnectionServiceError("创建配置目录失败", e.what());
    }
  }
  // The file as json::write_pretty writes a ConnectionStorage, each record's text as it was
  // written when the record last changed.
  std::string bytes;
  try {
    std::size_t size = 256;
    for (const Saved* record : records) size += record->text.size() + 8;
    json::Writer w(json::Writer::Style::Pretty);
    w.buffer().reserve(size);
    w.begin_object();
    w.key("connections");
    w.begin_array();
    // The texts were encoded and indented by saved_form and are copied in unchanged, so their 4
    // extra spaces must go on matching the depth of this array.
    for (const Saved* record : records) w.raw(record->text);
    w.end_array();
    const time::Timestamp now = time::now();
    w.key("version");
    w.string("1.0.0");
    w.key("created_at");
    json::Traits<time::Timestamp>::write(w, now);
    w.key("updated_at");
    json::Traits<time::Timestamp>::write(w, now);
    w.end_object();
    bytes = std::move(w).str();
  } catch (const std::exception& e) {
    throw ConnectionServiceError("序列化连接配置失败", e.what());
  }
  QLOG_INFO("📦 序列化数据大小: {} bytes", bytes.size());

  // An unreadable file that could not be moved aside at load time is never overwritten.
  if (unreadable_file_.load()) {
    try {
      // Moved away before the new file is written. If that fails again the save is refused, so the
      // old content survives and unreadable_file_ stays set for the next attempt.
      paths::move_aside(storage_path_);
      unreadable_file_ = false;
    } catch (const std::exception& e) {
      throw ConnectionServiceError("写入连接配置文件失败", e.what());
    }
  }
  try {
    // Mode 0600 limits the file to its owner, as it holds the encrypted secrets. Replacing it
    // atomically keeps an interrupted save from leaving half a file.
    paths::atomic_write_file(storage_path_, bytes, 0600);
  } catch (const paths::FileError& e) {
    throw ConnectionServiceError("写入连接配置文件失败",
                                 std::string(e.what()) + ": " + e.code().message());
  }
  QLOG_INFO("✅ 连接配置已成功保存到: {}", quoted(storage_path_));
  std::error_code ec;
  // The size is read just for the log; an error here does not make the finished save fail.
  if (auto size = std::filesystem::file_size(storage_path_, ec); !ec)
    QLOG_INFO("✓ 文件大小验证: {} bytes", size);
}

void ConnectionService::load_connections_file() {
  // Loads run one at a time, since kept_aside_ and the record of touched ids belong to a single
  // load.
  utils::LockGuard one_load(load_mutex_);
  QLOG_INFO("📂 开始从文件加载连接配置: {}", quoted(storage_path_));
  // From here on, the ids that changes touch are left alone by this load.
  {
    utils::LockGuard save(save_mutex_);
    // Switched on under save_mutex_ before the file is read, so a change committed during the slow
    // reading is noted and not overwritten by older content.
    load_running_ = true;
    load_touched_all_ = false;
    load_touched_.clear();
  }
  // Ends the noting of touched ids on every way out, exceptions included. Its destructor takes
  // save_mutex_, so that mutex must not be held in the scope where the object dies; the merge
  // below keeps its lock in an inner block for that reason.
  struct EndLoad {
    ConnectionService& service;
    ~EndLoad() {
      utils::LockGuard save(service.save_mutex_);
      service.load_running_ = false;
      service.load_touched_.clear();
    }
  } end_load{*this};
  // Called on the two successful ways out, after configs_ has its final content, so released
  // readers see the loaded list.
  auto settle = [this] {
    {
      utils::LockGuard lock(initial_mutex_);
      initial_state_ = InitialLoad::None;
      initial_error_.clear();
      initial_settled_.store(true, std::memory_order_release);
    }
    initial_done_.notify_all();
  };

  std::error_code ec;
  const auto status = std::filesystem::status(storage_path_, ec);
  // A status that cannot be determined is handled like a missing file: the load counts as
  // successful and records already in memory stay.
  if (ec || !std::filesystem::exists(status)) {
    QLOG_INFO("⚠️  连接配置文件不存在，跳过加载");
    settle();
    return;
  }
  if (auto size = std::filesystem::file_size(storage_path_, ec); !ec)
    QLOG_INFO("📄 配置文件大小: {} bytes", size);

  // A file that cannot be read is kept under another name, so that the next save does not
  // erase the connections it may still hold.
  kept_aside_.reset();
  auto set_aside = [this]() QV_REQUIRES(load_mutex_) {
    try {
      kept_aside_ = paths::move_aside(storage_path_);
    } catch (const std::exception& e) {
      QLOG_WARN("无法移走无法读取的连接配置文件 {}: {}", quoted(storage_path_), e.what());
      // Tells write_file_locked to try the move again before it writes. kept_aside_ still gets a
      // value, the original path, so run_initial_load starts with an empty list instead of
      // failing.
      unreadable_file_ = true;
      kept_aside_ = storage_path_;
    }
  };

  std::string content, error;
  if (!paths::read_file(storage_path_, content, error)) {
    set_aside();
    throw ConnectionServiceError("读取连接配置文件失败", error);
  }
  if (!text::is_valid_utf8(content)) {
    set_aside();
    throw ConnectionServiceError("读取连接配置文件失败", "stream did not contain valid UTF-8");
  }
  QLOG_INFO("📖 读取到 {} bytes 的配置数据", content.size());

  ConnectionStorage storage;
  try {
    storage = json::read<ConnectionStorage>(content);
  } catch (const std::exception& e) {
    set_aside();
    throw ConnectionServiceError("解析连接配置文件失败", e.what());
  }
  // The file has been parsed, so the next save may replace it without moving it aside first.
  unreadable_file_ = false;
  std::vector<std::string> file_ids;
  file_ids.reserve(storage.connections.size());
  for (const auto& c : storage.connections) file_ids.push_back(c.id);
  QLOG_INFO("📦 从文件解析出 {} 个连接配置", storage.connections.size());
  QLOG_INFO("📋 加载的连接ID列表: {}", id_list(file_ids));

  const std::size_t loaded = storage.connections.size();
  {
    // From here to the swap no change can be committed, so the set of touched ids is final while
    // it is used.
    utils::LockGuard save(save_mutex_);
    // What was created, changed or deleted while the file was read is newer than the file.
    SavedMap next;
    std::size_t dropped = 0;
    {
      utils::SharedLock lock(configs_mutex_);
      if (load_touched_all_) {
        next = configs_;
      } else {
        // Memory has a and b, the file a, b, c and d, and meanwhile b was changed and c deleted.
        // Then b is kept from memory, a is dropped and taken from the file, d is added, and c
        // stays deleted because it is touched but no longer in memory.
        for (const auto& [id, saved] : configs_) {
          if (load_touched_.count(id))
            next.emplace(id, saved);
          else
            ++dropped;
        }
      }
    }
    if (dropped > 0) QLOG_INFO("🗑️  清空了 {} 个旧的内存配置", dropped);
    if (!load_touched_all_) {
      next.reserve(next.size() + storage.connections.size());
      for (auto& config : storage.connections) {
        if (load_touched_.count(config.id)) continue;
        std::string id = config.id;
        // The id is copied first because config is moved away. If the file lists an id twice, the
        // later entry wins.
        next.insert_or_assign(id, saved_form(std::move(config)));
        QLOG_DEBUG("连接配置加载成功（未建立连接）: {}", id);
      }
    }
    // The changes made meanwhile were saved without the file's records: the merged list is
    // written before it becomes the saved connections.
    if (load_touched_all_ || !load_touched_.empty()) write_file_locked(next);
    // Declared after next, so it is released before the old records swapped into next are freed.
    utils::LockGuard lock(configs_mutex_);
    configs_.swap(next);
  }
  QLOG_INFO("✅ 成功加载 {} 个连接配置到内存", loaded);
  {
    utils::SharedLock lock(configs_mutex_);
    QLOG_INFO("✓ 内存中当前连接数: {}", configs_.size());
    QLOG_INFO("✓ 内存中的连接ID列表: {}", id_list(ids_of(configs_)));
  }
  settle();
}

// The internal counterpart of get_connection_config: the copy keeps its secrets, still encrypted,
// so callers must decrypt what they use and must not show it.
std::optional<models::ConnectionConfig> ConnectionService::stored_config(
    const std::string& id) const {
  await_initial_load();
  utils::SharedLock lock(configs_mutex_);
  auto it = configs_.find(id);
  if (it == configs_.end()) return std::nullopt;
  return it->second.config;
}

// ---- registration, tests and connect ----------------------------------------------------------

namespace {

// Presence is judged by whether the lookup throws; the configuration it returns is dropped.
bool in_registry(const database::S3ClientManager& s3, const std::string& id) {
  try {
    s3.get_s3_config(id);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Makes a live client from the saved record unless one exists. In that case only a missing entry
// in the shared object-storage registry is added. A null s3 means that the registry is left alone.
void ConnectionService::register_connection_client(const std::string& id,
                                                   database::S3ClientManager* s3) {
  if (manager_->has_connection_client(id)) {
    QLOG_DEBUG("连接已存在于管理器中: {}", id);
    // A live object-storage connection is always found by the object-storage commands, also
    // when it was registered without the shared registry or left it through s3_disconnect.
    if (s3 && !in_registry(*s3, id)) {
      auto stored = stored_config(id);
      if (stored && stored->db_type == models::DbType::ObjectStorage) {
        QLOG_INFO("注册对象存储连接到全局 S3ClientManager: {}", id);
        s3->create_s3_client(id, models::build_s3_connection_config(
                                     decrypt_connection_secrets(*encryption_, *stored)));
      }
    }
    return;
  }
  auto stored = stored_config(id);
  if (!stored) throw ConnectionServiceError(fmt::format("连接配置不存在: {}", id));
  models::ConnectionConfig plain;
  try {
    plain = decrypt_connection_secrets(*encryption_, *stored);
  } catch (const std::exception& e) {
    QLOG_ERROR("解密连接敏感字段失败: {} - {}", id, e.what());
    throw;
  }
  const bool object_storage = plain.db_type == models::DbType::ObjectStorage;
  // Built before plain is moved into the manager, because its decrypted secrets are no longer
  // there afterwards.
  const auto s3_config =
      object_storage ? std::optional(models::build_s3_connection_config(plain)) : std::nullopt;
  try {
    manager_->add_connection_client(std::move(plain));
  } catch (const std::exception& e) {
    throw ConnectionServiceError("添加连接到管理器失败", cause_text(e));
  }
  if (s3_config && s3) {
    QLOG_INFO("注册对象存储连接到全局 S3ClientManager: {}", id);
    s3->create_s3_client(id, *s3_config);
    QLOG_INFO("对象存储连接已注册到全局 S3ClientManager: {}", id);
  }
  QLOG_INFO("连接建立成功: {}", id);
}

models::ConnectionTestResult ConnectionService::test_saved_connection(const std::string& id) {
  QLOG_INFO("🔍 测试连接: {}", id);
  // A live client is tested as it stands. Otherwise the saved record is decrypted and tested on
  // its own, without being registered.
  if (manager_->has_connection_client(id)) {
    QLOG_DEBUG("连接已在管理器中，直接测试");
    try {
      return manager_->test_registered_connection(id);
    } catch (const std::exception& e) {
      throw ConnectionServiceError("连接测试失败", e.what());
    }
  }
  QLOG_DEBUG("连接不在管理器中，使用配置创建临时客户端测试");
  auto stored = stored_config(id);
  if (!stored) throw ConnectionServiceError(fmt::format("连接配置不存在: {}", id));
  QLOG_DEBUG("🔐 解密敏感字段用于连接测试");
  // Outside the try, so a decryption error keeps its own type and is not reported as a failed
  // connection test.
  auto plain = decrypt_connection_secrets(*encryption_, *stored);
  try {
    return manager_->test_connection_config(plain);
  } catch (const std::exception& e) {
    throw ConnectionServiceError("连接测试失败", e.what());
  }
}

void ConnectionService::connect_saved_connection(const std::string& id,
                                                 database::S3ClientManager* s3) {
  QLOG_DEBUG("连接到数据库: {}", id);
  if (manager_->has_connection_client(id)) {
    register_connection_client(id, s3);
  } else {
    QLOG_DEBUG("连接在管理器中不存在，尝试建立连接: {}", id);
    // Checked ahead of the registration so that an unknown id gets its own message rather than the
    // general one for a failed connection.
    if (!stored_config(id)) {
      QLOG_ERROR("连接配置不存在: {}", id);
      throw ConnectionServiceError(fmt::format("连接 '{}' 不存在，请检查连接配置是否正确保存", id));
    }
    QLOG_INFO("找到连接配置，尝试建立连接: {}", id);
    try {
      register_connection_client(id, s3);
    } catch (const std::exception& e) {
      QLOG_ERROR("建立连接失败: {} - {}", id, e.what());
      throw ConnectionServiceError(fmt::format("连接 '{}' 建立失败: {}", id, e.what()));
    }
    QLOG_INFO("连接建立成功: {}", id);
  }

  const auto result = manager_->test_registered_connection(id);
  // The client stays registered after a failed test, so a later attempt takes the branch above for
  // an existing one.
  if (!result.success)
    throw ConnectionServiceError(fmt::format("连接测试失败: {}", result.error.value_or("")));

  // Read again because the record may have been updated or deleted while the test ran without a
  // lock.
  auto copy = stored_config(id);
  if (!copy) throw ConnectionServiceError(fmt::format("连接配置不存在: {}", id));
  if (copy->password) {
    try {
      copy->password = encryption_->decrypt_password(*copy->password);
    } catch (const std::exception& e) {
      throw ConnectionServiceError("密码解密失败", e.what());
    }
  }
  // Taken before copy is moved into the pool; the choice of the _internal check further down
  // depends on it.
  const models::DbType kind = copy->db_type;
  auto pool = database::create_connection_pool(std::move(*copy));
  std::shared_ptr<database::ConnectionPool> replaced;
  {
    utils::LockGuard lock(pools_mutex_);
    auto& slot = pools_[id];
    // The old pool is taken out under the lock but let go after it, at the reset below, so that
    // tearing it down does not block other users of pools_. Someone still holding the pointer
    // keeps it alive.
    replaced = std::move(slot);
    slot = std::move(pool);
  }
  replaced.reset();

  if (kind != models::DbType::InfluxDB) {
    QLOG_DEBUG("跳过 _internal 数据库检查，数据库类型: {}", models::db_type_to_string(kind));
  } else {
    check_internal_database(id);
  }
  QLOG_INFO("成功连接到数据库: {}", id);
}

// An informative check after the connection is made: the failures it catches are logged and not
// passed on, so they do not undo a successful connect.
void ConnectionService::check_internal_database(const std::string& id) {
  QLOG_DEBUG("检查 _internal 数据库: {}", id);
  database::DatabaseClientHandle client;
  try {
    client = manager_->get_connection_client(id);
  } catch (const std::exception&) {
    QLOG_WARN("连接到 _internal 数据库失败: {}", "获取连接失败");
    return;
  }
  // Each step has a limit of its own; at the limit its request is aborted.
  std::optional<std::vector<std::string>> databases;
  auto deadline = std::chrono::steady_clock::now() + kInternalCheckLimit;
  try {
    databases = client->list_client_databases(deadline);
  } catch (const std::exception& e) {
    // The clock tells a timeout from another failure: an error after 3 seconds is logged as a
    // failure, one after 10 or more as a timeout.
    if (std::chrono::steady_clock::now() >= deadline)
      QLOG_WARN("获取数据库列表超时，跳过 _internal 数据库检查: {}", id);
    else
      QLOG_WARN("获取数据库列表失败，无法检查 _internal 数据库: {}", e.what());
    return;
  }
  QLOG_DEBUG("成功获取数据库列表，共 {} 个数据库", databases->size());
  if (std::find(databases->begin(), databases->end(), "_internal") == databases->end()) {
    QLOG_DEBUG("未发现 _internal 数据库，可能是较旧版本的 InfluxDB: {}", id);
    return;
  }
  QLOG_INFO("发现 _internal 数据库，用于监控数据收集: {}", id);
  // A fresh limit, so time spent on listing the databases is not taken from the query.
  deadline = std::chrono::steady_clock::now() + kInternalCheckLimit;
  try {
    // The rows are ignored; what counts is whether the query throws.
    client->execute_client_query("SHOW MEASUREMENTS", std::string("_internal"), deadline);
    QLOG_INFO("_internal 数据库连接验证成功: {}", id);
  } catch (const std::exception& e) {
    if (std::chrono::steady_clock::now() >= deadline)
      QLOG_WARN("_internal 数据库查询超时，但不影响主连接");
    else
      QLOG_WARN("_internal 数据库查询失败，但不影响主连接: {}", e.what());
  }
}

std::unordered_map<std::string, models::ConnectionStatus>
ConnectionService::get_connection_statuses() const {
  await_initial_load();
  // Taken before the ids, so a connection saved in between has no entry here and is reported with
  // the default status. An entry without a saved record is left out of the result.
  const auto statuses = manager_->collect_connection_statuses();
  std::vector<std::string> ids;
  {
    utils::SharedLock lock(configs_mutex_);
    ids = ids_of(configs_);
  }
  // The re-tests below run with no lock of the service held.
  std::unordered_map<std::string, models::ConnectionStatus> out;
  for (const auto& id : ids) {
    auto it = statuses.find(id);
    if (it == statuses.end()) {
      models::ConnectionStatus fresh;
      fresh.id = id;
      out.emplace(id, std::move(fresh));
      continue;
    }
    models::ConnectionStatus status = it->second;
    // Only connections believed to be up are tested again. A failure is written into the returned
    // copy, and the loop goes on with the next id.
    if (status.status == models::ConnectionState::Connected) {
      try {
        auto result = manager_->test_registered_connection(id);
        if (!result.success) {
          status.status = models::ConnectionState::Error;
          status.error = result.error;
        }
      } catch (const std::exception&) {
        status.status = models::ConnectionState::Error;
        status.error = "连接测试失败";
      }
    }
    out.emplace(id, std::move(status));
  }
  return out;
}

// ---- delete and update ------------------------------------------------------------------------

void ConnectionService::delete_saved_connection(const std::string& id) {
  QLOG_INFO("🗑️  开始删除连接: {}", id);
  await_initial_load();
  // Looked up for the warning alone; the deletion goes ahead in any state.
  if (auto status = manager_->lookup_connection_status(id);
      status && status->status == models::ConnectionState::Connected)
    QLOG_WARN("连接 '{}' 处于已连接状态，将在删除时自动断开", id);
  bool found = false;
  std::size_t remaining = 0;
  std::vector<std::string> remaining_ids;
  QLOG_INFO("💾 开始保存更新后的配置到文件...");
  try {
    // An unknown id still leads to a rewrite of the file and ends without an error; found just
    // decides what is logged.
    commit_one(id, [&](std::optional<models::ConnectionConfig>& record) {
      found = record.has_value();
      record.reset();
    });
    utils::SharedLock lock(configs_mutex_);
    remaining = configs_.size();
    if (log::detail::quick_enabled(log::Level::Info)) remaining_ids = ids_of(configs_);
  } catch (const std::exception& e) {
    QLOG_ERROR("❌ 保存连接配置到文件失败: {}", e.what());
    throw ConnectionServiceError(fmt::format("保存连接配置失败: {}", e.what()));
  }
  // Comes after the save, so a deletion that could not be written leaves the live client in place.
  manager_->remove_connection_client(id);
  QLOG_INFO("✅ 已从连接管理器移除: {}", id);
  if (found) {
    QLOG_INFO("✅ 已从内存配置中移除: {}", id);
    QLOG_INFO("📊 删除后内存中剩余连接数: {}", remaining);
    QLOG_INFO("📋 删除后剩余的连接ID列表: {}", id_list(remaining_ids));
  } else {
    QLOG_WARN("⚠️  配置中未找到要删除的连接: {}", id);
  }
  QLOG_INFO("🎉 连接 '{}' 删除成功", id);
}

namespace {

// A secret the interface sent: encrypted when not empty, else the stored value.
void merge_secret(std::optional<std::string>& sent, const std::optional<std::string>* stored,
                  const char* failure, const utils::EncryptionService& encryption) {
  // The interface gets records without secrets, so an absent or empty value means unchanged, and
  // an edit cannot clear a stored secret. "new" is encrypted; "" with a stored text takes over
  // that text as it is, without encrypting it twice. With no stored counterpart, the value stays
  // as sent.
  if (sent && !sent->empty()) {
    try {
      sent = encryption.encrypt_password(*sent);
    } catch (const std::exception& e) {
      throw ConnectionSecretError(failure, e.what());
    }
  } else if (stored) {
    sent = *stored;
  }
}

void merge_connection_secrets(models::ConnectionConfig& sent,
                              const models::ConnectionConfig& stored,
                              const utils::EncryptionService& encryption) {
  merge_secret(sent.password, &stored.password, "密码加密失败", encryption);
  if (sent.v2_config) {
    auto& token = sent.v2_config->api_token;
    // The same rule as merge_secret, written out because the token is a plain string and not an
    // optional.
    if (!token.empty()) {
      try {
        token = encryption.encrypt_password(token);
      } catch (const std::exception& e) {
        throw ConnectionSecretError("API Token 加密失败", e.what());
      }
    } else if (stored.v2_config) {
      token = stored.v2_config->api_token;
    }
  }
  if (sent.proxy_config)
    merge_secret(sent.proxy_config->password,
                 stored.proxy_config ? &stored.proxy_config->password : nullptr, "代理密码加密失败",
                 encryption);
  if (sent.driver_config && sent.driver_config->s3) {
    auto& s3 = *sent.driver_config->s3;
    // Null when the stored record has no such block; merge_secret then has nothing to fall back
    // on. If the sent record lacks the block, the stored one goes together with its secrets.
    const models::S3Config* old =
        stored.driver_config && stored.driver_config->s3 ? &*stored.driver_config->s3 : nullptr;
    merge_secret(s3.secret_key, old ? &old->secret_key : nullptr, "S3 Secret Key 加密失败",
                 encryption);
    merge_secret(s3.session_token, old ? &old->session_token : nullptr, "S3 Session Token 加密失败",
                 encryption);
    merge_secret(s3.upyun_operator_password, old ? &old->upyun_operator_password : nullptr,
                 "又拍云操作员密码加密失败", encryption);
    merge_secret(s3.github_token, old ? &old->github_token : nullptr, "GitHub Token 加密失败",
                 encryption);
    merge_secret(s3.smms_token, old ? &old->smms_token : nullptr, "SM.MS Token 加密失败",
                 encryption);
  }
}

}  // namespace

void ConnectionService::update_saved_connection(models::ConnectionConfig sent,
                                                database::S3ClientManager* s3) {
  QLOG_DEBUG("更新连接: {}", sent.name);
  const std::string id = sent.id;
  const std::string name = sent.name;
  // Rejects an unknown id early and also waits for the start-up load. The edit below repeats the
  // test under save_mutex_, because the record may be deleted in between.
  if (!stored_config(id)) throw ConnectionServiceError(fmt::format("连接 '{}' 不存在", id));
  models::ConnectionConfig merged;
  // Becomes true once the edit is complete, so that an error in merging or encrypting is not
  // logged as a failed save.
  bool saving = false;
  try {
    commit_one(id, [&](std::optional<models::ConnectionConfig>& record) {
      if (!record) throw ConnectionServiceError(fmt::format("连接 '{}' 不存在", id));
      merge_connection_secrets(sent, *record, *encryption_);
      sent.updated_at = time::now();
      // Kept for building the new client after the lock is gone, since sent itself is moved into
      // the record.
      merged = sent;
      record = std::move(sent);
      saving = true;
    });
  } catch (const std::exception& e) {
    if (saving) QLOG_ERROR("保存连接配置到文件失败: {}", e.what());
    throw;
  }
  // The new settings are already saved. If decrypting or adding the client fails from here on,
  // they stay saved and the connection has no live client.
  manager_->remove_connection_client(id);
  auto plain = decrypt_connection_secrets(*encryption_, merged);
  const bool object_storage = plain.db_type == models::DbType::ObjectStorage;
  const auto s3_config =
      object_storage ? std::optional(models::build_s3_connection_config(plain)) : std::nullopt;
  try {
    manager_->add_connection_client(std::move(plain));
  } catch (const std::exception& e) {
    throw ConnectionServiceError("添加新连接失败", cause_text(e));
  }
  if (s3_config && s3) {
    QLOG_INFO("更新全局 S3ClientManager 中的对象存储连接: {}", id);
    s3->create_s3_client(id, *s3_config);
    QLOG_INFO("对象存储连接已更新到全局 S3ClientManager: {}", id);
  }
  QLOG_INFO("连接 '{}' 更新成功", name);
}

void ConnectionService::clear_all_connection_configs() {
  QLOG_DEBUG("清除所有连接配置");
  await_initial_load();
  std::vector<std::string> ids;
  try {
    commit_change(std::nullopt, [&](ConfigMap& next) {
      // Collected inside the edit, so the list names exactly the records that this commit removes,
      // even if others were added just before.
      ids = ids_of(next);
      next.clear();
    });
  } catch (const std::exception& e) {
    QLOG_ERROR("保存清空后的连接配置失败: {}", e.what());
    throw;
  }
  for (const auto& id : ids) manager_->remove_connection_client(id);
  drop_all_pools();
  QLOG_INFO("所有连接配置已清除");
}

// ---- pools ------------------------------------------------------------------------------------

std::shared_ptr<database::ConnectionPool> ConnectionService::connection_pool(
    const std::string& id) const {
  // The pointer is copied under the lock, so the pool outlives its removal from the map for as
  // long as the caller holds it. disconnect_connection_pool may still close it meanwhile.
  utils::SharedLock lock(pools_mutex_);
  auto it = pools_.find(id);
  return it == pools_.end() ? nullptr : it->second;
}

void ConnectionService::disconnect_connection_pool(const std::string& id) {
  QLOG_DEBUG("断开数据库连接: {}", id);
  {
    utils::LockGuard lock(pools_mutex_);
    if (auto it = pools_.find(id); it != pools_.end()) {
      // Closed explicitly, because erasing the entry would not end a pool that another holder
      // still refers to. An unknown id is no error.
      it->second->close_pool();
      pools_.erase(it);
    }
  }
  QLOG_INFO("成功断开数据库连接: {}", id);
}

database::PoolStats ConnectionService::lookup_pool_stats(const std::string& id) const {
  QLOG_DEBUG("获取连接池统计信息: {}", id);
  utils::SharedLock lock(pools_mutex_);
  auto it = pools_.find(id);
  if (it == pools_.end()) throw ConnectionServiceError(fmt::format("连接池不存在: {}", id));
  // Read with the shared lock held, so the pool cannot be closed or removed from the map during
  // the call.
  return it->second->pool_stats();
}

void ConnectionService::drop_all_pools() {
  // Takes over the whole map under the lock and is destroyed after it, so pools are freed without
  // blocking others. A pool still held elsewhere lives until its last holder lets go.
  std::unordered_map<std::string, std::shared_ptr<database::ConnectionPool>> dropped;
  {
    utils::LockGuard lock(pools_mutex_);
    dropped.swap(pools_);
  }
}

// ---- settings export and import ---------------------------------------------------------------

std::vector<models::ConnectionConfig> ConnectionService::list_configs() {
  // The copies below keep their secrets encrypted; decrypt_secrets turns a single one into plain
  // text.
  await_initial_load();
  utils::SharedLock lock(configs_mutex_);
  std::vector<models::ConnectionConfig> out;
  out.reserve(configs_.size());
  for (const auto& [id, saved] : configs_) out.push_back(saved.config);
  return out;
}

models::ConnectionConfig ConnectionService::decrypt_secrets(
    const models::ConnectionConfig& stored) {
  return decrypt_connection_secrets(*encryption_, stored);
}

ImportedConnection ConnectionService::decrypt_for_import(const models::ConnectionConfig& stored) {
  ImportedConnection out;
  // Import is lenient: a secret that cannot be decrypted comes back empty with its label in
  // emptied, where decrypt_secrets would throw.
  out.plain = decrypt_readable_secrets(*encryption_, stored, out.emptied);
  return out;
}

void ConnectionService::replace_all(std::vector<models::ConnectionConfig> configs) {
  await_initial_load();
  // Every record is encrypted before anything saved is touched.
  const auto now = time::now();
  ConfigMap replacement;
  std::vector<std::string> incoming;
  for (auto& config : configs) {
    if (!config.created_at) config.created_at = now;
    config.updated_at = now;
    encrypt_connection_secrets(config, *encryption_);
    incoming.push_back(config.id);
    // If an id occurs twice, the later record wins. The id is noted in the line above, before
    // config is moved.
    replacement[config.id] = std::move(config);
  }

  std::vector<std::string> previous;
  commit_change(std::nullopt, [&](ConfigMap& next) {
    previous = ids_of(next);
    // The swap leaves the previous records in replacement, so their ids have to be collected
    // first.
    next.swap(replacement);
  });
  // The live clients of the replaced records go, and with them every pool.
  for (const auto& id : previous) manager_->remove_connection_client(id);
  // An incoming id that was not saved before can have a live client too, and the loop over
  // previous would miss it.
  for (const auto& id : incoming)
    if (manager_->has_connection_client(id)) manager_->remove_connection_client(id);
  drop_all_pools();
  QLOG_INFO("已替换全部连接配置，共 {} 个", incoming.size());
}

}  // namespace quorvanta::services
