// The report run that follows a successful start-up (CBugReportInfo::Initialize).
//
// Main thread only, once per process, after Initialize() returned true.
#pragma once

// Handles one loaded crash from the first report to the restart of the host.
// Always true: every failing step is logged and the run goes on.
bool RunReport();
