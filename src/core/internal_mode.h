// The process-wide internal-mode switch. It is off until start-up reads the
// application's registry setting and turns it on; internal mode forces full dumps,
// lifts the ZIP file-size limit and selects the built-in server address.
// Safe to read and set from any thread.
#pragma once

bool IsInternalMode();
void SetInternalMode(bool on);
