/*
 * Turns plain settings into byte images of crash records: a zeroed fixed part, then NUL-terminated
 * strings behind it. Both layout functions check the final size first and return an empty vector
 * when it reaches the limit, so a caller must test for that before using the image. Strings go in
 * through AppendText, and the fixed fields are written once the image is complete. Fields that no
 * setting covers stay zero.
 */
#include "host/record_layout.h"

#include <cstring>

namespace br_host {

namespace {

// Returns where the string starts, in bytes from the image's start. The first string lies at
// kBugInfoFixedSize; "testhost" takes (8 + 1) * 2 = 18 bytes, so the next offset is 18 higher.
uint32_t AppendText(std::vector<uint8_t>* image, const std::wstring& text) {
  const uint32_t offset = static_cast<uint32_t>(image->size());
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
  image->insert(image->end(), bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
  return offset;
}

}  // namespace

std::vector<uint8_t> LayoutBugInfo(const RecordSettings& s) {
  size_t total = br::kBugInfoFixedSize;
  for (const std::wstring* t :
       {&s.appName, &s.appCallName, &s.restartPath, &s.restartCmdLine, &s.exePath})
    total += (t->size() + 1) * sizeof(wchar_t);
  if (total >= br::kBugInfoSizeLimit) return {};

  std::vector<uint8_t> image(br::kBugInfoFixedSize, 0);
  image.reserve(total);
  const uint32_t offAppName = AppendText(&image, s.appName);
  const uint32_t offAppCallName = AppendText(&image, s.appCallName);
  const uint32_t offRestartPath = AppendText(&image, s.restartPath);
  const uint32_t offRestartCmdLine = AppendText(&image, s.restartCmdLine);
  const uint32_t offExePath = AppendText(&image, s.exePath);

  br::BugInfoBlock* r = AsBugInfo(image);
  r->dwSize = static_cast<uint32_t>(image.size());
  r->dwFlags = s.flags;
  r->dwUin = s.uin;
  r->dwLcid = s.lcid;
  // One character is held back, so the zeroed array keeps its terminator however long the path is.
  const size_t dllChars = sizeof(r->szLogDllPath) / sizeof(wchar_t) - 1;
  std::memcpy(r->szLogDllPath, s.logDllPath.c_str(),
              (s.logDllPath.size() < dllChars ? s.logDllPath.size() : dllChars) * sizeof(wchar_t));
  r->dwGetLogInfoOff = s.getLogInfoOff;
  r->offAppName = offAppName;
  r->offAppCallName = offAppCallName;
  r->offRestartPath = offRestartPath;
  r->offRestartCmdLine = offRestartCmdLine;
  r->offExePath = offExePath;
  r->wVerMajor = s.verMajor;
  r->wVerMinor = s.verMinor;
  r->dwVerBuild = s.verBuild;
  r->bStampBit = s.stampBit;
  return image;
}

std::vector<uint8_t> LayoutExtInfo(uint32_t ext1, uint32_t ext2, const std::wstring& ext3) {
  const size_t total = br::kExtInfoFixedSize + (ext3.size() + 1) * sizeof(wchar_t);
  if (total >= br::kExtInfoSizeLimit) return {};
  std::vector<uint8_t> image(br::kExtInfoFixedSize, 0);
  AppendText(&image, ext3);
  // Taken after the append, which may have moved the vector's storage.
  br::ExtInfoBlock* r = reinterpret_cast<br::ExtInfoBlock*>(image.data());
  r->dwSize = static_cast<uint32_t>(image.size());
  r->Ext1 = ext1;
  r->Ext2 = ext2;
  return image;
}

}  // namespace br_host
