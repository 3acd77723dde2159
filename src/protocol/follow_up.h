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
// This header also brings in the updater, assist-tool and browser units, so the
// dialog needs only this one.
#pragma once

#include <string>

#include "protocol/assist_tool.h"
#include "protocol/follow_up_browser.h"
#include "protocol/follow_up_updater.h"

class ReportClient;

// When the server's configuration wants an update for this crash (NeedUpdate), starts
// LocateUpdater()'s program with "/manual 0" and waits for it. True when it was
// started (and has ended).
bool UpdateCrashApp();

// When the server's configuration offers the assist tool for this crash
// (NeedAssistTool), downloads it (FetchAssistTool), checks its signature and starts it
// with the account number and crash hash (RunAssistTool). True when the tool was
// downloaded, trusted, started and has ended.
bool DownloadAssitTools();

// Downloads AssistToolUrl() on the client's internet handle into AssistToolDir() +
// "NuvoTroubleShoot.exe" (a relative name when the folder is empty). True when the
// whole body was written. A partly written file stays on disk; the HTTP status is not
// looked at (VerifyTool catches an error page).
bool FetchAssistTool(ReportClient& client, std::wstring& path);
