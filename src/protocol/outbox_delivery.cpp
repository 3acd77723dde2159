#include "protocol/outbox_delivery.h"

#include <utility>

#include "encoding/text_convert.h"
#include "logging/log.h"
#include "protocol/cmd3_report.h"
#include "protocol/http_transport.h"
#include "protocol/report_client.h"
#include "protocol/report_fields.h"

namespace {

std::string UrlOf(uint32_t cmd) { return cmd == 5 ? GetStatUrl() : GetReportUrl(); }

// One exchange: open, send with `send`, status, maybe the reply.
Delivery Exchange(HINTERNET internet, const std::string& url, bool readReply,
                  const std::function<bool(ReportExchange&)>& send) {
  Delivery d;
  HINTERNET rawConnect = nullptr, rawRequest = nullptr;
  if (!OpenReportRequest(internet, url, &rawConnect, &rawRequest)) {
    Log(BR_LOG_MODULE, L"打开BR服务器连接(url=%s)失败", AnsiToWide(url).c_str());
    return d;
  }
  d.opened = true;
  ReportExchange exchange(rawConnect, rawRequest);
  if (!send(exchange)) return d;
  d.status = exchange.StatusCode();
  d.sent = d.status != 0;  // without one, the verdict's line says "no answer"
  if (d.sent && readReply) d.reply = exchange.ReadReply();
  return d;
}

// What came back, for the verdict's line.
std::wstring AnswerText(const Delivery& d) {
  return d.sent ? L"HTTP status " + std::to_wstring(d.status) : std::wstring(L"no answer");
}

void LogVerdict(uint32_t cmd, const Delivery& d, const std::wstring& where) {
  const unsigned long c = cmd;
  const std::wstring answer = AnswerText(d);
  switch (d.result) {
    case DeliveryResult::kDelivered:
      if (where.empty())
        Log(BR_LOG_MODULE, L"CMD%lu delivered (%s)", c, answer.c_str());
      else
        Log(BR_LOG_MODULE, L"CMD%lu delivered (%s), removed %s", c, answer.c_str(), where.c_str());
      break;
    case DeliveryResult::kRefused:
      Log(BR_LOG_MODULE, L"CMD%lu refused by the server with %s, not sent again", c, answer.c_str());
      break;
    case DeliveryResult::kKept:
      Log(BR_LOG_MODULE, L"CMD%lu not delivered (%s), kept in %s for later", c, answer.c_str(),
          where.c_str());
      break;
    case DeliveryResult::kLost:
      Log(BR_LOG_MODULE, L"CMD%lu not delivered (%s) and not kept", c, answer.c_str());
      break;
  }
}

// The body of a small message (at most 64 KiB; empty for a larger one or on failure).
std::string ReadSmallBody(const OutboxMessage& message) {
  constexpr uint64_t kMaxSmallBody = 64 * 1024;
  if (!message.file || message.header.bodyLength > kMaxSmallBody) return std::string();
  std::string body(static_cast<size_t>(message.header.bodyLength), '\0');
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(message.BodyOffset());
  DWORD read = 0;
  if (!SetFilePointerEx(message.file->get(), at, nullptr, FILE_BEGIN) ||
      !ReadFile(message.file->get(), &body[0], static_cast<DWORD>(body.size()), &read, nullptr) ||
      read != body.size())
    return std::string();
  return body;
}

}  // namespace

Delivery SendOutboxMessage(HINTERNET internet, const std::string& url, Outbox& outbox,
                           OutboxMessage* message, bool readReply, const ReplyCheck& check,
                           const AnswerHook& answered) {
  const uint32_t cmd = message->header.cmd;
  auto file = message->file;
  const uint64_t offset = message->BodyOffset(), length = message->header.bodyLength;
  Delivery d = Exchange(internet, url, readReply, [&](ReportExchange& exchange) {
    return exchange.SendFile(file, offset, length);
  });
  d.result = JudgeAnswer(d.sent, d.status, d.reply, check);
  if (answered) answered(d);
  const std::wstring path = message->path;
  if (d.result == DeliveryResult::kDelivered || d.result == DeliveryResult::kRefused)
    outbox.Remove(message);
  else
    outbox.CountFailure(message);
  if (message->path.empty() && d.result == DeliveryResult::kKept) d.result = DeliveryResult::kLost;
  if (d.result == DeliveryResult::kKept) {
    d.keptPath = path;
    d.keptFile = message->file;
  }
  LogVerdict(cmd, d, path);
  return d;
}

namespace {

Delivery SendKept(ReportClient& client, Outbox& outbox, OutboxMessage* message, bool readReply,
                  const ReplyCheck& check, const AnswerHook& answered = nullptr) {
  return SendOutboxMessage(client.Internet(), UrlOf(message->header.cmd), outbox, message, readReply,
                           check, answered);
}

}  // namespace

PlainSource WholeText(const std::string& text) {
  return [&text](const PlainSink& put) { return put(text.data(), text.size()); };
}

std::string JoinedText(const PlainSource& text) {
  std::string joined;
  text([&joined](const char* data, size_t length) {
    joined.append(data, length);
    return true;
  });
  return joined;
}

DeliveryResult JudgeAnswer(bool sent, DWORD status, const std::string& reply, const ReplyCheck& check) {
  if (!sent) return DeliveryResult::kKept;
  if (status == HTTP_STATUS_OK) return !check || check(reply) ? DeliveryResult::kDelivered : DeliveryResult::kKept;
  if (status >= 400 && status < 500) return DeliveryResult::kRefused;
  return DeliveryResult::kKept;
}

Delivery DeliverMessage(ReportClient& client, Outbox& outbox, uint32_t cmd, unsigned long key,
                        const PlainSource& text, Keep keep, bool readReply, const ReplyCheck& check,
                        const DeliveryHooks& hooks) {
  OutboxMessage message;
  if (keep != Keep::kNo && outbox.Add(cmd, key, text, keep == Keep::kHeld, &message)) {
    if (hooks.written) hooks.written(message.path);
    return SendKept(client, outbox, &message, readReply, check, hooks.answered);
  }
  // The outbox did not take it: the message as today, once, from memory.
  std::string plain = JoinedText(text);
  auto body = std::make_shared<std::string>(MakeRequestBody(key, plain));
  plain.clear();
  plain.shrink_to_fit();
  Delivery d = Exchange(client.Internet(), UrlOf(cmd), readReply, [&](ReportExchange& exchange) {
    return exchange.Send(std::move(*body));
  });
  d.result = JudgeAnswer(d.sent, d.status, d.reply, check);
  if (d.result == DeliveryResult::kKept) d.result = DeliveryResult::kLost;
  LogVerdict(cmd, d, L"");
  return d;
}

std::wstring SettleFollowUp(Outbox& outbox, const std::wstring& firstReport, const Delivery& d) {
  const std::wstring after = outbox.FollowUpPath(firstReport);
  if (GetFileAttributesW(after.c_str()) == INVALID_FILE_ATTRIBUTES) return std::wstring();
  if (d.result == DeliveryResult::kKept) return std::wstring();  // both wait for the next chance
  int nRet = -1;
  std::string document;
  if (d.result != DeliveryResult::kDelivered || !ReadAck(d.reply, &nRet, &document) || nRet != 0) {
    outbox.RemoveFile(after, L"the answer to its first report did not ask for it");
    return std::wstring();
  }
  std::wstring queued;
  outbox.QueueFollowUp(firstReport, &queued);
  return queued;
}

void SendFollowUp(ReportClient& client, Outbox& outbox, const std::wstring& queued) {
  OutboxMessage message;
  if (!queued.empty() && outbox.Open(queued, &message)) SendKept(client, outbox, &message, false, nullptr);
}

bool KeepFollowUp(Outbox& outbox, const std::wstring& firstReportPath, const PlainSource& text) {
  if (!outbox.AddFollowUp(Outbox::StemOf(firstReportPath), 4, 1, text)) return false;
  Log(BR_LOG_MODULE, L"outbox: the detail upload waits with its first report, sent when an answer asks for it");
  return true;
}

int DeliverPending(ReportClient& client, Outbox& outbox, DWORD budgetMs) {
  const ULONGLONG start = GetTickCount64();
  int delivered = 0;
  std::vector<std::wstring> pending = outbox.Pending(GetCurrentProcessId());
  if (!pending.empty())
    Log(BR_LOG_MODULE, L"outbox: %lu message(s) wait from earlier runs",
        static_cast<unsigned long>(pending.size()));
  for (const std::wstring& path : pending) {
    if (GetTickCount64() - start >= budgetMs) {
      Log(BR_LOG_MODULE, L"outbox: time budget of %lu ms spent, the rest waits", budgetMs);
      break;
    }
    OutboxMessage message;
    if (!outbox.Open(path, &message)) continue;
    const bool firstReport = message.header.cmd == 3;
    // A first report's body says which crash its answer is for (a few hundred bytes).
    const std::string body = firstReport ? ReadSmallBody(message) : std::string();
    // Another run's report: the run that kept an upload beside it has ended (it holds
    // its report's file open until then), so the upload is settled without a lock.
    Delivery d = SendKept(client, outbox, &message, firstReport,
                          firstReport ? ReplyCheck(IsAcknowledgement) : ReplyCheck(),
                          firstReport ? AnswerHook([&outbox, &path](Delivery& answer) {
                            answer.followUpPath = SettleFollowUp(outbox, path, answer);
                          })
                                      : AnswerHook());
    if (firstReport && d.result == DeliveryResult::kDelivered) ApplyLaterAck(body, d.reply);
    SendFollowUp(client, outbox, d.followUpPath);
    if (d.result == DeliveryResult::kDelivered) ++delivered;
    // A server that cannot be reached now will not be reached by the next one either.
    if (!d.opened || !d.sent) break;
  }
  return delivered;
}
