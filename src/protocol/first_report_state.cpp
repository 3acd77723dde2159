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

void FirstReportState::Settle(ReportClient& client, Outbox& outbox, const Delivery& d) {
  std::wstring settledPath;
  {
    std::lock_guard<std::mutex> guard(lock_);
    phase_ = Phase::kSettled;
    if (d.result == DeliveryResult::kKept && decision_ != Decision::kRefused) {
      keptFile_ = d.keptFile;
    } else {
      settledPath.swap(path_);
    }
  }
  changed_.notify_all();
  // Outside the lock: with the path cleared, no upload can be kept beside it any more,
  // and the send below may take as long as its own deadline.
  if (!settledPath.empty()) SettleFollowUp(client, outbox, settledPath, d);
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
