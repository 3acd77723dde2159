#include "protocol/first_report_state.h"

#include "logging/log.h"
#include "protocol/outbox.h"
#include "protocol/outbox_delivery.h"

void FirstReportState::Begin(bool holdUntilConsent) {
  std::lock_guard<std::mutex> guard(lock_);
  phase_ = Phase::kStarting;
  hold_ = holdUntilConsent;
}

void FirstReportState::Abandon() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    phase_ = Phase::kSettled;
  }
  changed_.notify_all();
}

bool FirstReportState::HoldUntilConsent() {
  std::lock_guard<std::mutex> guard(lock_);
  return hold_;
}

void FirstReportState::ApplyConsent(Outbox& outbox) {
  if (decision_ == Decision::kAgreed)
    outbox.ReleaseHeld();
  else if (decision_ == Decision::kRefused)
    outbox.DropHeld();
}

void FirstReportState::Written(Outbox& outbox, const std::wstring& path) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    path_ = path;
    phase_ = Phase::kWritten;
    // The user may have decided before the file existed.
    ApplyConsent(outbox);
  }
  changed_.notify_all();
}

void FirstReportState::Answered(Outbox& outbox, Delivery& d) {
  std::lock_guard<std::mutex> guard(lock_);
  if (d.result == DeliveryResult::kKept && decision_ != Decision::kRefused) return;
  // With the path cleared no upload can be kept beside it any more; one kept before
  // is settled while the report's file still stands, so no other run's scan can take
  // it for an upload left alone.
  std::wstring path;
  path.swap(path_);
  if (!path.empty()) d.followUpPath = SettleFollowUp(outbox, path, d);
}

void FirstReportState::Settle(const Delivery& d) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    phase_ = Phase::kSettled;
    if (d.result == DeliveryResult::kKept && decision_ != Decision::kRefused && !path_.empty())
      keptFile_ = d.keptFile;
    else
      path_.clear();
  }
  changed_.notify_all();
}

void FirstReportState::Consent(Outbox& outbox, bool agreed) {
  std::lock_guard<std::mutex> guard(lock_);
  decision_ = agreed ? Decision::kAgreed : Decision::kRefused;
  ApplyConsent(outbox);
  if (!agreed) keptFile_.reset();
}

void FirstReportState::WithUnanswered(DWORD waitMs,
                                      const std::function<void(const std::wstring& path)>& decide) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!changed_.wait_for(guard, std::chrono::milliseconds(waitMs),
                         [this] { return phase_ != Phase::kStarting; }))
    Log(BR_LOG_MODULE, L"first report not written to the outbox within %lu ms", waitMs);
  decide(path_);
}
