// Sending the report messages through the outbox: a message of this run is written to
// the outbox and sent from its file; the server's answer decides its fate:
//   200 (and, for the first report, a reply that is an acknowledgement): delivered,
//       the file is removed;
//   4xx: refused for good, removed, with a line naming the status;
//   anything else (no connection, a time-out, a 5xx, no acknowledgement): kept for a
//       later run, with a line, its failure counted.
// When the outbox cannot take a message it is sent from memory as before.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/outbox.h"

class ReportClient;

enum class DeliveryResult { kDelivered, kRefused, kKept, kLost };

struct Delivery {
  DeliveryResult result = DeliveryResult::kLost;
  bool opened = false;  // the request could be opened (the server was chosen)
  bool sent = false;    // the body went out and an answer came
  DWORD status = 0;     // the answer's HTTP status
  std::string reply;    // the reply body (read only when asked for)
  std::wstring keptPath;  // the outbox file that waits for a later chance (kKept)
  // That file, still open and so locked against other runs' senders, for a caller that
  // must do more with it before another run may send it (kKept; null otherwise).
  std::shared_ptr<br::ScopedFileHandle> keptFile;
  // A first report's detail upload that its answer asked for, queued as a waiting
  // message of its own (SettleFollowUp) and sent next (SendFollowUp); empty: none.
  std::wstring followUpPath;
};

// Runs once the answer is judged, while the message's file is still there (before it
// is removed or its failure counted).
using AnswerHook = std::function<void(Delivery& d)>;

// What a caller of DeliverMessage does at the two moments of a kept message's send.
struct DeliveryHooks {
  std::function<void(const std::wstring& path)> written;  // in the outbox, the send begins
  AnswerHook answered;
};

// What makes a 200 reply an answer that completes the message (the first report's
// acknowledgement); null: any 200 does.
using ReplyCheck = std::function<bool(const std::string& reply)>;

// The verdict on an answer; pure.
DeliveryResult JudgeAnswer(bool sent, DWORD status, const std::string& reply, const ReplyCheck& check);

// Whether a message of this run may wait in the outbox: only what the user agreed to
// (or silent mode) is kept; the first report in dialog mode is held until the user
// decides; what the user did not agree to is sent once from memory.
enum class Keep { kNo, kHeld, kYes };

// Sends an open outbox message to `url` from its file and settles the file by the
// answer (removed, or its failure counted); `answered` (may be null) runs before that.
// The step under DeliverMessage and DeliverPending.
Delivery SendOutboxMessage(HINTERNET internet, const std::string& url, Outbox& outbox,
                           OutboxMessage* message, bool readReply, const ReplyCheck& check,
                           const AnswerHook& answered = nullptr);

// One message of this run: "Key=<key>&Data=<payload of text>" to the URL of `cmd`.
// Written to `outbox` first (unless kNo), then sent from the file, with `hooks`; from
// memory when the outbox cannot take it (then nothing is kept and no hook runs).
// `readReply`: read the reply body (the first report's acknowledgement).
Delivery DeliverMessage(ReportClient& client, Outbox& outbox, uint32_t cmd, unsigned long key,
                        const PlainSource& text, Keep keep, bool readReply, const ReplyCheck& check,
                        const DeliveryHooks& hooks = DeliveryHooks());

// The detail upload kept beside the first report at `firstReport`, once the report's
// fate `d` is known and before its file goes: queued as a waiting message of its own
// when the answer asked for the details (verdict 0), removed when it did not or the
// report is gone; left beside a kept report. Answers the queued message's path (empty
// when none). Sends nothing.
std::wstring SettleFollowUp(Outbox& outbox, const std::wstring& firstReport, const Delivery& d);

// Sends an upload SettleFollowUp queued; it waits as any message when that fails.
void SendFollowUp(ReportClient& client, Outbox& outbox, const std::wstring& queued);

// Sends the waiting messages of earlier runs (not this process's), oldest first, while
// `budgetMs` lasts (a send under way is let finish within its own deadline). A first
// report's reply is only checked, not applied: it answered another crash. Answers the
// number delivered.
int DeliverPending(ReportClient& client, Outbox& outbox, DWORD budgetMs);

// Keeps the detail upload of this run's first report, which waits in the outbox at
// `firstReportPath`, beside it (Outbox::AddFollowUp): sent once a later answer asks
// for the details. False (logged) when it cannot be kept.
bool KeepFollowUp(Outbox& outbox, const std::wstring& firstReportPath, const PlainSource& text);

// The text as one piece, and back.
PlainSource WholeText(const std::string& text);
std::string JoinedText(const PlainSource& text);
