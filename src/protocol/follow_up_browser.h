// Opening the server's link in the user's web browser.
//
// The link comes from the server, and the shell starts whatever it names, so only
// links that begin with "http://", "https://" or "velmora:" (letter case ignored) and
// carry no blank, quote or control character are ever handed on; anything else is
// refused with a log line.
#pragma once

#include <string>

// True for a link the reporter may hand to the shell (see above).
bool IsOpenableLink(const std::wstring& url);

// Opens url: "velmora:" links go straight to the shell, others to the default browser
// or, when that is Internet Explorer 6 or older or fails, to Internet Explorer.
// False when the link was refused or no browser took it.
bool OpenUrlWithDefBrowser(const std::wstring& url);
// ShellExecuteEx of the link; true when that succeeded or a browser is registered
// (DefaultBrowserKind() != 0).
bool OpenUrlWithDefBrowserInternal(const std::wstring& url);
// Starts Internet Explorer (Program Files copy, else "iexplore.exe") with the link.
bool OpenUrlWithIEInternal(const std::wstring& url);

// What HKEY_CLASSES_ROOT\http\shell names as the browser: 0 its program is missing,
// 1 another browser or no association, 2 Internet Explorer 6 or older, 3 a later one.
int DefaultBrowserKind();
// The executable at the start of a browser command: the text between the first pair
// of double quotes when it begins with one, else up to the first blank or tab.
std::wstring BrowserExecutableOf(const std::wstring& command);
