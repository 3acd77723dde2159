// The user-action report (CMD5): how the user left the report dialog, for the one
// account in ten whose number ends in 7. Main thread.
#pragma once

#include <cstdint>
#include <string>

class ReportClient;

// The action code that leaves "UserAction1" out.
constexpr int32_t kNoUserAction = -1;

// 1 when the account is not sampled (nothing sent), 0 when the request could not be
// opened, else the send's result (non-zero = sent). Only the report of a confirmed
// send (value 1) waits in the outbox when it cannot be delivered; the others are sent
// once from memory, as the user did not agree to keep anything.
int SendCMD5(ReportClient& client, int value);

// Whether an account takes part in the user-action statistics.
bool IsCmd5Sampled(uint32_t uin);

// The CMD5 text, keys in ascending byte order.
std::string BuildCmd5Text(int value);
