// Timing for the benchmark programs: a monotonic clock and "MB/s of repeated work".
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>

namespace bench {

inline double Seconds() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency.QuadPart;
}

// Runs `work` once to warm up (first-touch page faults are not the code's cost), then
// repeatedly for at least `minSeconds`; MB/s (10^6 bytes) of `bytes` per run.
inline double MegabytesPerSecond(size_t bytes, const std::function<void()>& work,
                                 double minSeconds) {
  work();
  int runs = 0;
  double start = Seconds(), elapsed = 0;
  do {
    work();
    ++runs;
    elapsed = Seconds() - start;
  } while (elapsed < minSeconds);
  return static_cast<double>(bytes) * runs / elapsed / 1e6;
}

}  // namespace bench
