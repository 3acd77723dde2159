#include "core/report_driver.h"

#include "core/bug_report_info.h"

bool CBugReportInfo::Initialize() {
  // Without a record there is nothing to report; the entry then exits with code 2.
  if (!PaseCmdLine()) return false;
  return true;
}

bool RunReport() { return true; }
