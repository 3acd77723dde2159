// Starting the programs the follow-up actions hand over to (the updater, the assist
// tool): shown normally, no handles inherited, the command line as given.
#pragma once

#include <string>

#include "base/scoped_handle.h"

// The started process's handle, or an empty one with GetLastError() telling why.
br::ScopedKernelHandle StartShownProgram(const std::wstring& commandLine);
