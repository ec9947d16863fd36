#pragma once
// What the core has to tell the person that no command's answer carries: a file kept aside at
// start, a kept store that could not be written, an import whose page went away. A notice
// waits, kept in notices.json, until a page takes it (`take_notices`, which the page calls as
// it starts and whenever the event "notices" says that more wait), so one posted while no page
// listens is shown by the next page, after a restart too.
//
//   if (auto notices = c.services().get<services::PageNotices>())
//     notices->post("导入已停止", "已写入 15000 行，停在第 15001 行");

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/stores/settings_service.hpp"
#include "utils/json/record.hpp"
#include "utils/mutex.hpp"
#include "utils/time.hpp"

namespace quorvanta::services {

class StoreFile;

struct PageNotice {
  std::string id;
  // Texts in the core's words; the page shows them in its language.
  std::string title;
  std::string message;
  std::string notification_type;  // "info", "warning" or "error"
  time::Timestamp created_at{};

  bool operator==(const PageNotice&) const = default;
};

class PageNotices {
 public:
  // The oldest notices go first past this many.
  static constexpr std::size_t kCapacity = 100;
  // Tells the pages that notices wait (the event "notices").
  using Announce = std::function<void()>;

  // Keeps the notice, writes the file (a failed write is logged; the notice still waits in
  // memory) and announces it. Never throws but for memory.
  void post(std::string title, std::string message, std::string notification_type = "warning");
  // The same, for a notice made as the notification event's (its duration and actions are not
  // kept).
  void post(const NotificationRequest& notice);
  // The waiting notices, oldest first; they are then gone, from the file too.
  std::vector<PageNotice> take();

  // Puts back notices read from the file at start, before any post.
  void restore(std::vector<PageNotice> notices);
  // What the file is to hold.
  std::vector<PageNotice> waiting() const;

  // Set once by start-up, before the first post.
  void attach(std::shared_ptr<StoreFile> file, Announce announce);

 private:
  void keep();

  mutable utils::Mutex mutex_;
  std::deque<PageNotice> notices_ QV_GUARDED_BY(mutex_);
  std::shared_ptr<StoreFile> file_ QV_GUARDED_BY(mutex_);
  Announce announce_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvanta::services

QV_JSON_RECORD(quorvanta::services::PageNotice);
