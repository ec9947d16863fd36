/*
 * Queues notices for the pages in memory and mirrors the queue to a file. A post enters the queue,
 * keep() then writes the file, and the announcement goes out last; take() empties the queue and
 * writes the file again. One mutex covers the queue, the file pointer and the announcement, and
 * the save and the announcement both run on copies taken under it.
 */
#include "services/stores/page_notices.hpp"

#include "services/stores/store_file.hpp"
#include "utils/logger.hpp"
#include "utils/uuid.hpp"

QLOG_TARGET("Quorvanta::services::stores::page_notices");

namespace quorvanta::services {

void PageNotices::attach(std::shared_ptr<StoreFile> file, Announce announce) {
  utils::LockGuard lock(mutex_);
  file_ = std::move(file);
  announce_ = std::move(announce);
}

void PageNotices::restore(std::vector<PageNotice> notices) {
  utils::LockGuard lock(mutex_);
  // Trimming from the front keeps the newest: of 103 restored notices the first 3 are dropped.
  for (auto& n : notices) notices_.push_back(std::move(n));
  while (notices_.size() > kCapacity) notices_.pop_front();
}

std::vector<PageNotice> PageNotices::waiting() const {
  utils::LockGuard lock(mutex_);
  return {notices_.begin(), notices_.end()};
}

// The mutex is released before save(), so whatever calls waiting() during the save can take it.
// Until attach() has given a file, the notices stay in memory only.
void PageNotices::keep() {
  std::shared_ptr<StoreFile> file;
  {
    utils::LockGuard lock(mutex_);
    file = file_;
  }
  if (!file) return;
  try {
    file->save();
  } catch (const std::exception& e) {
    // Logged by the writer; the notices still wait in memory and the next write carries them.
    (void)e;
  }
}

void PageNotices::post(std::string title, std::string message, std::string notification_type) {
  PageNotice notice;
  // When no random id is to be had, the clock's tick count serves, so the notice still goes out.
  try {
    notice.id = utils::new_uuid_v4();
  } catch (const std::exception&) {
    notice.id = std::to_string(time::now().time_since_epoch().count());
  }
  notice.title = std::move(title);
  notice.message = std::move(message);
  notice.notification_type = std::move(notification_type);
  notice.created_at = time::now();
  // Logged before the notice is moved into the queue, which leaves its texts unspecified.
  QLOG_INFO("待告知页面: {} {}", notice.title, notice.message);
  Announce announce;
  {
    utils::LockGuard lock(mutex_);
    notices_.push_back(std::move(notice));
    while (notices_.size() > kCapacity) notices_.pop_front();
    announce = announce_;
  }
  keep();
  if (!announce) return;
  // The mutex is free here, so an announcement that leads straight to take() does not deadlock.
  try {
    announce();
  } catch (const std::exception& e) {
    QLOG_WARN("发送通知事件失败: {}", e.what());
  }
}

void PageNotices::post(const NotificationRequest& notice) {
  post(notice.title, notice.message,
       notice.notification_type.empty() ? std::string("warning") : notice.notification_type);
}

std::vector<PageNotice> PageNotices::take() {
  std::vector<PageNotice> out;
  {
    utils::LockGuard lock(mutex_);
    if (notices_.empty()) return out;
    out.assign(std::make_move_iterator(notices_.begin()), std::make_move_iterator(notices_.end()));
    // Moving the notices out leaves their emptied shells in the deque, so it is cleared before
    // keep() writes the file.
    notices_.clear();
  }
  keep();
  return out;
}

}  // namespace quorvanta::services

namespace {

using quorvanta::json::field;
using quorvanta::services::PageNotice;

constexpr auto kPageNoticeFields =
    std::make_tuple(field("id", &PageNotice::id), field("title", &PageNotice::title),
                    field("message", &PageNotice::message),
                    field("notification_type", &PageNotice::notification_type),
                    field("created_at", &PageNotice::created_at));

}  // namespace

QV_JSON_RECORD_IMPL(quorvanta::services::PageNotice, "PageNotice", kPageNoticeFields)
