// The updater: "riviv.exe", a program of the same product family that the reporter
// starts beside itself with fixed arguments.
#pragma once

#include <string>

constexpr wchar_t kUpdaterFileName[] = L"riviv.exe";
constexpr wchar_t kUpdaterArguments[] = L" /manual 0";

// "riviv.exe" beside the reporter's executable, or else in the folder above it. The
// parent's path is returned also when neither exists (starting it then fails).
std::wstring LocateUpdater();
// Same, for an explicit executable path (the reporter's own in LocateUpdater).
std::wstring LocateUpdaterFrom(const std::wstring& exePath);

// Starts path with " /manual 0" (SW_SHOWNORMAL, nothing inherited) and waits for it to
// end. True when it was started; false with "UpdateCrashApp: launch zvupd failed %lu".
bool LaunchUpdater(const std::wstring& path);
