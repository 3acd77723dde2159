// A hard time limit on one WinINet request that does not rely on WinINet's own
// time-outs: each blocking step runs on a worker thread, and the caller waits for it
// only until the deadline. Then the request's handles are closed (Windows' WinINet
// abandons a pending call on a closed handle; Wine's carries on until its own time-out
// or the peer ends it) and the caller goes on with a failure at once.
//
// A worker may thus outlive its caller: everything a step touches must be owned by the
// step itself (captured by value or through a shared pointer), never borrowed from the
// caller's stack. After the deadline a step sees a null handle and must stop.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <functional>
#include <memory>

class RequestDeadline {
 public:
  // What a step calls WinINet with: the request handle, or null once the deadline
  // has closed it.
  using Handle = std::function<HINTERNET()>;
  using Step = std::function<void(const Handle& request)>;

  // Takes both handles (closed connection first, then request) and starts the clock.
  RequestDeadline(HINTERNET connect, HINTERNET request, DWORD deadlineMs);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Runs step on a worker thread and waits for it until the deadline. True when it
  // ended in time; false with the log line "<what>: no end within <n> ms, given up"
  // when the deadline came first (the handles are closed then) or had already passed.
  bool Run(const wchar_t* what, Step step);

  bool Expired() const { return expired_; }
  DWORD LimitMs() const { return limitMs_; }

 private:
  // Marks the deadline passed, closes the handles, logs; always false.
  bool GiveUp(const wchar_t* what);

  struct Shared;
  std::shared_ptr<Shared> shared_;
  ULONGLONG start_;
  DWORD limitMs_;
  bool expired_ = false;
};
