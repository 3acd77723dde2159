#include "logging/log_writer.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "base/scoped_handle.h"
#include "logging/log.h"
#include "logging/log_file_path.h"
#include "logging/log_record.h"
#include "logging/log_rotation.h"
#include "logging/log_writer_viewer.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace br {

namespace {

const wchar_t kWindowTitle[] = L"loger command window";

// CreateWindowExW passes the writer as its last argument; WM_NCCREATE stores it in the window's
// user data, where later commands find it. Once WM_NCDESTROY has cleared the slot, a late command
// falls through to DefWindowProcW.
LRESULT CALLBACK LogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      // DefWindowProcW must still see WM_NCCREATE, because its nonzero answer lets the creation go
      // on.
      break;
    }
    case kLogWindowMessage: {
      auto* writer = reinterpret_cast<LogWriter*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (writer) return writer->HandleCommand(wParam, lParam);
      break;
    }
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Tick count at which this process was created, so a reader can tell runs apart and
// place lines relative to the start.
uint32_t ComputeProcessCreationTick() {
  uint32_t now = GetTickCount();
  FILETIME creation, exitTime, kernel, user, current;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user)) return now;
  GetSystemTimeAsFileTime(&current);
  auto asU64 = [](const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  };
  uint64_t from = asU64(creation), to = asU64(current);
  // FILETIME counts units of 100 ns, so 50,000,000 units become 5000 ms. If the clock was set back
  // since the start, the result is 0, not a huge unsigned difference.
  uint64_t elapsedMs = to > from ? (to - from) / 10000 : 0;
  // The subtraction wraps just as the tick count does: now = 1000 with 5000 ms elapsed gives
  // 4294963296, and a later tick minus that value is still the true distance.
  return now - static_cast<uint32_t>(elapsedMs);
}

void PutU32(std::string* record, size_t offset, uint32_t value) {
  std::memcpy(&(*record)[offset], &value, sizeof(value));
}

HANDLE OpenLogFile(const std::wstring& path) {
  // OPEN_ALWAYS creates a missing file. Sharing is for reading only, so a second writer's open
  // fails while this handle lives; the retries in FlushLocked wait for that.
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void WriteBytes(HANDLE file, const char* data, size_t size) {
  DWORD written = 0;
  WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
}

// The lock is only ever held for a queue append or one flush; a longer wait means
// something is badly wrong, and a log call must not hang the program for it.
constexpr auto kLockLimit = std::chrono::seconds(5);

}  // namespace

uint32_t MakeLogRunId(uint64_t performanceCounter, uint32_t tick, uint32_t processId,
                      int64_t timeSeconds) {
  uint32_t id = static_cast<uint32_t>(performanceCounter) ^
                static_cast<uint32_t>(performanceCounter >> 32) ^ tick ^ processId ^
                static_cast<uint32_t>(timeSeconds);
  // Inputs can cancel out, for example counter 6, tick 2, process id 4 and time 0.
  // SelectLogRecords treats run id 0 as "select nothing", so 1 is used instead.
  return id == 0 ? 1 : id;
}

LogWriter::LogWriter() {
  LogSettings settings;
  std::vector<std::wstring> args = ProcessArguments();
  if (!args.empty()) ApplyLogOptions(args, &settings);
  level_ = settings.levelThreshold;
  flushCount_ = settings.flushCount;
  buffering_ = settings.buffering;

  CreateCommandWindow();

  processId_ = GetCurrentProcessId();
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  runId_ = MakeLogRunId(static_cast<uint64_t>(counter.QuadPart), GetTickCount(), processId_,
                        _time64(nullptr));
  processTick_ = ComputeProcessCreationTick();
  path_ = DefaultLogFilePath();

  // The export is looked up in the process's executable, even when this code sits in a DLL. Once
  // off, FlushLocked discards the queue without opening a file.
  if (GetProcAddress(GetModuleHandleW(nullptr), "NoZVLog"))
    off_ = true;
  else if (!path_.empty())
    RotateLogFile(path_);
}

void LogWriter::CreateCommandWindow() {
  HINSTANCE instance = reinterpret_cast<HINSTANCE>(&__ImageBase);
  WNDCLASSW wc = {};
  wc.lpfnWndProc = LogWindowProc;
  wc.hInstance = instance;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = kLogWindowClass;
  // Another copy of the writer in this process (a DLL) already answers the viewer.
  if (!RegisterClassW(&wc)) return;
  window_ = CreateWindowExW(0, kLogWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                            HWND_MESSAGE, nullptr, instance, this);
}

LRESULT LogWriter::HandleCommand(WPARAM command, LPARAM value) {
  switch (command) {
    case kLogCmdSetViewer:
      return SetViewer(reinterpret_cast<HWND>(value));
    case kLogCmdGetViewer: {
      std::lock_guard<std::mutex> guard(viewerLock_);
      return reinterpret_cast<LRESULT>(viewer_);
    }
    case kLogCmdSetLevel:
      level_ = static_cast<int>(value);
      return 1;
    case kLogCmdGetLevel:
      return level_.load();
    case kLogCmdSetBuffering:
      buffering_ = value != 0;
      return 1;
    case kLogCmdGetBuffering:
      return buffering_.load() ? 1 : 0;
    default:
      return 1;
  }
}

LRESULT LogWriter::SetViewer(HWND window) {
  DWORD process = 0;
  if (window) {
    const wchar_t* reason = L"";
    process = AcceptLogViewer(window, &reason);
    if (!process) {
      Log(BR_LOG_MODULE, L"log viewer window %p refused: %s", static_cast<void*>(window), reason);
      return 0;
    }
  }
  std::lock_guard<std::mutex> guard(viewerLock_);
  viewer_ = window;
  viewerProcess_ = process;
  return 1;
}

void LogWriter::ForgetViewer(HWND window) {
  std::lock_guard<std::mutex> guard(viewerLock_);
  if (viewer_ != window) return;
  viewer_ = nullptr;
  viewerProcess_ = 0;
}

void LogWriter::ForwardToViewer(const std::string& record) {
  HWND viewer;
  DWORD process;
  {
    std::lock_guard<std::mutex> guard(viewerLock_);
    viewer = viewer_;
    process = viewerProcess_;
  }
  if (!viewer) return;
  COPYDATASTRUCT data = {kLogCopyDataKind, static_cast<DWORD>(record.size()),
                         const_cast<char*>(record.data())};
  DWORD_PTR result = 0;
  DWORD owner = 0;
  // A viewer that went away, whose handle now names another process's window, or that
  // stopped answering is forgotten; the line still goes to the file.
  if (!IsWindow(viewer) || !GetWindowThreadProcessId(viewer, &owner) || owner != process ||
      !SendMessageTimeoutW(viewer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                           SMTO_ABORTIFHUNG, kViewerSendTimeoutMs, &result))
    ForgetViewer(viewer);
}

void LogWriter::Enqueue(std::string record) {
  if (record.size() < kLogRecordHeaderSize) return;
  PutU32(&record, offsetof(LogRecordHeader, dwProcessId), processId_);
  PutU32(&record, offsetof(LogRecordHeader, dwRunId), runId_);
  PutU32(&record, offsetof(LogRecordHeader, dwProcessTick), processTick_);
  ForwardToViewer(record);

  std::unique_lock<std::timed_mutex> guard(lock_, kLockLimit);
  if (!guard.owns_lock()) return;
  try {
    queuedBytes_ += record.size();
    queue_.push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    // A push_back that throws leaves the record as it was, so its size still undoes the addition
    // above.
    queuedBytes_ -= record.size();
    return;
  }
  if (!buffering_ || queue_.size() >= flushCount_ || queuedBytes_ >= kMaxQueuedLogBytes)
    FlushLocked();
  // Only a failed flush leaves this much queued. The newest record stays even if it alone exceeds
  // the limit.
  while (queuedBytes_ > kMaxQueuedLogBytes && queue_.size() > 1) {
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
  }
}

bool LogWriter::Flush() {
  // False here also means the lock was not free in time; the queue is then untouched.
  std::unique_lock<std::timed_mutex> guard(lock_, kLockLimit);
  if (!guard.owns_lock()) return false;
  return FlushLocked();
}

bool LogWriter::FlushLocked() {
  if (queue_.empty()) return true;
  if (!off_) {
    if (path_.empty()) {
      // No application-data folder: these records can never be written.
      queue_.clear();
      queuedBytes_ = 0;
      return false;
    }
    ScopedFileHandle file(OpenLogFile(path_));
    if (!file) {
      DWORD attributes = GetFileAttributesW(path_.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(path_.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        file.reset(OpenLogFile(path_));
      }
    }
    // Another process of the same name may hold the file for a moment.
    for (int attempt = 0; attempt < 3 && !file; ++attempt) {
      // Three pauses add about 90 ms under the lock, far less than the 5 seconds other threads
      // will wait for it.
      Sleep(30);
      file.reset(OpenLogFile(path_));
    }
    if (!file) return false;
    WriteQueue(file.get());
  }
  queue_.clear();
  queuedBytes_ = 0;
  return true;
}

void LogWriter::WriteQueue(HANDLE file) {
  LARGE_INTEGER zero = {};
  // The file opens with its pointer at the start, so without this step new records would overwrite
  // old ones.
  SetFilePointerEx(file, zero, nullptr, FILE_END);
  std::vector<char> batch;
  try {
    batch.resize(kLogWriteBatchBytes);
  } catch (const std::bad_alloc&) {
    batch.clear();
  }
  size_t used = 0;
  for (const std::string& record : queue_) {
    // With 102000 bytes used, a 500-byte record would pass 102400, so the buffer is written first
    // and the record starts a new one. If the buffer could not be allocated, its size is 0 and
    // each record is written directly, still in queue order.
    if (used + record.size() > batch.size()) {
      if (used) WriteBytes(file, batch.data(), used);
      used = 0;
    }
    if (record.size() > batch.size()) {
      WriteBytes(file, record.data(), record.size());
      continue;
    }
    std::memcpy(batch.data() + used, record.data(), record.size());
    used += record.size();
  }
  if (used) WriteBytes(file, batch.data(), used);
}

void LogWriter::Teardown() {
  // DestroyWindow works only on the thread that created the window; elsewhere it fails and window_
  // keeps its value.
  if (window_ && DestroyWindow(window_)) window_ = nullptr;
  // Silence first, so nothing slips into the queue between the flush and the end.
  level_ = -10000;
  std::unique_lock<std::timed_mutex> guard(lock_, kLockLimit);
  if (!guard.owns_lock()) return;
  FlushLocked();
  // A flush that could not open the file keeps its records; at exit they are dropped.
  queue_.clear();
  queuedBytes_ = 0;
}

LogWriter& GetLogWriter() {
  // Never deleted: threads that still run during exit and exit handlers of other units
  // may call Log after the teardown, and must find a silent writer, not freed memory.
  static LogWriter* writer = [] {
    LogWriter* created = new LogWriter();
    std::atexit([] { GetLogWriter().Teardown(); });
    return created;
  }();
  return *writer;
}

}  // namespace br
