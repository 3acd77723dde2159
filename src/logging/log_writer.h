// The process-wide log writer: queues finished log records and appends them to the
// program's .zlg file in batches, forwards each record to a log viewer window, and
// offers a hidden message-only window (class "ZVLOGGER_BYCORETEAM") through which a
// viewer changes the level, the buffering and the viewer window. Only a log viewer of
// this user and session is taken as the viewer window (log_writer_viewer.h): the
// set-viewer command answers 0 for any other window and leaves the viewer as it was.
//
// Threading: any thread may enqueue; queueing and file writes happen under one lock
// (waited for at most 5 s, after which the record is dropped), so records reach the
// file in queue order. The settings (level, buffering) are atomics and the viewer has
// a lock of its own, all changed by the window's thread without the queue's lock. The message window
// belongs to the thread that made the first log call; commands are answered only
// while that thread pumps messages.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "logging/log_options.h"

namespace br {

// Class of the message window.
constexpr wchar_t kLogWindowClass[] = L"ZVLOGGER_BYCORETEAM";
// Window message and commands of the message window (wParam = command, lParam = value).
constexpr UINT kLogWindowMessage = WM_USER + 1;
constexpr WPARAM kLogCmdSetViewer = 0x19820820;
constexpr WPARAM kLogCmdGetViewer = 0x19820821;
constexpr WPARAM kLogCmdSetLevel = 0x19820822;
constexpr WPARAM kLogCmdGetLevel = 0x19820823;
constexpr WPARAM kLogCmdSetBuffering = 0x19820824;
constexpr WPARAM kLogCmdGetBuffering = 0x19820825;
// COPYDATASTRUCT::dwData of a record forwarded to the viewer.
constexpr ULONG_PTR kLogCopyDataKind = 1;

// Records are copied into a buffer of this size and written a buffer at a time.
constexpr size_t kLogWriteBatchBytes = 102400;
// Records kept while the file cannot be written; beyond it the oldest are dropped so a
// long-lived process does not run out of memory.
constexpr size_t kMaxQueuedLogBytes = 8 * 1024 * 1024;
// A viewer that does not take a record within this time is dropped.
constexpr UINT kViewerSendTimeoutMs = 2000;

class LogWriter {
 public:
  // Builds the writer: reads the log options of the command line, makes the message
  // window, computes run id, process-creation tick and file path, then either switches
  // itself off (the executable exports "NoZVLog") or rotates the file.
  LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  bool IsOff() const { return off_; }
  int LevelThreshold() const { return level_.load(); }
  uint32_t RunId() const { return runId_; }
  uint32_t ProcessCreationTick() const { return processTick_; }
  const std::wstring& FilePath() const { return path_; }
  HWND CommandWindow() const { return window_; }

  // Stamps the process fields (pid, run id, creation tick) into `record`, forwards it
  // to the viewer, queues it and flushes when due. Records shorter than a header are
  // ignored.
  void Enqueue(std::string record);

  // Appends the queue to the file. False when the file could not be opened (the
  // records stay queued for the next flush).
  bool Flush();

  // At process exit: destroys the window, flushes, and silences every later call.
  // The object itself stays alive, so log calls from other threads or from later
  // exit handlers stay harmless.
  void Teardown();

  // The message window's command handler; the result goes back to the sender.
  LRESULT HandleCommand(WPARAM command, LPARAM value);

 private:
  void CreateCommandWindow();
  void ForwardToViewer(const std::string& record);
  LRESULT SetViewer(HWND window);
  void ForgetViewer(HWND window);
  bool FlushLocked();
  void WriteQueue(HANDLE file);

  std::timed_mutex lock_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  uint32_t processId_ = 0;
  uint32_t runId_ = 1;
  uint32_t processTick_ = 0;
  std::wstring path_;
  HWND window_ = nullptr;
  // The viewer window and the process it belonged to when it was accepted, so a
  // handle that another process's window reuses later gets nothing.
  std::mutex viewerLock_;
  HWND viewer_ = nullptr;
  DWORD viewerProcess_ = 0;
  std::atomic<int> level_{2};
  std::atomic<bool> buffering_{true};
  uint32_t flushCount_ = 1000;
  bool off_ = false;
};

// The process-wide writer, built on first use; its Teardown runs at process exit.
LogWriter& GetLogWriter();

// Run id: both halves of the performance counter, the tick count and the process id,
// XORed with the low 32 bits of the time in seconds; never 0. Pure.
uint32_t MakeLogRunId(uint64_t performanceCounter, uint32_t tick, uint32_t processId,
                      int64_t timeSeconds);

}  // namespace br
