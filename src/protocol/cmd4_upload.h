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

// The CMD4 text in two parts, so the package is encoded on its way to the outbox and
// never copied whole: `head` holds every field but "detail2" (the last in key order),
// `package` the detail package (empty: no "detail2"). The text is head, then
// "&detail2=" and UrlEncodeBase64(package).
struct Cmd4Text {
  std::string head;
  std::string package;
};
Cmd4Text BuildCmd4Parts(const std::wstring& description, const std::wstring& account,
                        bool needDetail, const DetailPackageSource& package);

// The CMD4 text, keys in ascending byte order.
std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail);
// The same with the package taken from `package` (tests).
std::string BuildCmd4Text(const std::wstring& description, const std::wstring& account,
                          bool needDetail, const DetailPackageSource& package);
