// The detail upload (CMD4): the user's description and account, the report text and
// the detail package. Main thread, once per process.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "packaging/detail_package.h"

class ReportClient;

// A middle-dump package larger than this is replaced by the small-dump package.
constexpr size_t kMaxMidDumpPackageBytes = kDetailPackageMark;

// The detail package for a dump kind (kDumpTypeMid, then maybe kDumpTypeMini).
using DetailPackageSource = std::function<std::string(DWORD dumpKind)>;

// 1 when nothing had to be sent (no usable acknowledgement, or nothing of value),
// 0 when the request could not be opened, else the send's result (non-zero = sent).
int SendCMD4(ReportClient& client, const std::wstring& description, const std::wstring& account,
             bool needDetail);

// The CMD4 text, keys in ascending byte order.
std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail);
// The same with the package taken from `package` (tests).
std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail, const DetailPackageSource& package);
