// The smallest host: installs the crash reporter at start-up, then crashes.
#include <windows.h>

#include "host/bug_host.h"

int wmain() {
  br_host::ReporterSettings settings;
  settings.record.appName = L"minimalhost";     // names its registry key and report files
  settings.record.appCallName = L"Minimal Host";  // shown to the user
  settings.record.verMajor = 1;
  settings.record.verMinor = 0;
  settings.record.verBuild = 1;
  // Defaults: BugReport.exe beside this program, started now and waiting for a crash.
  if (!br_host::InstallCrashReporter(settings)) return 1;

  *static_cast<volatile int*>(nullptr) = 0;  // the crash
  return 0;
}
