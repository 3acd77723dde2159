#include "analysis/symbol_engine.h"

#include "logging/log.h"

namespace br {

namespace {

// A semaphore of one, not a mutex: the thread that gives a dump up is not the one that
// later finishes it and lets go.
HANDLE EngineSemaphore() {
  static const HANDLE semaphore = ::CreateSemaphoreW(nullptr, 1, 1, nullptr);
  return semaphore;
}

}  // namespace

bool AcquireSymbolEngine(DWORD waitMs) {
  const HANDLE semaphore = EngineSemaphore();
  if (!semaphore) {
    Log(BR_LOG_MODULE, L"CreateSemaphore for the symbol engine failed, err=%lu", ::GetLastError());
    return false;
  }
  return ::WaitForSingleObject(semaphore, waitMs) == WAIT_OBJECT_0;
}

void ReleaseSymbolEngine() {
  if (!::ReleaseSemaphore(EngineSemaphore(), 1, nullptr)) {
    Log(BR_LOG_MODULE, L"ReleaseSemaphore for the symbol engine failed, err=%lu", ::GetLastError());
  }
}

}  // namespace br
