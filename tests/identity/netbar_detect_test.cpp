#include "identity/netbar_detect.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "identity/netbar_table.h"
#include "support/own_log.h"
#include "support/test_util.h"

namespace {

using br::NetBarEntry;

// One table entry with its place. The index counts within the letter's own list and is the number
// that appears in scan results, as in "t1".
struct Located {
  wchar_t letter;
  int index;
  const NetBarEntry* entry;
};

std::vector<Located> AllEntries() {
  std::vector<Located> all;
  for (wchar_t l = L'a'; l <= L'z'; ++l) {
    // A letter without entries may give null, which the loop condition catches; otherwise an entry
    // with a null name ends the list.
    const NetBarEntry* list = br::NetBarProcessList(l);
    for (int i = 0; list && list[i].name; ++i) all.push_back({l, i, &list[i]});
  }
  return all;
}

TEST(NetBarTable, ShapeFlagsAndCompanyTexts) {
  std::map<wchar_t, int> perLetter;
  std::map<std::wstring, std::wstring> companyChecked;  // "c5 clientpatch.exe" -> text
  std::vector<std::wstring> secondSighting;
  for (const Located& e : AllEntries()) {
    ++perLetter[e.letter];
    EXPECT_EQ(e.letter, e.entry->name[0]) << e.entry->name;
    // Table names hold no upper-case ASCII letters, although a lookup also accepts names such as
    // "TERMINAL.EXE".
    for (const wchar_t* p = e.entry->name; *p; ++p) EXPECT_FALSE(*p >= L'A' && *p <= L'Z');
    std::wstring where = e.letter + std::to_wstring(e.index) + L" " + e.entry->name;
    switch (e.entry->flags) {
      case 1: break;
      // A missing company text is turned into a visible "(null)", because a std::wstring must not
      // be built from a null pointer.
      case 3: companyChecked[where] = e.entry->company ? e.entry->company : L"(null)"; break;
      case 5: secondSighting.push_back(where); break;
      default: ADD_FAILURE() << "flags " << e.entry->flags << " for " << br_test::Narrow(where);
    }
  }
  EXPECT_EQ(170u, AllEntries().size());
  // The counts add up to the 170 above. The letters u and v are absent because they have no
  // entries.
  EXPECT_EQ((std::map<wchar_t, int>{{L'a', 3},  {L'b', 10}, {L'c', 15}, {L'd', 6},  {L'e', 11},
                                    {L'f', 5},  {L'g', 5},  {L'h', 10}, {L'i', 7},  {L'j', 3},
                                    {L'k', 4},  {L'l', 2},  {L'm', 6},  {L'n', 11}, {L'o', 2},
                                    {L'p', 14}, {L'q', 2},  {L'r', 14}, {L's', 6},  {L't', 3},
                                    {L'w', 26}, {L'x', 2},  {L'y', 2},  {L'z', 1}}),
            perLetter);
  // The keys contain the index, so inserting an entry in the middle of a letter's list changes the
  // keys behind it, and the scan texts too.
  EXPECT_EQ((std::map<std::wstring, std::wstring>{
                {L"c0 cfgcli.exe", L"智多"},       {L"c3 clientid.exe", L"网新"},
                {L"c5 clientpatch.exe", L"顺网"},  {L"d0 desk.exe", L"网管之家"},
                {L"g2 gamemenu.exe", L"Netzonesoft"}, {L"i5 ids.exe", L"HS"},
                {L"k3 kmenuex.exe", L"拾三意强者"}, {L"m1 menu.exe", L"盛天"},
                {L"m3 monitor.exe", L"网恒"},      {L"o1 online.exe", L"网吧"},
                {L"r5 runme.exe", L"恒信"},        {L"s3 sdfox.exe", L"英奇"},
                {L"t2 tlclient.exe", L"同联"}}),
            companyChecked);
  // This is a vector in table order, so c8 stands before c10; sorted as text, c10 would come
  // first.
  EXPECT_EQ((std::vector<std::wstring>{L"a2 ap.exe", L"c8 clisvc.exe", L"c10 cltctrl.exe",
                                       L"e5 entry.exe", L"g0 gamead.exe", L"j2 jw.exe",
                                       L"k0 kclient.exe", L"m0 mainpro.exe", L"q1 qzclient.exe",
                                       L"s4 ssp.exe", L"t1 terminal.exe", L"x0 xclient.exe"}),
            secondSighting);
  // The list lookup itself does not fold case: 'A' gives null. '{' is the character right after
  // 'z'.
  for (wchar_t c : {L'A', L'0', L'{', L'\0', L'\x00E9'}) EXPECT_EQ(nullptr, br::NetBarProcessList(c));
}

// No process has id 0 that can be opened, so company checks fail there.
constexpr DWORD kNoProcess = 0;

TEST(MatchNetBarProcess, NameLookups) {
  // The index is reported even when the match is not confirmed. "terminal.exe" gives index 1 and
  // false on the first sighting but sets the flag, so the next call with that flag returns true.
  // "clientpatch.exe" leaves the flag as it was, since a failed company check is not a sighting of
  // that kind.
  struct Case {
    const wchar_t* name;
    bool seenBefore;
    bool confirmed;
    int index;
    bool seenAfter;
  } cases[] = {
      {nullptr, false, false, -1, false},
      {L"", false, false, -1, false},
      {L"terminal.exe", false, false, 1, true},   // first sighting of a flag-4 entry
      {L"terminal.exe", true, true, 1, true},     // a later one
      {L"TERMINAL.EXE", true, true, 1, true},
      {L"ap.exe", true, true, 2, true},           // any flag-4 entry counts as later
      {L"terminal.ex", false, false, -1, false},  // names compare whole
      {L"terminal.exe.old", false, false, -1, false},
      {L"xterminal.exe", false, false, -1, false},
      {L"8desk.exe", false, false, -1, false},    // not a letter
      {L"_terminal.exe", false, false, -1, false},
      {L"i8deskclisvr.exe", false, true, 0, false},
      {L"BarClientView.exe", false, true, 3, false},  // its company text is never consulted
      {L"clientpatch.exe", false, false, 5, false},   // company check fails: counted only
      {L"clientpatch.exe", true, false, 5, true},
      {L"whrclient.dat", false, true, 4, false},
      {L"wxdtcltplug.wxe", false, true, 16, false},
      {L"zujian.exe", false, true, 0, false},
      {L"\x212A" L"client.exe", true, false, -1, true},  // KELVIN SIGN folds to 'k' in Unicode
  };
  for (const Case& c : cases) {
    // Starts at -1, so a case expecting -1 shows that no table index was reported.
    int index = -1;
    bool seen = c.seenBefore;
    std::string what = c.name ? br_test::Narrow(c.name) : "(null)";
    EXPECT_EQ(c.confirmed, br::MatchNetBarProcess(c.name, &index, &seen, kNoProcess)) << what;
    EXPECT_EQ(c.index, index) << what;
    EXPECT_EQ(c.seenAfter, seen) << what;
  }
}

TEST(MatchNetBarProcess, FaultDuringTheLookupGivesFalseAndLeavesTheOutputs) {
  // "terminal.exe" with no terminator, ending at a page that cannot be read: the
  // comparison runs into the fault exactly when it would have matched.
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  char* pages = static_cast<char*>(
      VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(nullptr, pages);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old));
  const wchar_t kName[] = L"terminal.exe";
  const size_t chars = wcslen(kName);
  // The 12 characters end exactly where the unreadable page begins, so reading a thirteenth, the
  // terminator, faults.
  wchar_t* name = reinterpret_cast<wchar_t*>(pages + si.dwPageSize) - chars;
  memcpy(name, kName, chars * sizeof(wchar_t));

  size_t logBefore = br_test::OwnLogMessages().size();
  for (bool seenBefore : {false, true}) {
    // 7 is not an index this name could give, so finding it afterwards proves that the output was
    // not written.
    int index = 7;
    bool seen = seenBefore;
    EXPECT_FALSE(br::MatchNetBarProcess(name, &index, &seen, kNoProcess));
    EXPECT_EQ(7, index);
    EXPECT_EQ(seenBefore, seen);
  }
  int index = 7;
  bool seen = false;
  // Windows keeps the lowest addresses unmapped, so this pointer faults on the first character
  // rather than at the end of the name.
  EXPECT_FALSE(br::MatchNetBarProcess(reinterpret_cast<const wchar_t*>(0x10), &index, &seen,
                                      kNoProcess));
  EXPECT_EQ(7, index);
  std::vector<std::wstring> logged = br_test::LogMessagesSince(logBefore);
  // Two faults from the loop and one from the bad pointer.
  EXPECT_EQ(3, std::count(logged.begin(), logged.end(), L"IsNetBar throw a exception"));

  // Lookups after the faults work as before.
  EXPECT_TRUE(br::MatchNetBarProcess(L"zujian.exe", &index, &seen, kNoProcess));
  EXPECT_EQ(0, index);
  // MEM_RELEASE requires a size of 0 and frees both pages together.
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(ScanNetBarProcesses, ItemsScoreAndStop) {
  // Traced for "c5a2d0t1;50": clientpatch and desk fail their company checks and count 10 each, ap
  // is the first sighting, terminal the second and thus confirmed. That makes four matches and the
  // extra 10, and zujian.exe is never reached.
  struct Case {
    std::vector<const wchar_t*> names;
    const wchar_t* expected;
  } cases[] = {
      {{}, L""},
      {{L"explorer.exe", L"services.exe"}, L""},
      {{L"explorer.exe", L"terminal.exe"}, L"t1;10"},
      {{L"ap.exe", L"clisvc.exe", L"terminal.exe"}, L"a2c8;30"},
      {{L"terminal.exe", L"terminal.exe", L"terminal.exe"}, L"t1t1;30"},
      {{L"CLISVC.EXE"}, L"C8;10"},
      {{L"BarClientView.exe", L"ap.exe", L"terminal.exe"}, L"B3;20"},
      {{L"clientpatch.exe", L"ap.exe", L"desk.exe", L"terminal.exe", L"zujian.exe"},
       L"c5a2d0t1;50"},
      {{L"8desk.exe", L"", L"ap.exe", L"zujian.exe", L"ssp.exe"}, L"a2z0;30"},
  };
  for (const Case& c : cases) {
    std::vector<br::NetBarProcess> list;
    // With an id that cannot be opened, company checks fail here, so the results do not depend on
    // what is running.
    for (const wchar_t* n : c.names) list.push_back({n, kNoProcess});
    EXPECT_EQ(c.expected, br::ScanNetBarProcesses(list));
  }
}

// ---- Real processes -------------------------------------------------------------

// Copies of the helper program running under chosen names; all are ended when this
// object goes, and the job ends them even if the test program dies first.
class RunningCopies {
 public:
  explicit RunningCopies(const std::wstring& folder) : folder_(folder) {
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (job_) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
      // The system closes the job handle when the test program ends in whatever way, and closing
      // the last handle ends the processes in the job.
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));
    }
  }
  ~RunningCopies() {
    // Ending the copies first and waiting afterwards lets them shut down side by side. The wait
    // matters because TerminateProcess returns before the process is gone, and the next scan could
    // still see it.
    for (br::ScopedKernelHandle& p : processes_) TerminateProcess(p.get(), 0);
    for (br::ScopedKernelHandle& p : processes_) WaitForSingleObject(p.get(), 10000);
  }

  // Starts a copy of `helper` (a program of the bin folder) named `name`.
  bool Start(const wchar_t* helper, const std::wstring& name) {
    // A folder per copy allows two copies with the same file name at once. The folder is joined
    // without a separator, so folder_ must end with a backslash.
    std::wstring subdir = folder_ + std::to_wstring(processes_.size()) + L"\\";
    CreateDirectoryW(subdir.c_str(), nullptr);
    std::wstring path = subdir + name;
    if (!CopyFileW((br_test::BinDir() + helper).c_str(), path.c_str(), FALSE)) return false;
    // The quotes keep a path with blanks together as one argument.
    std::wstring cmd = L"\"" + path + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, hence the writable buffer instead of a
    // constant text.
    if (!CreateProcessW(path.c_str(), &cmd[0], nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, subdir.c_str(), &si, &pi)) {
      return false;
    }
    if (job_) AssignProcessToJobObject(job_.get(), pi.hProcess);
    // The thread handle is not needed and is closed at once; the process handle passes to
    // processes_, which closes it later.
    CloseHandle(pi.hThread);
    // The three lists grow together and only after a successful start, so the same position
    // describes the same copy in each.
    processes_.emplace_back(pi.hProcess);
    ids_.push_back(pi.dwProcessId);
    names_.push_back(name);
    return true;
  }

  // Waits (at most 60 s) until the process list shows every copy under its name.
  bool WaitUntilListed() {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      if (ListedOrder().size() == ids_.size()) return true;
      Sleep(50);
    }
    return false;
  }

  // Positions of the copies in the order the process list gives them.
  std::vector<size_t> ListedOrder() const {
    std::vector<size_t> order;
    // This call reports failure as INVALID_HANDLE_VALUE, not null, which calls for the file handle
    // wrapper.
    br::ScopedFileHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return order;
    PROCESSENTRY32W e = {};
    // Process32FirstW fails unless the size is filled in beforehand.
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
      for (size_t i = 0; i < ids_.size(); ++i) {
        // Both id and name must agree. The comparison is case-sensitive, so "CLISVC.EXE" has to be
        // listed in exactly that spelling.
        if (e.th32ProcessID == ids_[i] && names_[i] == e.szExeFile) order.push_back(i);
      }
    }
    return order;
  }

 private:
  std::wstring folder_;
  br::ScopedKernelHandle job_;
  std::vector<br::ScopedKernelHandle> processes_;
  std::vector<DWORD> ids_;
  std::vector<std::wstring> names_;
};

class NetBarProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scan sees every process of this Wine session; exact texts only hold when
    // nothing else from the table is running. Only this program starts such names, so
    // one still there is an earlier case's copy on its way out.
    std::wstring before;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(50)) {
      if ((before = br::IsNetBar()).empty()) return;
    }
    FAIL() << "waited 60 s for a process from the table to end: " << br_test::Narrow(before);
  }
};

TEST_F(NetBarProcesses, CopiesUnderTableNames) {
  struct Copy {
    const wchar_t* helper;
    const wchar_t* name;
  };
  const wchar_t* plain = L"netbar_helper.exe";
  const wchar_t* company = L"netbar_helper_company.exe";
  const wchar_t* other = L"netbar_helper_other.exe";
  const wchar_t* fallback = L"netbar_helper_fallback.exe";
  struct Case {
    const char* what;
    std::vector<Copy> copies;  // started in this order
    const wchar_t* expected;
  } cases[] = {
      {"one flag-5 entry alone is not confirmed", {{plain, L"terminal.exe"}}, L"t1;10"},
      {"the second flag-5 sighting is confirmed and ends the walk",
       {{plain, L"ap.exe"}, {plain, L"clisvc.exe"}, {plain, L"terminal.exe"}}, L"a2c8;30"},
      {"the same flag-5 entry twice", {{plain, L"terminal.exe"}, {plain, L"terminal.exe"}},
       L"t1t1;30"},
      {"the item keeps the upper-case first letter", {{plain, L"CLISVC.EXE"}}, L"C8;10"},
      {"names beginning with a digit never match",
       {{plain, L"8desk.exe"}, {plain, L"8terminal.exe"}}, L""},
      {"flag-3 entry without a version resource: counted, the walk goes on",
       {{plain, L"clientpatch.exe"}, {plain, L"ap.exe"}, {plain, L"terminal.exe"}},
       L"c5a2t1;40"},
      {"flag-3 entry whose CompanyName lacks the text", {{other, L"clientpatch.exe"}},
       L"c5;10"},
      {"flag-3 entry whose CompanyName has the text ends the walk",
       {{company, L"clientpatch.exe"}, {plain, L"ap.exe"}, {plain, L"terminal.exe"}},
       L"c5;20"},
      {"CompanyName found through the 040904e4 block", {{fallback, L"clientpatch.exe"}},
       L"c5;20"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningCopies copies(br_test::MakeTempSubdir(L"netbar" + std::to_wstring(n++)));
    for (const Copy& copy : c.copies) ASSERT_TRUE(copies.Start(copy.helper, copy.name));
    ASSERT_TRUE(copies.WaitUntilListed()) << "waited 60 s for the copies in the process list";
    std::vector<size_t> order = copies.ListedOrder();
    for (size_t i = 0; i < order.size(); ++i) {
      // The expected texts assume the list gives processes in the order they started.
      ASSERT_EQ(i, order[i]) << "process list order differs from start order";
    }
    size_t logBefore = br_test::OwnLogMessages().size();
    EXPECT_EQ(c.expected, br::IsNetBar());
    if (c.copies[0].helper == company) {
      std::vector<std::wstring> logged = br_test::LogMessagesSince(logBefore);
      EXPECT_NE(logged.end(),
                std::find(logged.begin(), logged.end(), L"company name 杭州顺网科技"));
    }
  }
  // Every copy has ended with its scope.
  EXPECT_EQ(L"", br::IsNetBar());
}

}  // namespace
