// Small pure helpers over path texts.
#pragma once

#include <string>

// The file name of `path` without its directory (after the last "\" or "/") and without
// its last extension: "C:\a\Nuvo.exe" gives "Nuvo". Empty for an empty path.
std::wstring FileTitleOf(const std::wstring& path);
