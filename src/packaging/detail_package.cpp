#include "packaging/detail_package.h"

#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>

#include "analysis/disk_file.h"
#include "base/scoped_handle.h"
#include "core/bug_report_info.h"
#include "core/crash_record.h"
#include "core/persistent_state.h"
#include "core/report_files.h"
#include "encoding/text_convert.h"
#include "logging/log.h"
#include "logging/log_file_path.h"
#include "logging/log_record.h"
#include "packaging/file_manifest.h"
#include "packaging/host_routine.h"
#include "packaging/zip_writer.h"

namespace {

constexpr DWORD kManifestWaitMs = 120000;
constexpr DWORD kManifestStopWaitMs = 2000;
constexpr uint32_t kMinRecordSize = 5;
constexpr uint32_t kMaxRecordSize = 65535;
// The fields a record is judged by end at offset 64; a smaller record cannot hold them.
constexpr uint32_t kRecordFieldsEnd = 64;
constexpr size_t kReadChunk = 0x40000;

std::wstring g_hostLogCopy;

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool FileExistsW(const std::wstring& path) {
  if (path.empty()) return false;
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads a file front to back through one buffer, so a log of many small records costs
// a few large reads rather than two per record.
class ChunkReader {
 public:
  explicit ChunkReader(HANDLE file) : file_(file), buffer_(kReadChunk, '\0') {}
  // Copies up to n bytes into out; the count copied (short only at the end or on error).
  size_t Read(void* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      // Refills only when the buffer is used up, so a request may span two chunks: with 3 bytes
      // left and 4 wanted, 3 are copied, the next chunk is read and 1 more follows.
      if (at_ == filled_ && !Refill()) break;
      size_t take = n - done < filled_ - at_ ? n - done : filled_ - at_;
      std::memcpy(static_cast<char*>(out) + done, buffer_.data() + at_, take);
      at_ += take;
      done += take;
    }
    // Counts the bytes handed out, not those read from disk, so offset() gives the caller's own
    // position in the file.
    offset_ += done;
    return done;
  }
  unsigned long long offset() const { return offset_; }

 private:
  bool Refill() {
    DWORD got = 0;
    if (!ReadFile(file_, &buffer_[0], static_cast<DWORD>(buffer_.size()), &got, nullptr) || got == 0) {
      return false;
    }
    at_ = 0;
    filled_ = got;
    return true;
  }
  HANDLE file_;
  std::string buffer_;
  size_t at_ = 0;
  size_t filled_ = 0;
  unsigned long long offset_ = 0;
};

// Low byte first: 0x34 0x12 gives 0x1234. The casts to unsigned char keep bytes from 0x80 up from
// being sign-extended. The caller must make sure that at + 1 lies inside the record.
uint16_t Get16(const std::string& record, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(record[at]) |
                               (static_cast<unsigned char>(record[at + 1]) << 8));
}

uint32_t Get32(const std::string& record, size_t at) {
  return static_cast<uint32_t>(Get16(record, at)) | (static_cast<uint32_t>(Get16(record, at + 2)) << 16);
}

// The module text of a record, unscrambled, up to its terminator or the record's end.
std::wstring DecodeModuleText(const std::string& record, size_t offset) {
  std::wstring text;
  // The table index starts at 0 with the text, wherever the text lies in the record, and repeats
  // after 64 units. A single byte left at the end is not read as a unit.
  for (size_t i = 0; offset + 2 * i + 1 < record.size(); ++i) {
    wchar_t unit = static_cast<wchar_t>(Get16(record, offset + 2 * i) ^ br::kLogScrambleTable[i % 64]);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// The host's own routine named by the record, in a child process (host_routine.h).
// Answers false when the library does not load or the routine did not answer (the own
// archive is built then); otherwise true with *package as the routine gave it, or empty.
bool RunHostRoutine(CBugReportInfo& info, std::string* package) {
  const std::wstring dllPath = info.GetLogDllPath();
  // The name comes from the crashed process: only a file on a local disk is loaded,
  // by the name its handle has, and that handle keeps it from being swapped meanwhile.
  br::ScopedFileHandle file = br::OpenDiskFile(dllPath.c_str(), FILE_SHARE_READ);
  HostRoutineRequest request;
  request.dllPath = file ? br::DiskFileFinalPath(file.get()) : std::wstring();
  if (request.dllPath.empty()) {
    Log(BR_LOG_MODULE, L"GetLogInfo: [%s] is no disk file, packing the files instead",
        dllPath.c_str());
    return false;
  }
  request.offset = info.BugInfo()->dwGetLogInfoOff;
  // The routine gets a copy of the record, so whatever it writes there stays its own.
  request.record = *info.BugInfo();
  request.callStack = info.GetCallStackText();
  request.dumpPath = GetDumpFileName(kDumpTypeMini);
  request.txtPath = GetTxtFileName();
  return RunHostRoutineInChild(request, package) == HostRoutineResult::kPackage;
}

}  // namespace

// The three lists are alternatives: one match in any of them is enough, and a filter whose lists
// are all empty matches nothing. Modules match as substrings of the call stack, while hash and
// address must be equal as a whole.
bool IsValidLogFilter(const LogFilter* filter) {
  if (!filter) return false;
  CBugReportInfo& info = CBugReportInfo::Instance();
  const std::string callStack = LowerAscii(info.GetCallStackText());
  for (const std::string& item : filter->modules) {
    Log(BR_LOG_MODULE, L"IsValidLogFilter: ModName[%s]", Utf8ToWide(item).c_str());
    if (callStack.find(LowerAscii(item)) != std::string::npos) return true;
  }
  const std::wstring hash = LowerCaseText(info.GetCrashHash());
  for (const std::string& item : filter->crashInfos) {
    const std::wstring wide = Utf8ToWide(item);
    Log(BR_LOG_MODULE, L"IsValidLogFilter: CrashInfo[%s]", wide.c_str());
    if (LowerCaseText(wide) == hash) return true;
  }
  const br::BugInfoBlock* record = info.BugInfo();
  // The address is printed with at least eight digits, so 0x401000 becomes 00401000 and a filter
  // item written 401000 does not match it. The last byte stays zero because _snprintf adds no
  // terminator when the text fills its limit.
  char address[16] = {};
  if (record) {
    _snprintf(address, sizeof(address) - 1, "%08lX",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record->ExceptionRecord.ExceptionAddress)));
  }
  const std::string printed = LowerAscii(address);
  const std::wstring printedWide = Utf8ToWide(std::string(address));
  for (const std::string& item : filter->errorAddresses) {
    Log(BR_LOG_MODULE, L"IsValidLogFilter: ErrAdd[%s] [%s]", Utf8ToWide(item).c_str(), printedWide.c_str());
    // Without a record the printed address is empty; the check on record keeps an empty item from
    // matching it.
    if (record && LowerAscii(item) == printed) return true;
  }
  return false;
}

std::string SelectLogRecords(const std::wstring& path, uint32_t runId, const std::wstring& pattern,
                             uint32_t maxCount) {
  // A maxCount of 0 must end here: below, held.size() == maxCount would be true at once and
  // front() would be called on an empty deque.
  if (runId == 0 || maxCount == 0) return std::string();
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    Log(BR_LOG_MODULE, L"SelectLogRecords: open [%s] failed (%lu)", path.c_str(), GetLastError());
    return std::string();
  }
  ChunkReader reader(file.get());
  std::deque<std::string> held;
  size_t heldBytes = 0;
  for (;;) {
    // Taken before the size is read, so the log lines below name the start of the record.
    const unsigned long long at = reader.offset();
    unsigned char sizeBytes[4];
    if (reader.Read(sizeBytes, 4) < 4) break;  // the end, or a torn size
    // The size is stored low byte first and includes its own four bytes: a size of 100 means 96
    // more are read. The top byte is cast first because shifting it as an int could reach the sign
    // bit.
    const uint32_t size = sizeBytes[0] | (sizeBytes[1] << 8) | (sizeBytes[2] << 16) |
                          (static_cast<uint32_t>(sizeBytes[3]) << 24);
    // Since kRecordFieldsEnd is the larger of the two lower limits, 63 is refused and 64 accepted.
    // A wrong size also hides where the next record begins, so the loop ends instead of skipping
    // ahead.
    if (size < kMinRecordSize || size > kMaxRecordSize || size < kRecordFieldsEnd) {
      Log(BR_LOG_MODULE, L"SelectLogRecords: record at %I64u of [%s] has size %lu, selection ends there",
          at, path.c_str(), static_cast<unsigned long>(size));
      break;
    }
    std::string record(size, '\0');
    std::memcpy(&record[0], sizeBytes, 4);
    if (reader.Read(&record[4], size - 4) < size - 4) {
      Log(BR_LOG_MODULE, L"SelectLogRecords: record at %I64u of [%s] is cut short, selection ends there",
          at, path.c_str());
      break;
    }
    const uint16_t offFunction = Get16(record, 56);
    const uint16_t offModule = Get16(record, 58);
    const uint16_t offMessage = Get16(record, 60);
    const uint16_t offExtra = Get16(record, 62);
    // Function, module and message must each start on a byte inside the record. The extra offset
    // may equal the size, which means that nothing follows.
    if (offFunction >= size || offModule >= size || offMessage >= size || offExtra > size) {
      Log(BR_LOG_MODULE, L"SelectLogRecords: record at %I64u of [%s] has offsets %u %u %u %u past its size %lu, selection ends there",
          at, path.c_str(), offFunction, offModule, offMessage, offExtra, static_cast<unsigned long>(size));
      break;
    }
    // Skipping is possible only now that the whole record has been read; the reader already stands
    // at the next one.
    if (Get32(record, 48) != runId) continue;
    if (!pattern.empty() && DecodeModuleText(record, offModule).find(pattern) == std::wstring::npos) continue;
    // Keeps a sliding window of the newest matches: with maxCount 3 and five matches, the first
    // two are dropped and the last three remain in file order.
    if (held.size() == maxCount) {
      heldBytes -= held.front().size();
      held.pop_front();
    }
    heldBytes += record.size();
    held.push_back(std::move(record));
  }
  std::string result;
  result.reserve(heldBytes);
  for (const std::string& record : held) result += record;
  return result;
}

// Only a log that was found is remembered. Until then each call looks again, so a log that appears
// later is still picked up; afterwards the same path is returned without another look at the disk.
std::wstring GetHostLogCopy() {
  if (!g_hostLogCopy.empty()) return g_hostLogCopy;
  const std::wstring exePath = CBugReportInfo::Instance().GetExePath();
  if (exePath.empty()) return std::wstring();
  const std::wstring hostLog = br::LogFilePathForExe(exePath);
  if (hostLog.empty()) {
    Log(BR_LOG_MODULE, L"GetHostLogCopy: no application-data folder");
    return std::wstring();
  }
  const std::wstring fileName = br::LogFileNameForExe(exePath);
  if (!FileExistsW(hostLog)) {
    Log(BR_LOG_MODULE, L"GetHostLogCopy: no host log [%s]", hostLog.c_str());
    return std::wstring();
  }
  // Without a report directory the host's own log is read in place.
  g_hostLogCopy = hostLog;
  const std::wstring reportDir = GetReportDir();
  if (!reportDir.empty()) {
    g_hostLogCopy = reportDir + fileName;
    // An older copy is removed first, so that if the new copy fails, records of an earlier crash
    // are not taken for this one's.
    DeleteFileW(g_hostLogCopy.c_str());
    if (!CopyFileW(hostLog.c_str(), g_hostLogCopy.c_str(), FALSE)) {
      Log(BR_LOG_MODULE, L"GetHostLogCopy: copy of [%s] to [%s] failed (%lu)", hostLog.c_str(),
          g_hostLogCopy.c_str(), GetLastError());
    }
  }
  return g_hostLogCopy;
}

void ResetHostLogCopy() { g_hostLogCopy.clear(); }

// The filter's name serves twice, as the text searched for in each record's module and as the name
// of the archive entry. True says that records were selected, even if adding them to the archive
// failed.
bool CollectFilterLogs(const LogFilter& filter, ZipWriter& archive, uint32_t runId) {
  const std::wstring name = Utf8ToWide(filter.name);
  const std::string records = SelectLogRecords(GetHostLogCopy(), runId, name, filter.logCount);
  if (records.empty()) {
    Log(BR_LOG_MODULE, L"filter [%s] max item[%lu] session[%lu] log is null", name.c_str(),
        static_cast<unsigned long>(filter.logCount), static_cast<unsigned long>(runId));
    return false;
  }
  if (AddMemoryEntry(archive, filter.name + ".zlg", records.data(), records.size())) {
    Log(BR_LOG_MODULE, L"add %s.zlg to zip success", name.c_str());
  } else {
    Log(BR_LOG_MODULE, L"add %s.zlg to zip failed", name.c_str());
  }
  return true;
}

std::string GetDetail2(DWORD dumpKind, bool logSection, const std::vector<LogFilter>& logFilters) {
  CBugReportInfo& info = CBugReportInfo::Instance();
  const br::BugInfoBlock* record = info.BugInfo();
  if (!record) {
    Log(BR_LOG_MODULE, L"GetDetail2: no crash record loaded");
    return std::string();
  }
  Log(BR_LOG_MODULE, L"GetLogInfo, dwGetLogInfoOff=%d", static_cast<int>(record->dwGetLogInfoOff));
  std::string package;
  // When the library cannot be loaded, RunHostRoutine answers false and the archive below is
  // built; any other outcome, an empty package included, is final.
  if (record->dwGetLogInfoOff != 0 && !info.GetLogDllPath().empty() && RunHostRoutine(info, &package)) {
    return package;
  }

  const std::string appName = WideToUtf8(info.GetAppName());
  ZipWriter archive;
  AddFileEntry(archive, GetDumpFileName(dumpKind),
               appName + (dumpKind == kDumpTypeMid ? "MidDump.dmp" : ".dmp"));
  AddFileEntry(archive, GetTxtFileName(), appName + ".txt");
  // The manifest is written by another thread, so that thread must finish or be asked to stop
  // before the file is packed. This can block for up to 122 seconds.
  JoinManifestThread(kManifestWaitMs, kManifestStopWaitMs);
  const std::wstring manifest = GetManifestFileName();
  if (FileExistsW(manifest)) AddFileEntry(archive, manifest, appName + "FMD5.txt");

  if (info.IsNuvoExe() && logSection) {
    for (const LogFilter& filter : logFilters) {
      if (!IsValidLogFilter(&filter)) {
        Log(BR_LOG_MODULE, L"GetDetail2: invalid filter. FilterName[%s] LogCount[%d]",
            Utf8ToWide(filter.name).c_str(), static_cast<int>(filter.logCount));
        continue;
      }
      // The run id is the crashed process's own, so records that other runs left in the same log
      // stay out.
      CollectFilterLogs(filter, archive, record->dwLogRunId);
    }
  }

  std::vector<std::wstring> extraFiles;
  if (ReadExtraReportFiles(&extraFiles, info.GetAppName())) {
    for (const std::wstring& path : extraFiles) {
      if (!FileExistsW(path)) {
        Log(BR_LOG_MODULE, L"GetDetail2: ExtRptFile [%s] does not exist", path.c_str());
        continue;
      }
      // Only the last path component names the entry: logs\a.txt is stored as a.txt. A path
      // without a backslash is used whole.
      const size_t slash = path.rfind(L'\\');
      const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
      AddFileEntry(archive, path, WideToUtf8(name));
    }
  }

  FinishArchive(archive, &package);
  // A size of exactly 204800 is not logged, 204801 is; the package is returned either way.
  if (package.size() > kDetailPackageMark) {
    Log(BR_LOG_MODULE, L"detail2 over 200k %lu %08X", static_cast<unsigned long>(package.size()),
        static_cast<unsigned>(dumpKind));
  }
  return package;
}
