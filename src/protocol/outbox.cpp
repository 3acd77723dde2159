#include "protocol/outbox.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <utility>

#include "base/file_write.h"
#include "core/report_files.h"
#include "deployment_config.h"
#include "encoding/payload_stream.h"
#include "logging/log.h"

namespace {

constexpr char kMagic[8] = {'B', 'R', 'O', 'U', 'T', 'B', 'X', '1'};
constexpr wchar_t kMessageExt[] = L".msg";
constexpr wchar_t kHeldExt[] = L".held";
constexpr wchar_t kTempExt[] = L".tmp";
constexpr wchar_t kFollowUpExt[] = L".after";
// "<16 hex>-<8 hex>-<8 hex>"
constexpr size_t kStemChars = 16 + 1 + 8 + 1 + 8;
constexpr ULONGLONG kFileTimePerDay = 864000000000ULL;
// A ".tmp" or ".held" file older than this belongs to a run that has ended.
constexpr ULONGLONG kStaleFileTime = kFileTimePerDay;
// Bytes written to the file per call.
constexpr size_t kWriteBuffer = 64 * 1024;

ULONGLONG NowFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool IsHex(const wchar_t* text, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (!iswxdigit(text[i])) return false;
  return true;
}

ULONGLONG HexValue(const std::wstring& text) { return wcstoull(text.c_str(), nullptr, 16); }

bool ReadHeaderAt0(HANDLE file, OutboxHeader* header) {
  LARGE_INTEGER zero = {};
  DWORD read = 0;
  return SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) &&
         ReadFile(file, header, sizeof(*header), &read, nullptr) && read == sizeof(*header);
}

bool WriteHeaderAt0(HANDLE file, const OutboxHeader& header) {
  LARGE_INTEGER zero = {};
  return SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) && br::WriteAll(file, &header, sizeof(header));
}

// Buffers the encoded body on its way to the file.
class BodyFile {
 public:
  explicit BodyFile(HANDLE file) : file_(file) { buffer_.reserve(kWriteBuffer); }
  bool Put(const char* data, size_t length) {
    if (failed_) return false;
    length_ += length;
    if (buffer_.size() + length > kWriteBuffer && !Flush()) return false;
    if (length >= kWriteBuffer) {
      if (!br::WriteAll(file_, data, length)) Fail();
      return !failed_;
    }
    buffer_.append(data, length);
    return true;
  }
  bool Flush() {
    if (!failed_ && !buffer_.empty() && !br::WriteAll(file_, buffer_.data(), buffer_.size())) Fail();
    buffer_.clear();
    return !failed_;
  }
  uint64_t Length() const { return length_; }
  // The system's error of the write that failed (a full disk), 0 when none did.
  DWORD Error() const { return error_; }

 private:
  void Fail() {
    failed_ = true;
    error_ = GetLastError();
  }

  HANDLE file_;
  DWORD error_ = 0;
  std::string buffer_;
  uint64_t length_ = 0;
  bool failed_ = false;
};

}  // namespace

OutboxLimits DefaultOutboxLimits() {
  return {BR_OUTBOX_MAX_MESSAGES, static_cast<uint64_t>(BR_OUTBOX_MAX_MIB) << 20, BR_OUTBOX_MAX_DAYS,
          BR_OUTBOX_MAX_FAILURES};
}

bool ParseOutboxName(const std::wstring& name, const wchar_t* ext, DWORD* pid) {
  const size_t extChars = wcslen(ext);
  if (name.size() != kStemChars + extChars) return false;
  if (_wcsicmp(name.c_str() + kStemChars, ext) != 0) return false;
  const wchar_t* s = name.c_str();
  if (!IsHex(s, 16) || s[16] != L'-' || !IsHex(s + 17, 8) || s[25] != L'-' || !IsHex(s + 26, 8))
    return false;
  if (pid) *pid = static_cast<DWORD>(HexValue(name.substr(17, 8)));
  return true;
}

Outbox::Outbox(std::wstring dir, OutboxLimits limits) : dir_(std::move(dir)), limits_(limits) {
  if (!dir_.empty() && dir_.back() != L'\\') dir_ += L'\\';
}

std::wstring Outbox::DefaultDir() { return GetReportDir() + L"Outbox\\"; }

Outbox& ProgramOutbox() {
  static Outbox outbox(Outbox::DefaultDir(), DefaultOutboxLimits());
  return outbox;
}

std::wstring Outbox::NewStem() {
  static volatile LONG sequence = 0;
  wchar_t stem[kStemChars + 1];
  _snwprintf(stem, kStemChars + 1, L"%016I64X-%08lX-%08lX", NowFileTime(),
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(InterlockedIncrement(&sequence)));
  stem[kStemChars] = 0;
  return stem;
}

bool Outbox::RemoveFile(const std::wstring& path, const wchar_t* why) {
  if (DeleteFileW(path.c_str())) {
    Log(BR_LOG_MODULE, L"outbox: removed %s (%s)", path.c_str(), why);
    return true;
  }
  Log(BR_LOG_MODULE, L"outbox: cannot remove %s (%s), error %lu", path.c_str(), why, GetLastError());
  return false;
}

bool Outbox::EnsureDir() {
  if (CreateDirectoryW(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  // The report folder may be missing too (a first crash writes it): one level more.
  std::wstring parent = dir_.substr(0, dir_.size() - 1);
  parent.resize(parent.rfind(L'\\') + 1);
  CreateDirectoryW(parent.c_str(), nullptr);
  if (CreateDirectoryW(dir_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
  Log(BR_LOG_MODULE, L"outbox: cannot create %s, error %lu; sending from memory", dir_.c_str(),
      GetLastError());
  return false;
}

std::wstring Outbox::StemOf(const std::wstring& path) {
  std::wstring name = path.substr(path.rfind(L'\\') + 1);
  return name.substr(0, name.find(L'.'));
}

std::wstring Outbox::FollowUpPath(const std::wstring& path) const {
  return dir_ + StemOf(path) + kFollowUpExt;
}

bool Outbox::QueueFollowUp(const std::wstring& firstReportPath, std::wstring* queued) {
  const std::wstring after = FollowUpPath(firstReportPath);
  const std::wstring pending = dir_ + NewStem() + kMessageExt;
  if (!MoveFileExW(after.c_str(), pending.c_str(), 0)) {
    Log(BR_LOG_MODULE, L"outbox: cannot queue %s, error %lu", after.c_str(), GetLastError());
    return false;
  }
  *queued = pending;
  return true;
}

bool Outbox::Add(uint32_t cmd, unsigned long key, const PlainSource& text, bool held,
                 OutboxMessage* out) {
  if (!EnsureDir()) return false;
  return Write(dir_ + NewStem() + (held ? kHeldExt : kMessageExt), cmd, key, text, out);
}

bool Outbox::AddFollowUp(const std::wstring& stem, uint32_t cmd, unsigned long key,
                         const PlainSource& text) {
  if (!EnsureDir()) return false;
  OutboxMessage written;
  return Write(dir_ + stem + kFollowUpExt, cmd, key, text, &written);
}

bool Outbox::Write(const std::wstring& path, uint32_t cmd, unsigned long key, const PlainSource& text,
                   OutboxMessage* out) {
  // Written under a name of its own, so that no scan takes it before it is complete.
  const std::wstring temp = dir_ + NewStem() + kTempExt;
  // Delete sharing lets the file be renamed while it is open, and a refusal remove it
  // while its send is still under way.
  auto file = std::make_shared<br::ScopedFileHandle>(
      CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!*file) {
    Log(BR_LOG_MODULE, L"outbox: cannot create %s, error %lu; sending from memory", temp.c_str(),
        GetLastError());
    return false;
  }
  OutboxHeader header = {};
  memcpy(header.magic, kMagic, sizeof(kMagic));
  header.cmd = cmd;
  header.created = NowFileTime();
  BodyFile body(file->get());
  bool ok = WriteHeaderAt0(file->get(), header);
  const std::string prefix = "Key=" + std::to_string(key) + "&Data=";
  ok = ok && body.Put(prefix.data(), prefix.size());
  if (ok) {
    PayloadStreamEncoder encoder([&body](const char* data, size_t length) { return body.Put(data, length); });
    ok = text([&encoder](const char* data, size_t length) { return encoder.Write(data, length); }) &&
         encoder.Finish() && body.Flush();
  }
  header.bodyLength = body.Length();
  ok = ok && WriteHeaderAt0(file->get(), header) && FlushFileBuffers(file->get());
  if (ok && !MoveFileExW(temp.c_str(), path.c_str(), 0)) ok = false;
  if (!ok) {
    // The body's writes go on through the encoder after a failure; its error is kept.
    DWORD error = body.Error() ? body.Error() : GetLastError();
    file->reset();
    DeleteFileW(temp.c_str());
    Log(BR_LOG_MODULE, L"outbox: cannot write CMD%lu to %s, error %lu; sending from memory",
        static_cast<unsigned long>(cmd), temp.c_str(), error);
    return false;
  }
  Log(BR_LOG_MODULE, L"outbox: CMD%lu kept as %s (%I64u bytes)", static_cast<unsigned long>(cmd),
      path.c_str(), header.bodyLength);
  out->path = path;
  out->header = header;
  out->file = std::move(file);
  return true;
}

std::vector<Outbox::Entry> Outbox::Scan(const wchar_t* pattern) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW found;
  br::ScopedFindHandle find(FindFirstFileW((dir_ + pattern).c_str(), &found));
  if (!find) return entries;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) size = UINT64_MAX;
    entries.push_back({name, size});
  } while (FindNextFileW(find.get(), &found));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::wstring> Outbox::Pending(DWORD skipPid) {
  const ULONGLONG now = NowFileTime();
  const ULONGLONG maxAge = static_cast<ULONGLONG>(limits_.maxAgeDays) * kFileTimePerDay;
  std::vector<Entry> messages;
  std::map<std::wstring, uint64_t> followUpBytes;  // by stem: counted with their first report
  for (const Entry& entry : Scan(L"*")) {
    const std::wstring path = dir_ + entry.name;
    DWORD pid = 0;
    const bool message = ParseOutboxName(entry.name, kMessageExt, &pid);
    const bool leftover = ParseOutboxName(entry.name, kTempExt, nullptr) ||
                          ParseOutboxName(entry.name, kHeldExt, nullptr);
    if (ParseOutboxName(entry.name, kFollowUpExt, nullptr)) {
      // Goes with its first report; alone it is never sent (see below).
      followUpBytes[entry.name.substr(0, kStemChars)] = entry.size;
      continue;
    }
    if (entry.size == UINT64_MAX) {
      if (!RemoveDirectoryW(path.c_str()))
        Log(BR_LOG_MODULE, L"outbox: skipping the folder %s, error %lu", path.c_str(), GetLastError());
      else
        Log(BR_LOG_MODULE, L"outbox: removed the folder %s (not a message)", path.c_str());
      continue;
    }
    if (leftover) {
      // Another run may still be writing it or waiting for its user: only old ones go.
      const ULONGLONG made = HexValue(entry.name.substr(0, 16));
      if (made < now && now - made > kStaleFileTime) RemoveFile(path, L"left over");
      continue;
    }
    if (!message) {
      RemoveFile(path, L"not a message");
      continue;
    }
    if (entry.size < sizeof(OutboxHeader)) {
      RemoveFile(path, L"cut short");
      continue;
    }
    const ULONGLONG created = HexValue(entry.name.substr(0, 16));
    if (created + maxAge < now) {
      RemoveFile(path, L"older than the age bound");
      continue;
    }
    if (skipPid && pid == skipPid) continue;
    messages.push_back(entry);
  }
  // Oldest first out: keep the newest within the count and size bounds.
  uint64_t total = 0;
  size_t kept = 0;
  std::vector<bool> keep(messages.size(), false);
  for (size_t i = messages.size(); i-- > 0;) {
    auto after = followUpBytes.find(messages[i].name.substr(0, kStemChars));
    const uint64_t size = messages[i].size + (after == followUpBytes.end() ? 0 : after->second);
    if (kept < limits_.maxMessages && size <= limits_.maxBytes && total + size <= limits_.maxBytes) {
      keep[i] = true;
      total += size;
      ++kept;
    }
  }
  std::vector<std::wstring> pending;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::wstring path = dir_ + messages[i].name;
    if (keep[i]) {
      pending.push_back(path);
    } else if (!RemoveFile(path, L"over the outbox's count or size bound, oldest first")) {
      // Locked by its sender: it is that run's to finish.
    }
  }
  // After the bounds: an upload whose first report went, for any reason, goes too.
  for (const auto& followUp : followUpBytes) {
    const std::wstring stem = dir_ + followUp.first;
    if (GetFileAttributesW((stem + kMessageExt).c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetFileAttributesW((stem + kHeldExt).c_str()) == INVALID_FILE_ATTRIBUTES)
      RemoveFile(stem + kFollowUpExt, L"its first report is gone");
  }
  return pending;
}

bool Outbox::Open(const std::wstring& path, OutboxMessage* out) {
  auto file = std::make_shared<br::ScopedFileHandle>(
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!*file) {
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
      Log(BR_LOG_MODULE, L"outbox: %s is locked (another run sends it), skipped", path.c_str());
    else
      Log(BR_LOG_MODULE, L"outbox: cannot open %s, error %lu, skipped", path.c_str(), error);
    return false;
  }
  LARGE_INTEGER size = {};
  OutboxHeader header = {};
  const bool ok = GetFileSizeEx(file->get(), &size) && ReadHeaderAt0(file->get(), &header) &&
                  memcmp(header.magic, kMagic, sizeof(kMagic)) == 0 &&
                  (header.cmd == 3 || header.cmd == 4 || header.cmd == 5) &&
                  header.bodyLength <= limits_.maxBytes &&
                  static_cast<uint64_t>(size.QuadPart) == sizeof(OutboxHeader) + header.bodyLength;
  if (!ok) {
    file->reset();
    RemoveFile(path, L"damaged: no message header or a length that does not match");
    return false;
  }
  out->path = path;
  out->header = header;
  out->file = std::move(file);
  return true;
}

void Outbox::Remove(OutboxMessage* message) {
  if (message->path.empty()) return;
  // Deleted while open (delete sharing): it is gone for every other run at once.
  bool gone = DeleteFileW(message->path.c_str()) != FALSE;
  DWORD error = gone ? ERROR_SUCCESS : GetLastError();
  if (!gone && error == ERROR_FILE_NOT_FOUND) {
    // A held message the user agreed to while it was being sent now goes by ".msg".
    const std::wstring released = dir_ + StemOf(message->path) + kMessageExt;
    gone = released != message->path && DeleteFileW(released.c_str());
    if (!gone) error = ERROR_SUCCESS;  // already gone: nothing to say
  }
  if (!gone && error != ERROR_SUCCESS)
    Log(BR_LOG_MODULE, L"outbox: cannot remove %s, error %lu", message->path.c_str(), error);
  message->file.reset();
  message->path.clear();
}

void Outbox::CountFailure(OutboxMessage* message) {
  if (message->path.empty() || !message->file) return;
  message->header.failures += 1;
  if (message->header.failures >= limits_.maxFailures) {
    Log(BR_LOG_MODULE, L"outbox: CMD%lu in %s failed %lu times, dropped",
        static_cast<unsigned long>(message->header.cmd), message->path.c_str(),
        static_cast<unsigned long>(message->header.failures));
    Remove(message);
    return;
  }
  if (!WriteHeaderAt0(message->file->get(), message->header) || !FlushFileBuffers(message->file->get()))
    Log(BR_LOG_MODULE, L"outbox: cannot count a failure in %s, error %lu", message->path.c_str(),
        GetLastError());
}

int Outbox::ReleaseHeld() {
  int changed = 0;
  for (const Entry& entry : Scan(L"*.held")) {
    DWORD pid = 0;
    if (!ParseOutboxName(entry.name, kHeldExt, &pid) || pid != GetCurrentProcessId()) continue;
    std::wstring from = dir_ + entry.name;
    std::wstring to = dir_ + entry.name.substr(0, kStemChars) + kMessageExt;
    if (MoveFileExW(from.c_str(), to.c_str(), 0))
      ++changed;
    else
      Log(BR_LOG_MODULE, L"outbox: cannot release %s, error %lu", from.c_str(), GetLastError());
  }
  return changed;
}

int Outbox::DropHeld() {
  int changed = 0;
  for (const Entry& entry : Scan(L"*.held")) {
    DWORD pid = 0;
    if (!ParseOutboxName(entry.name, kHeldExt, &pid) || pid != GetCurrentProcessId()) continue;
    if (RemoveFile(dir_ + entry.name, L"the user did not agree to send it")) ++changed;
    const std::wstring after = dir_ + entry.name.substr(0, kStemChars) + kFollowUpExt;
    if (GetFileAttributesW(after.c_str()) != INVALID_FILE_ATTRIBUTES)
      RemoveFile(after, L"the user did not agree to send it");
  }
  return changed;
}
