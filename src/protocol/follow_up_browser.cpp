/*
 * Checks a link and hands it to the shell, choosing between the registered browser and Internet
 * Explorer. OpenUrlWithDefBrowser decides the route from the link's scheme and from
 * DefaultBrowserKind, which reads the registered command and looks at the program it names. Each
 * of the three opening functions runs the link check itself, so calling an inner one directly does
 * not bypass it.
 */
#include "protocol/follow_up_browser.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "base/scoped_handle.h"
#include "logging/log.h"

namespace {

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  // The length test must come first, because the comparison reads n characters of text.
  return text.size() >= n &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(n), prefix, static_cast<int>(n),
                              TRUE) == CSTR_EQUAL;
}

bool IsInternalScheme(const std::wstring& url) { return StartsWithNoCase(url, L"velmora:"); }

// Default value of an open key, at most maxChars characters; empty when there is none,
// it is not a string or it is longer.
std::wstring DefaultValue(HKEY key, size_t maxChars) {
  // One slot more than the query is allowed to fill. A longer value makes the query fail and so
  // comes back empty, not cut. REG_EXPAND_SZ text is returned with its variables unexpanded.
  std::vector<wchar_t> buf(maxChars + 1, L'\0');
  DWORD type = 0, bytes = static_cast<DWORD>(maxChars * sizeof(wchar_t));
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                       &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::wstring();
  }
  // Registry strings need not end in a NUL; the buffer's last slot always holds one.
  return std::wstring(buf.data());
}

bool RefuseLink(const wchar_t* caller, const std::wstring& url) {
  if (IsOpenableLink(url)) return false;
  Log(BR_LOG_MODULE, L"%s: refused link [%s]", caller, url.c_str());
  return true;
}

}  // namespace

bool IsOpenableLink(const std::wstring& url) {
  if (!StartsWithNoCase(url, L"http://") && !StartsWithNoCase(url, L"https://") &&
      !IsInternalScheme(url)) {
    return false;
  }
  // A blank or quote would end the link inside a browser's command line and pass the
  // rest on as arguments of their own.
  for (wchar_t c : url) {
    // The first test also covers tabs, line breaks and NUL; 0x7F is the delete character.
    // Characters above it pass.
    if (c <= L' ' || c == L'"' || c == 0x7F) return false;
  }
  return true;
}

std::wstring BrowserExecutableOf(const std::wstring& command) {
  if (!command.empty() && command[0] == L'"') {
    // For "C:\B\b.exe" in quotes followed by arguments, the closing quote is at index 11, so 10
    // characters from index 1 are taken. Without a closing quote the whole rest is taken.
    size_t end = command.find(L'"', 1);
    return command.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  return command.substr(0, command.find_first_of(L" \t"));
}

int DefaultBrowserKind() {
  br::ScopedRegKey shell;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"http\\shell", 0, KEY_READ, shell.receive()) !=
      ERROR_SUCCESS) {
    return 1;
  }
  std::wstring verb = DefaultValue(shell.get(), 100);
  // The default value of the shell key names the preferred verb; "open" stands in when it has
  // none.
  if (verb.empty()) verb = L"open";
  std::wstring sub = (verb + L"\\Command").substr(0, 100);
  std::wstring command;
  br::ScopedRegKey commandKey;
  if (RegOpenKeyExW(shell.get(), sub.c_str(), 0, KEY_READ, commandKey.receive()) == ERROR_SUCCESS)
    command = DefaultValue(commandKey.get(), 300);
  std::wstring exe = BrowserExecutableOf(command);
  int kind = 1;
  // If the command key could not be read, exe is empty and this lookup fails too, giving 0.
  if (GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) kind = 0;
  const wchar_t ie[] = L"iexplore.exe";
  // 12 is the length of "iexplore.exe" without its NUL; only the end of the path is compared, so
  // the folder does not matter.
  if (exe.size() >= 12 &&
      CompareStringOrdinal(exe.c_str() + exe.size() - 12, 12, ie, 12, TRUE) == CSTR_EQUAL) {
    kind = 3;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    std::vector<BYTE> info(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The high word of dwFileVersionMS is the major version, so 0x00060000 means 6.0 and gives 2.
    // When the version data cannot be read, the kind stays 3.
    if (size && GetFileVersionInfoW(exe.c_str(), 0, size, info.data()) &&
        VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed &&
        fixedSize >= sizeof(VS_FIXEDFILEINFO) && HIWORD(fixed->dwFileVersionMS) <= 6) {
      kind = 2;
    }
  }
  return kind;
}

bool OpenUrlWithDefBrowserInternal(const std::wstring& url) {
  Log(BR_LOG_MODULE, L"OpenUrlWithDefBrowserInternal, url=%s", url.c_str());
  if (RefuseLink(L"OpenUrlWithDefBrowserInternal", url)) return false;
  int kind = DefaultBrowserKind();
  SHELLEXECUTEINFOW sei = {};
  sei.cbSize = sizeof(sei);
  // No error box is shown, and the call does not return before the launch work is done, which
  // matters if the calling thread ends soon after.
  sei.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  sei.hwnd = GetDesktopWindow();
  sei.lpFile = url.c_str();
  sei.nShow = SW_SHOWNORMAL;
  BOOL ok = ShellExecuteExW(&sei);
  if (!ok) Log(BR_LOG_MODULE, L"OpenUrlWithDefBrowserInternal: ShellExecuteEx failed %lu", GetLastError());
  // A failed launch still counts as success while a browser is registered, so
  // OpenUrlWithDefBrowser falls back to Internet Explorer only for kind 0.
  return ok || kind != 0;
}

bool OpenUrlWithIEInternal(const std::wstring& url) {
  Log(BR_LOG_MODULE, L"OpenUrlWithIEInternal, url=%s", url.c_str());
  if (RefuseLink(L"OpenUrlWithIEInternal", url)) return false;
  wchar_t folder[MAX_PATH + 1] = {};
  std::wstring path;
  if (SHGetSpecialFolderPathW(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE)) {
    path = folder;
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path += L"Internet Explorer\\IEXPLORE.EXE";
  }
  // The bare name leaves it to the shell to find the program.
  if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    path = L"iexplore.exe";
  HINSTANCE r = ShellExecuteW(GetDesktopWindow(), L"open", path.c_str(), url.c_str(), nullptr,
                              SW_SHOW);
  // ShellExecute returns no real handle: a value above 32 means success, a lower one is an error
  // code.
  bool ok = reinterpret_cast<INT_PTR>(r) > 32;
  if (!ok) Log(BR_LOG_MODULE, L"OpenUrlWithIEInternal: ShellExecute failed %d",
               static_cast<int>(reinterpret_cast<INT_PTR>(r)));
  return ok;
}

bool OpenUrlWithDefBrowser(const std::wstring& url) {
  Log(BR_LOG_MODULE, L"OpenUrlWithDefBrowser, url=%s", url.c_str());
  if (RefuseLink(L"OpenUrlWithDefBrowser", url)) return false;
  // The browser registered for http says nothing about this scheme, so its kind is not consulted
  // for the route.
  if (IsInternalScheme(url)) return OpenUrlWithDefBrowserInternal(url);
  if (DefaultBrowserKind() == 2) return OpenUrlWithIEInternal(url);
  return OpenUrlWithDefBrowserInternal(url) || OpenUrlWithIEInternal(url);
}
