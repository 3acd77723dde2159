// What the reporter does for the user after a confirmed report, when the server's
// configuration offers help: start the updater, download and start the signed assist
// tool, or open the server's link in the web browser. The report dialog tries them in
// that order until one succeeds.
//
// All run on the main thread and block until the started program ends (the updater
// and the assist tool are interactive programs of their own, so that wait has no time
// limit). Every failure is one log line and a false result; nothing is shown. Never
// used in silent mode.
//
// This header also brings in the assist-tool and browser units, so the dialog needs
// only this one.
#pragma once

#include <string>

#include "protocol/assist_tool.h"
#include "protocol/follow_up_browser.h"

// The updater's file name and the arguments it is started with.
constexpr wchar_t kUpdaterFileName[] = L"riviv.exe";
constexpr wchar_t kUpdaterArguments[] = L" /manual 0";

// When the server's configuration wants an update for this crash (NeedUpdate), starts
// LocateUpdater()'s program with "/manual 0" and waits for it. True when it was
// started (and has ended).
bool UpdateCrashApp();

// "riviv.exe" beside the reporter's executable, or else in the folder above it. The
// parent's path is returned also when neither exists (starting it then fails).
std::wstring LocateUpdater();
// Same, for an explicit executable path (the reporter's own path in LocateUpdater).
std::wstring LocateUpdaterFrom(const std::wstring& exePath);

// Starts path with "/manual 0" and waits for it; the part of UpdateCrashApp after the
// configuration's decision.
bool LaunchUpdater(const std::wstring& path);

// When the server's configuration offers the assist tool for this crash
// (NeedAssistTool), downloads it (FetchAssistTool), checks its signature and starts it
// with the account number and crash hash (RunAssistTool). True when the tool was
// downloaded, trusted, started and has ended.
bool DownloadAssitTools();
