// Where a program's log file lives: the application-data folder, "Velmora\Logs\",
// the executable's title + ".zlg".
#pragma once

#include <string>

namespace br {

// Longest path the log writer builds; every part is cut to fit.
constexpr size_t kMaxLogPathUnits = 259;

// "<title of exePath>.zlg": file name without directory and without its last
// extension; "log.zlg" when that title is empty. Pure.
std::wstring LogFileNameForExe(const std::wstring& exePath);

// baseDir [+ "\"] + "Velmora\" + "Logs\" + fileName, each part cut to
// kMaxLogPathUnits; creates the two folders when missing (their failure is not
// reported: the later file open fails instead).
std::wstring BuildLogFilePath(const std::wstring& baseDir, const std::wstring& fileName);

// The log file of the program at `exePath` under CSIDL_APPDATA (created when
// missing); empty when the application-data folder cannot be found.
std::wstring LogFilePathForExe(const std::wstring& exePath);

// The running program's log file under CSIDL_APPDATA (created when missing); empty
// when the application-data folder cannot be found.
std::wstring DefaultLogFilePath();

}  // namespace br
