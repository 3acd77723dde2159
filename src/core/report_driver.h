// The report run that follows a successful start-up (CBugReportInfo::Initialize).
//
// Main thread only, once per process, after Initialize() returned true.
#pragma once

#include <windows.h>

// Longest wait for the full dump in silent mode; a slower dump goes on in the
// background and the crashed process is released anyway.
constexpr DWORD kSilentFullDumpWaitMs = 30000;

// Handles one loaded crash from the first report to the restart of the host.
// Always true: every failing step is logged and the run goes on.
bool RunReport();
