#include "protocol/request_deadline.h"

#include <process.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/scoped_handle.h"
#include "logging/log.h"

// Owned jointly by the caller and every worker it started; the handles are closed
// once, by whoever comes first: the deadline or the caller's end.
struct RequestDeadline::Shared {
  std::mutex lock;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

  HINTERNET Request() {
    std::lock_guard<std::mutex> hold(lock);
    return request;
  }
  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    if (connect) InternetCloseHandle(connect);
    if (request) InternetCloseHandle(request);
    connect = request = nullptr;
  }
};

namespace {

// The handle getter holds the shared state, so it lives as long as the worker runs.
struct Job {
  RequestDeadline::Handle handle;
  RequestDeadline::Step step;
};

unsigned __stdcall RunJob(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  job->step(job->handle);
  return 0;
}

}  // namespace

RequestDeadline::RequestDeadline(HINTERNET connect, HINTERNET request, DWORD deadlineMs)
    : shared_(std::make_shared<Shared>()), start_(GetTickCount64()), limitMs_(deadlineMs) {
  shared_->connect = connect;
  shared_->request = request;
}

RequestDeadline::~RequestDeadline() { shared_->Close(); }

bool RequestDeadline::Run(const wchar_t* what, Step step) {
  ULONGLONG used = GetTickCount64() - start_;
  if (expired_ || used >= limitMs_) return GiveUp(what);
  std::shared_ptr<Shared> shared = shared_;
  auto* job = new Job{[shared] { return shared->Request(); }, std::move(step)};
  br::ScopedKernelHandle worker(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, RunJob, job, 0, nullptr)));
  if (!worker) {
    Log(BR_LOG_MODULE, L"%s: no worker thread (errno %d)", what, errno);
    delete job;
    return false;
  }
  DWORD wait = WaitForSingleObject(worker.get(), static_cast<DWORD>(limitMs_ - used));
  return wait == WAIT_OBJECT_0 || GiveUp(what);
}

bool RequestDeadline::GiveUp(const wchar_t* what) {
  expired_ = true;
  shared_->Close();
  Log(BR_LOG_MODULE, L"%s: no end within %lu ms, given up", what, limitMs_);
  return false;
}
