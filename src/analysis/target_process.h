// The crashed process as the capture reads it: one owner for what is read out of it.
//
// The process stands still while it is captured (core/process_control.h), so one read
// serves everything: the dumps, the stack walk and the module table all go through
// this object's page cache and share its one bounded walk of the loader list, instead
// of each reading and walking on its own. Made and passed by the one who captures
// (CBugReportInfo::CreateCrashArtefacts); not copyable; one thread at a time.
#pragma once

#include <windows.h>

#include "analysis/loader_list.h"
#include "analysis/process_memory.h"

namespace br {

class TargetProcess {
 public:
  // `process` stays the caller's and must outlive this object.
  explicit TargetProcess(HANDLE process);
  TargetProcess(const TargetProcess&) = delete;
  TargetProcess& operator=(const TargetProcess&) = delete;

  HANDLE process() const { return process_; }
  // Reads through the page cache.
  const ReadMemoryFunc& reader() const { return reader_; }
  // The in-load-order module list from the PEB the kernel reports, walked with its
  // bound on first use and kept.
  const LoaderList& Modules();

  // Real reads and loader walks so far (for measurements and tests).
  size_t RealReads() const { return cache_.RealReads(); }
  int LoaderWalks() const { return loaderWalks_; }

 private:
  HANDLE process_;
  ProcessPageCache cache_;
  ReadMemoryFunc reader_;
  LoaderList modules_;
  int loaderWalks_ = 0;
};

}  // namespace br
