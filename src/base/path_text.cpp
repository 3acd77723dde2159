/*
 * Turns a path into a file title, dropping folders first so their dots don't count.
 */
#include "base/path_text.h"

std::wstring FileTitleOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  return name;
}
