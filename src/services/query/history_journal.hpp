#pragma once
// The query history's file, query_history.jsonl: one entry a line as compact JSON, oldest
// first. A run costs one appended line, not the whole history: write() appends the entries the
// file lacks. The whole file is replaced atomically instead (temporary file, fsync, rename)
// after a removal or a clearing and after an append that failed half-way could not be undone;
// a line cut short by a crash is cut off the file at the next start. So an append never goes
// after a torn line, and a torn line can only be the file's last one, which reading drops.
//
// Once the file holds more than the history's capacity by kSlack lines it is written anew from
// the history. With a `spawn` given, that rewrite (the whole history rendered, written and
// synced) and the sync of each append run beside the writer, so that a slow disk or a busy
// machine never holds the next append back: appends go on into the old file while the new one
// is made, the lines they added are copied into it before it takes the old one's place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/query/query_history.hpp"
#include "utils/fd.hpp"
#include "utils/mutex.hpp"

namespace quorvanta::services {

class HistoryJournal : public std::enable_shared_from_this<HistoryJournal> {
 public:
  // Lines past the history's capacity before the file is written anew.
  static constexpr std::size_t kSlack = 2000;
  // Runs a task on another thread (the runtime's blocking pool); may drop it at shutdown.
  using Spawn = std::function<void(std::function<void()>)>;

  struct Parsed {
    std::vector<QueryHistoryEntry> entries;
    bool torn = false;            // the last line had no line feed and was dropped
    std::size_t whole_bytes = 0;  // the text up to the end of its last whole line
  };
  // The entries of a file's text. Throws json::JsonError for a line that is not an entry,
  // except a last line without its line feed, which is dropped (`torn`). Empty lines are
  // skipped.
  static Parsed parse(std::string_view text);

  // Without `spawn` every step runs within write(). With it the journal must be owned by a
  // shared_ptr.
  HistoryJournal(std::shared_ptr<QueryHistoryStore> store, std::filesystem::path file,
                 Spawn spawn = {});

  // Called once the store holds what the file was read into it: `lines` entries of the file,
  // or, with `replace`, a store the file must be written anew from (a torn line, entries
  // masked on reading, an older file). `then` runs after the first write that succeeds (it
  // removes the older file).
  void start(std::size_t lines, bool replace, std::function<void()> then = {});

  // Cuts the file to its first `size` bytes: a line torn by a crash is taken off at start, so
  // that appends can follow. False when that fails (the file is then to be written anew).
  bool cut_at(std::uint64_t size);

  // Writes what the file lacks. Throws utils::PersistenceError; the file then holds what it
  // held, and the next write tries again. Called by one writer at a time (the store's
  // StoreFile).
  void write();
  // Syncs what was appended: at shutdown, once no spawned task runs any more.
  void finish();

  // Whole replacements of the file since start (each one a rename over it).
  std::uint64_t replacements() const;
  // Lines the file holds.
  std::size_t lines() const;

 private:
  struct Taken {
    std::vector<HeldEntry> entries;
    bool whole = false;  // all of the history, for a replacement
    std::uint64_t appended = 0;
    std::uint64_t reshaped = 0;
  };
  // What the file lacks, or all of the history; false when it lacks nothing.
  bool take(bool replace, Taken& out) QV_REQUIRES(mutex_);
  void replace_file(const std::string& text, std::size_t lines) QV_REQUIRES(mutex_);
  void append(const std::string& text, std::size_t lines) QV_REQUIRES(mutex_);
  // Opens the file for appending; false when it is gone or is no regular file.
  bool open_for_append() QV_REQUIRES(mutex_);
  [[noreturn]] void fail(const char* step, int error) const;
  void want_sync() QV_REQUIRES(mutex_);
  void sync_loop();
  void compact();

  std::shared_ptr<QueryHistoryStore> store_;
  const std::filesystem::path path_;
  const Spawn spawn_;
  mutable utils::Mutex mutex_;
  // Open for appending to the file as last written.
  std::optional<utils::Fd> fd_ QV_GUARDED_BY(mutex_);
  std::size_t lines_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t size_ QV_GUARDED_BY(mutex_) = 0;      // bytes of the file as last written
  std::uint64_t appended_ QV_GUARDED_BY(mutex_) = 0;  // the store's appended() the file holds
  std::uint64_t reshaped_ QV_GUARDED_BY(mutex_) = 0;  // the store's reshaped() the file holds
  bool replace_ QV_GUARDED_BY(mutex_) = true;
  std::function<void()> then_ QV_GUARDED_BY(mutex_);
  std::uint64_t replacements_ QV_GUARDED_BY(mutex_) = 0;
  // Bumped by every replacement: a rewrite begun before one is given up.
  std::uint64_t generation_ QV_GUARDED_BY(mutex_) = 0;
  bool compacting_ QV_GUARDED_BY(mutex_) = false;
  bool sync_wanted_ QV_GUARDED_BY(mutex_) = false;         // appended lines not yet synced
  bool folder_sync_wanted_ QV_GUARDED_BY(mutex_) = false;  // a rename not yet synced
  bool syncing_ QV_GUARDED_BY(mutex_) = false;
};

}  // namespace quorvanta::services
