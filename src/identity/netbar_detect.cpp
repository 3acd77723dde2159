/*
 * Compares the names of the running processes with a table of internet-cafe software and builds a
 * short text of hits and a score. IsNetBar takes the snapshot, and ScanNetBarProcesses walks it,
 * passing each process through MatchNetBarProcess. A hit may count by name alone, need a matching
 * company name in the executable's version resource, or need an earlier sighting. That last
 * condition is carried through the walk in one flag shared by all names, so the order of processes
 * affects the result.
 */
#include "identity/netbar_detect.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/scoped_handle.h"
#include "base/seh_guard.h"
#include "identity/netbar_table.h"
#include "logging/log.h"

namespace br {
namespace {

constexpr unsigned kScoreSighting = 10;
constexpr unsigned kScoreConfirmed = 20;

wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c - L'A' + L'a' : c; }

// ASCII-only folding, so that no other character can fold onto a table name.
bool EqualsIgnoringAsciiCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  // Equal only if both texts ended together: "ap" against "ap.exe" stops at the NUL of the first
  // and compares it with the dot.
  return *a == *b;
}

// Picks the list by the first letter and tests its enabled entries in order; the first name that
// fits decides. The index is set before any further condition, so false with an index means seen
// but not confirmed, while false without one means no match.
bool LookUp(const wchar_t* imageName, int* index, bool* seenOnce, DWORD processId) {
  const NetBarEntry* list = NetBarProcessList(LowerAscii(imageName[0]));
  if (!list) return false;
  for (int i = 0; list[i].name; ++i) {
    const NetBarEntry& entry = list[i];
    if (!(entry.flags & kNetBarEnabled)) continue;
    if (!EqualsIgnoringAsciiCase(imageName, entry.name)) continue;
    *index = i;
    // The company check settles the matter alone: an entry with this flag neither reads nor sets
    // the sighting flag.
    if (entry.flags & kNetBarCheckCompany) return CheckCompanyName(processId, entry.company);
    if ((entry.flags & kNetBarSecondSighting) && !*seenOnce) {
      *seenOnce = true;
      return false;
    }
    return true;
  }
  return false;
}

// Whether the `bytes` bytes at `p` lie inside `data`.
bool InsideBlock(const std::vector<unsigned char>& data, const void* p, size_t bytes) {
  const unsigned char* begin = data.data();
  const unsigned char* end = begin + data.size();
  const unsigned char* q = static_cast<const unsigned char*>(p);
  // Comparing the size with the remaining room avoids adding it to the pointer, which could
  // overflow. An empty range exactly at the end still passes.
  return q >= begin && q <= end && bytes <= static_cast<size_t>(end - q);
}

// A string value of the version block, cut at its terminator and at the block's end.
bool QueryString(const std::vector<unsigned char>& data, const wchar_t* path,
                 std::wstring* value) {
  void* p = nullptr;
  UINT chars = 0;
  if (!VerQueryValueW(data.data(), path, &p, &chars) || !p) return false;
  const unsigned char* q = static_cast<const unsigned char*>(p);
  if (q < data.data() || q > data.data() + data.size()) return false;
  // The room left is counted in whole wide characters: 11 bytes up to the block's end allow 5.
  size_t available = (data.data() + data.size() - q) / sizeof(wchar_t);
  size_t limit = std::min<size_t>(chars, available);
  const wchar_t* text = static_cast<const wchar_t*>(p);
  // The reported length can include the terminator, so the text is cut at the first NUL within the
  // limit.
  value->assign(text, wcsnlen(text, limit));
  return true;
}

}  // namespace

// Finds the executable's path, loads its version resource and searches the company name under each
// listed language until one contains the text. Failing to get at the data counts as no match.
bool CheckCompanyName(DWORD processId, const wchar_t* companyText) {
  if (!companyText) return false;
  wchar_t path[MAX_PATH] = {};
  {
    // Reading the image path needs no more than these two rights.
    ScopedKernelHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) {
      Log(BR_LOG_MODULE, L"CheckCompanyName: OpenProcess(%lu) failed (%lu).", processId,
          GetLastError());
      return false;
    }
    DWORD length = GetModuleFileNameExW(process.get(), nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, and a cut path could name the wrong file.
    if (length == 0 || length >= MAX_PATH) {
      Log(BR_LOG_MODULE, L"CheckCompanyName: GetModuleFileNameEx(%lu) failed (%lu).",
          processId, GetLastError());
      return false;
    }
  }
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return false;  // no version resource: simply not that vendor's file
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path, 0, size, data.data())) return false;

  void* translations = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translations, &length) ||
      !translations || !InsideBlock(data, translations, length)) {
    return false;
  }
  const unsigned char* table = static_cast<const unsigned char*>(translations);
  // Each translation is 4 bytes, a language word and a code page word; a trailing remainder of
  // fewer than 4 bytes is ignored.
  for (UINT offset = 0; offset + 4 <= length; offset += 4) {
    WORD language, codePage;
    memcpy(&language, table + offset, sizeof(language));
    memcpy(&codePage, table + offset + 2, sizeof(codePage));
    wchar_t query[64];
    // Both words are written as four hex digits each: language 0x0804 with code page 0x04B0 gives
    // the key 080404b0.
    _snwprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\CompanyName", language, codePage);
    query[63] = L'\0';
    std::wstring company;
    // If the listed language has no company name, the common US English block with code page 1252
    // is tried before moving on.
    if (!QueryString(data, query, &company) &&
        !QueryString(data, L"\\StringFileInfo\\040904e4\\CompanyName", &company)) {
      continue;
    }
    if (company.find(companyText) != std::wstring::npos) {
      Log(BR_LOG_MODULE, L"company name %s", company.c_str());
      return true;
    }
  }
  return false;
}

bool MatchNetBarProcess(const wchar_t* imageName, int* index, bool* seenOnce,
                        DWORD processId) {
  if (!imageName) return false;
  // The lookup works on local copies that are handed over only after it finishes, so a fault
  // halfway leaves the caller's values untouched.
  int found = -1;
  bool seen = *seenOnce;
  bool confirmed = false;
  // A damaged version resource of a foreign executable must not take the reporter
  // down; the guard turns any fault of the lookup into "no match".
  if (!CallGuarded([&] { confirmed = LookUp(imageName, &found, &seen, processId); })) {
    Log(BR_LOG_MODULE, L"IsNetBar throw a exception");
    return false;
  }
  *index = found;
  *seenOnce = seen;
  return confirmed;
}

// Points add up along the walk. For ap.exe followed by jw.exe, the first sighting gives "a2" and
// 10 points, the second confirms with "j2" and 20 more: "a2j2;30".
std::wstring ScanNetBarProcesses(const std::vector<NetBarProcess>& processes) {
  std::wstring text;
  unsigned score = 0;
  bool seenOnce = false;
  for (const NetBarProcess& process : processes) {
    int index = -1;
    bool confirmed =
        MatchNetBarProcess(process.imageName.c_str(), &index, &seenOnce, process.processId);
    // An index of -1 means nothing matched. An empty image name also ends here, so the character
    // access below always has a character to read.
    if (!confirmed && index == -1) continue;
    text += process.imageName[0];
    text += std::to_wstring(index);
    if (confirmed) {
      score += kScoreConfirmed;
      break;
    }
    score += kScoreSighting;
  }
  if (score != 0) text += L";" + std::to_wstring(score);
  return text;
}

std::wstring IsNetBar() {
  // Like CreateFile, the snapshot call reports failure as INVALID_HANDLE_VALUE, not null.
  ScopedFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    Log(BR_LOG_MODULE, L"IsNetBar: CreateToolhelp32Snapshot failed (%lu).", GetLastError());
    return std::wstring();
  }
  PROCESSENTRY32W entry;
  memset(&entry, 0, sizeof(entry));
  // Process32First fails unless the structure size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  if (!Process32FirstW(snapshot.get(), &entry)) {
    Log(BR_LOG_MODULE, L"IsNetBar: Process32First failed (%lu).", GetLastError());
    return std::wstring();
  }
  std::vector<NetBarProcess> processes;
  // The first call has already filled an entry, so it is stored before the next one is fetched.
  do {
    NetBarProcess process;
    process.imageName.assign(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
    process.processId = entry.th32ProcessID;
    processes.push_back(std::move(process));
  } while (Process32NextW(snapshot.get(), &entry));
  // The names and ids are copied by now, so the snapshot is released before the slower scan opens
  // processes and files.
  snapshot.reset();
  return ScanNetBarProcesses(processes);
}

}  // namespace br
