// This run's first report (CMD3) in the outbox, shared by the three threads that touch
// it: the first-report thread writes, sends and settles it; the dialog's worker gives
// the user's decision; SendCMD4 keeps the detail upload beside it while its answer is
// still to come. Each step runs under one lock, so
//   - an answer that arrives while the upload is being kept cannot slip between the
//     upload's check and its file (the upload would wait beside a report already
//     delivered, and never go);
//   - a decision the user made before the report's file existed still reaches it;
//   - a kept report's file stays open, and so locked against other runs' senders
//     (a host's start-up call, the next crash), until this process ends: no other run
//     delivers it before the upload that goes with it has been written.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/scoped_handle.h"

class Outbox;
struct Delivery;

class FirstReportState {
 public:
  // Before the first-report thread starts. `holdUntilConsent`: the dialog will ask the
  // user, so the report waits as "held" until then.
  void Begin(bool holdUntilConsent);
  // The thread did not start: nobody waits for its file.
  void Abandon();
  bool HoldUntilConsent();

  // The first-report thread: its message is in the outbox at `path`, the send begins.
  void Written(Outbox& outbox, const std::wstring& path);
  // The first-report thread: the answer was judged, the report's file is still there.
  // A detail upload kept beside it meanwhile is settled as the answer asks
  // (SettleFollowUp: d.followUpPath, for the caller to send).
  void Answered(Outbox& outbox, Delivery& d);
  // The first-report thread, once the send is over (from the outbox or from memory).
  void Settle(const Delivery& d);

  // The user's decision: this run's held messages become waiting ones, or go.
  void Consent(Outbox& outbox, bool agreed);

  // Runs `decide` under the lock with the outbox path of the first report whose answer
  // is still to come or that was kept for later (empty when there is none), once its
  // file was written or its fate is known; waits for that at most `waitMs`.
  void WithUnanswered(DWORD waitMs, const std::function<void(const std::wstring& path)>& decide);

 private:
  enum class Phase { kNone, kStarting, kWritten, kSettled };
  enum class Decision { kUndecided, kAgreed, kRefused };

  void ApplyConsent(Outbox& outbox);

  std::mutex lock_;
  std::condition_variable changed_;
  Phase phase_ = Phase::kNone;
  bool hold_ = false;
  Decision decision_ = Decision::kUndecided;
  std::wstring path_;
  std::shared_ptr<br::ScopedFileHandle> keptFile_;
};
