// Starts Wine's on-demand background processes (the desktop's explorer.exe among them)
// from a process whose output goes nowhere. Whichever program first needs them
// otherwise becomes their parent and lends them its output pipe, and ctest then waits
// on that program until they end. tools/wine-run.sh runs this before each program.
#include <windows.h>

int wmain() {
  // The first desktop window in a session starts explorer.exe.
  GetDesktopWindow();
  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
  if (window) DestroyWindow(window);
  return 0;
}
