// The crash record loader against records that a real second process holds in its
// memory (crash_record_fixture.exe), each placed right before an unreadable page so
// that any read beyond a record's end shows.
#include "core/bug_report_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/remote_read.h"
#include "base/scoped_handle.h"
#include "support/test_util.h"
#include "core/crash_record_fixture.h"

namespace {

// Starts one helper process that holds crafted crash records in its own memory, then makes the
// CBugReportInfo singleton load them through command lines built the way a crashing host would
// build them. The helper publishes a name and a hex address per record; a test picks a record by
// name, Load parses the finished arguments, and the getters show what was kept. The helper and its
// address table live for the whole suite, while the singleton is reset before each test and each
// Load, so no result depends on an earlier one. Addresses are valid only inside the helper and
// must be read through its process handle.
class CrashRecordLoader : public testing::Test {
 protected:
  // Runs once for the suite. A failed assertion here leaves process_ null or the address table
  // empty, which the tests then report through SetUp and Address.
  static void SetUpTestSuite() {
    std::wstring out = br_test::MakeTempSubdir(L"fixture") + L"records.txt";
    std::wstring cmd = L"\"" + br_test::BinDir() + L"crash_record_fixture.exe\" \"" + out + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line buffer, so it gets the string's own storage
    // rather than a constant.
    ASSERT_TRUE(CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    // Polls for up to 1500 x 20 ms, about 30 seconds. Waiting on the process doubles as the sleep
    // and ends the loop early if the helper dies. Existence of the file is enough to start
    // reading: the helper writes to a ".part" name and renames it when complete.
    for (int i = 0; i < 1500 && !br_test::FileExists(out); ++i) {
      if (WaitForSingleObject(process_, 20) == WAIT_OBJECT_0) break;
    }
    std::string text;
    ASSERT_TRUE(br_test::ReadFileBytes(out, &text)) << "fixture did not publish its records";
    for (const auto& kv : br_test::ParseKeyValueLines(text)) {
      addresses_[kv.first] = std::stoul(kv.second, nullptr, 16);
    }
  }
  // The helper would otherwise wait up to two minutes by itself. The singleton is reset first,
  // while the process it may still refer to is alive.
  static void TearDownTestSuite() {
    CBugReportInfo::Instance().Reset();
    if (process_) {
      TerminateProcess(process_, 0);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
      process_ = nullptr;
    }
  }
  void SetUp() override {
    ASSERT_NE(process_, nullptr);
    CBugReportInfo::Instance().Reset();
  }

  // With the Microsoft runtime %p prints bare upper-case digits padded to pointer width, without
  // "0x": in a 32-bit build 0x10 becomes 00000010, the form the literal command lines below use.
  static std::wstring Hex(uint32_t value) {
    wchar_t text[16];
    swprintf(text, 16, L"%p", reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
    return text;
  }
  // An unknown name is recorded as a non-fatal failure and yields 0, so the test goes on with a
  // null address instead of stopping here.
  static uint32_t Address(const std::string& name) {
    auto it = addresses_.find(name);
    EXCEPT_FOUND(it != addresses_.end(), name);
    return it == addresses_.end() ? 0 : it->second;
  }
  static void EXCEPT_FOUND(bool found, const std::string& name) {
    EXPECT_TRUE(found) << "fixture has no record " << name;
  }
  // A duplicate of our handle to the fixture: the loader takes ownership of what it gets.
  static std::wstring ProcessHandleText() {
    // Each call makes a new handle, so one text serves one load. Passing process_ itself would
    // hand the loader the handle that the remaining tests share.
    HANDLE dup = nullptr;
    DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &dup, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return Hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dup)));
  }
  // The fields are exit event, process handle, record address and process id; the first three are
  // hex, the id is decimal. The event is 0 here, meaning none. With byPid the handle is 0 too,
  // which makes the loader open the process from the id.
  static std::wstring BugArg(const std::string& record, bool byPid = false) {
    return L"/buginfo:0:" + (byPid ? std::wstring(L"0") : ProcessHandleText()) + L":" +
           Hex(Address(record)) + L":" + std::to_wstring(pid_);
  }
  static std::wstring ExtArg(const std::string& record) { return L"/extinfo:" + Hex(Address(record)); }

  // Loads with argv[0] plus `args`, from a clean context.
  static bool Load(std::vector<std::wstring> args) {
    CBugReportInfo::Instance().Reset();
    // The program name must go in before the pointers are collected below, since inserting can
    // move the strings and leave argv dangling.
    args.insert(args.begin(), L"BugReport.exe");
    std::vector<wchar_t*> argv;
    for (std::wstring& a : args) argv.push_back(&a[0]);
    return CBugReportInfo::Instance().PaseCmdLine(static_cast<int>(argv.size()), argv.data());
  }

  // Whether reading the fixture's PAGE_NOACCESS page fails, as it does on Windows.
  static bool GuardPagesEnforced() {
    // The probe address is the first byte of the no-access page, so even a one-byte read has to
    // fail where page protection is honoured.
    uint8_t byte = 0;
    SIZE_T got = 0;
    return !ReadProcessMemory(process_, reinterpret_cast<LPCVOID>(Address("guard_probe")), &byte,
                              1, &got);
  }

  static CBugReportInfo& Info() { return CBugReportInfo::Instance(); }

  // Must produce the same a-to-z cycle as the helper's own text generator, because expected texts
  // are compared character by character. Letters(100) ends in "v", as 99 % 26 is 21.
  static std::wstring Letters(size_t chars) {
    std::wstring t;
    for (size_t k = 0; k < chars; ++k) t += static_cast<wchar_t>(L'a' + k % 26);
    return t;
  }

  // Owned by the suite and closed in TearDownTestSuite; tests give the loader duplicates of it.
  static HANDLE process_;
  static DWORD pid_;
  static std::map<std::string, uint32_t> addresses_;
};

HANDLE CrashRecordLoader::process_ = nullptr;
DWORD CrashRecordLoader::pid_ = 0;
std::map<std::string, uint32_t> CrashRecordLoader::addresses_;

TEST_F(CrashRecordLoader, LoadsEveryFieldByHandleAndByProcessId) {
  for (bool byPid : {false, true}) {
    SCOPED_TRACE(byPid ? "opened by process id" : "handle passed");
    ASSERT_TRUE(Load({BugArg("good", byPid), ExtArg("ext_good")}));
    const br::BugInfoBlock* r = Info().BugInfo();
    ASSERT_NE(r, nullptr);
    EXPECT_NE(Info().CrashProcess(), nullptr);
    EXPECT_EQ(r->dwFlags, 5u);
    EXPECT_EQ(r->dwUin, 77u);
    EXPECT_EQ(r->dwLcid, 1033u);
    EXPECT_EQ(r->dwLogRunId, crash_fixture::kLogRunId);
    EXPECT_EQ(r->dwGetLogInfoOff, 0x1234u);
    EXPECT_EQ(Info().GetAppName(), L"FixtureApp");
    EXPECT_EQ(Info().GetAppCallName(), L"Fixture \x5E94\x7528");
    EXPECT_EQ(Info().GetRestartPath(), L"C:\\Fixture\\fixture.exe");
    EXPECT_EQ(Info().GetRestartCmdLine(), L"-restart");
    EXPECT_EQ(Info().GetExePath(), L"C:\\Fixture\\fixture.exe");
    EXPECT_EQ(Info().GetLogDllPath(), L"C:\\Fixture\\log.dll");
    EXPECT_EQ(Info().GetExtendedInfo(), L"");  // pExtendedInfo 0
    // (65535 * 100 + 99) * 10000 + 4294967295, in 32-bit arithmetic.
    EXPECT_EQ(Info().GetAppVersion(), 1111480559u);
    // The text keeps the three parts whole while the number above wraps: 6553599 * 10000 is
    // 65535990000, which leaves 1111480560 in 32 bits, and adding 4294967295 then amounts to
    // subtracting 1.
    EXPECT_EQ(Info().GetAppVersionText(), L"65535.99.4294967295");
    EXPECT_FALSE(Info().IsNuvoExe());
    EXPECT_EQ(Info().GetExt1(), 11u);
    EXPECT_EQ(Info().GetExt2(), 22u);
    EXPECT_EQ(Info().GetExt3(), L"three \x4E09");
  }
}

// Pins both sides of each limit. A size must be at least the fixed 1528 bytes and below 0x100000,
// and a string offset must be below the size, so size - 1 loads and size does not.
TEST_F(CrashRecordLoader, SizeAndOffsetLimits) {
  struct Case {
    std::string record;
    bool loads;
  };
  std::vector<Case> cases = {
      {"size_fffff", true},        {"size_100000", false},         {"size_1528", true},
      {"size_1527", false},        {"size_0", false},              {"offset_size_minus_1", true},
      {"unterminated_exe_path", true},
  };
  // Each of the five string offsets is broken alone, once just past the end and once at
  // 0xFFFFFFFF, so a check left out for a single field shows up. This brings the table to 17
  // cases.
  for (int field = 0; field < 5; ++field) {
    cases.push_back({"offset_eq_size_" + std::to_string(field), false});
    cases.push_back({"offset_max_" + std::to_string(field), false});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Load({BugArg(c.record)}), c.loads) << c.record;
    // A refused record must leave no block behind, not merely return false.
    EXPECT_EQ(Info().BugInfo() != nullptr, c.loads) << c.record;
  }
}

// Records that run into an unreadable page: the loader must refuse them, not read on.
TEST_F(CrashRecordLoader, RecordsAgainstUnreadablePages) {
  if (!GuardPagesEnforced())
    GTEST_SKIP() << "Wine's ReadProcessMemory reads PAGE_NOACCESS pages of another process";
  // This record claims 4 bytes more than are readable before the guard page.
  EXPECT_FALSE(Load({BugArg("runs_into_guard")}));
  // Only 2 of the 4 bytes of the size field can be read here. Taken alone they would look like
  // 0x1000, a size within the limits, so a partial read must count as a failure.
  EXPECT_FALSE(Load({BugArg("size_half_readable")}));
  // A bad extension record is dropped without failing the load of the main record.
  ASSERT_TRUE(Load({BugArg("good"), ExtArg("ext_runs_into_guard")}));
  EXPECT_EQ(Info().ExtInfo(), nullptr);
  // The 2 readable bytes before the guard page are not a whole value.
  EXPECT_EQ(br::ReadRemoteDword(process_, Address("size_half_readable"), 0).value, 0u);
}

TEST_F(CrashRecordLoader, StringsEndInsideTheirSpace) {
  ASSERT_TRUE(Load({BugArg("offset_size_minus_1")}));
  EXPECT_EQ(Info().GetAppName(), L"A");  // the last byte, completed by the copy's zeros
  // The record is cut by its last 2 bytes, the terminator of the executable path, so the reader
  // has to stop at the record's end.
  ASSERT_TRUE(Load({BugArg("unterminated_exe_path")}));
  EXPECT_EQ(Info().GetExePath(), L"C:\\Fixture\\fixture.exe");
  // All 260 characters of the fixed array are filled, leaving no room for a terminator; reading
  // must stop at the array's length and not run into the next field.
  ASSERT_TRUE(Load({BugArg("full_log_dll_path")}));
  EXPECT_EQ(Info().GetLogDllPath(), std::wstring(260, L'D'));
  // The smallest record has no string area: its five offsets point at zero bytes inside the fixed
  // part, which read as empty strings.
  ASSERT_TRUE(Load({BugArg("size_1528")}));
  EXPECT_EQ(Info().GetAppName(), L"");
  EXPECT_EQ(Info().GetExePath(), L"");
}

// Reading stops at a zero, at an unreadable page or at 1 MiB, whichever comes first, and keeps
// what it has so far. The over-limit text holds 5000 characters more than the 524288 expected
// back; the wild pointer gives an empty text and still lets the record load.
TEST_F(CrashRecordLoader, ExtendedInfoTextIsReadPageByPage) {
  const struct {
    const char* record;
    std::wstring text;
  } cases[] = {
      {"good", L""},  // pExtendedInfo 0
      {"text_short", L"xyz\x4E2D"},
      {"text_zero_on_next_page", Letters(100)},
      {"text_cut_at_guard", Letters(100)},
      {"text_odd_multi_page", Letters(3000)},
      {"text_over_limit", Letters(0x100000 / 2)},
      {"text_wild", L""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Load({BugArg(c.record)})) << c.record;
    std::wstring text = Info().GetExtendedInfo();
    EXPECT_EQ(text.size(), c.text.size()) << c.record;
    // Compared as a bool so that a failure doesn't print half a million characters; the size check
    // above already tells a length difference.
    EXPECT_TRUE(text == c.text) << c.record;
  }
}

// The size must stay below 4096. In the 4095-byte record 12 bytes go to the three leading fields,
// and the remaining 4083 make 2041 whole characters of 0x4545, with the odd last byte dropped.
TEST_F(CrashRecordLoader, ExtensionRecordLimits) {
  const struct {
    const char* record;
    bool present;
    uint32_t ext1, ext2;
    std::wstring ext3;
  } cases[] = {
      {"ext_good", true, 11, 22, L"three \x4E09"},
      {"ext_4095", true, 1, 2, std::wstring((4095 - 12) / 2, static_cast<wchar_t>(0x4545))},
      {"ext_4096", false, 0, 0, L""},
      {"ext_8", true, 99, 0, L""},  // fields beyond the record's size read as 0
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Load({BugArg("good"), ExtArg(c.record)})) << c.record;
    EXPECT_EQ(Info().ExtInfo() != nullptr, c.present) << c.record;
    EXPECT_EQ(Info().GetExt1(), c.ext1) << c.record;
    EXPECT_EQ(Info().GetExt2(), c.ext2) << c.record;
    EXPECT_TRUE(Info().GetExt3() == c.ext3) << c.record;
  }
}

// The switch is case-sensitive, and unknown arguments are skipped. An extension record counts only
// after a loaded main record, so the same two arguments in reverse order give no extension. A
// refused /buginfo doesn't end the search: a later good one still loads.
TEST_F(CrashRecordLoader, CommandLineForms) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  br::ScopedKernelHandle eventOwner(event);
  // "{h}" becomes a handle of the fixture, "{good}" the good record's address,
  // "{pid}" the fixture's id, "{ev}" a handle of an event (a handle of the wrong kind).
  const struct {
    std::vector<std::wstring> args;
    bool loads;
    bool ext;
  } cases[] = {
      {{}, false, false},
      {{L"/buginfo:"}, false, false},
      {{L"/buginfo:0:{h}:{good}"}, false, false},
      {{L"/buginfo:zz:yy:xx:1"}, false, false},
      {{L"/BUGINFO:0:{h}:{good}:{pid}"}, false, false},
      {{L"/buginfo"}, false, false},
      {{L"junk", L"/buginfo:0:{h}:{good}:{pid}", L"more junk"}, true, false},
      {{L"/buginfo:0:{h}:00000010:{pid}"}, false, false},
      {{L"/buginfo:0:{h}:FFFF0000:{pid}"}, false, false},
      {{L"/buginfo:0:{ev}:{good}:{pid}"}, false, false},
      {{L"/buginfo:0:00ABCDEC:{good}:{pid}"}, false, false},
      {{L"/buginfo:0:0:{good}:4294967291"}, false, false},
      {{L"/extinfo:{ext}", L"/buginfo:0:{h}:{good}:{pid}"}, true, false},
      {{L"/buginfo:0:{h}:{good}:{pid}", L"/extinfo:{ext}"}, true, true},
      {{L"/buginfo:0:{h}:{good}:{pid}", L"/extinfo:0"}, true, false},
      {{L"/buginfo:0:{h}:{good}:{pid}", L"/extinfo:zz"}, true, false},
      {{L"/buginfo:0:{h}:{good}:{pid}", L"/extinfo:00000010"}, true, false},
      {{L"/buginfo:0:{h}:{size_1527}:{pid}", L"/buginfo:0:{h}:{good}:{pid}"}, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> args;
    std::wstring shown;
    for (std::wstring a : c.args) {
      auto replace = [&a](const std::wstring& key, const std::wstring& value) {
        // Repeats until the key is gone, so a replacement value must not contain its own key.
        for (size_t at; (at = a.find(key)) != std::wstring::npos;) a.replace(at, key.size(), value);
      };
      replace(L"{h}", ProcessHandleText());
      replace(L"{good}", Hex(Address("good")));
      replace(L"{size_1527}", Hex(Address("size_1527")));
      replace(L"{ext}", Hex(Address("ext_good")));
      replace(L"{pid}", std::to_wstring(pid_));
      // A duplicate is passed because the loader may take over the handle it is given; the
      // original stays with eventOwner.
      if (a.find(L"{ev}") != std::wstring::npos) {
        HANDLE dup = nullptr;
        DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &dup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        replace(L"{ev}", Hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dup))));
      }
      shown += a + L" ";
      args.push_back(a);
    }
    EXPECT_EQ(Load(args), c.loads) << br_test::Narrow(shown);
    EXPECT_EQ(Info().ExtInfo() != nullptr, c.ext) << br_test::Narrow(shown);
    // The name proves which record was loaded, which matters for the command line that names two.
    if (c.loads) {
      EXPECT_EQ(Info().GetAppName(), L"FixtureApp") << br_test::Narrow(shown);
    }
  }
}

TEST_F(CrashRecordLoader, CrashModuleNameForTheSiblingProduct) {
  int i = 0;
  // The index must follow the order in which the helper walked the same shared table, as the
  // records are named by position only.
  for (const auto& c : crash_fixture::kCmdLineCases) {
    ASSERT_TRUE(Load({BugArg("cmdline_" + std::to_string(i++))}));
    Info().SetCrashModule("module.dll", "1234");
    // 4000000000 is above 2147483647, so the run id has to be printed as unsigned; as a signed
    // value it would come out as -294967296.
    EXPECT_EQ(Info().GetCrashModuleName(), c.reportsRunId ? "4000000000" : "module.dll")
        << br_test::Narrow(c.cmdLine);
  }
}

TEST_F(CrashRecordLoader, IsNuvoExeByFileTitle) {
  int i = 0;
  for (const auto& c : crash_fixture::kExePathCases) {
    ASSERT_TRUE(Load({BugArg("exepath_" + std::to_string(i++))}));
    EXPECT_EQ(Info().IsNuvoExe(), c.isNuvo) << br_test::Narrow(c.exePath);
  }
}

// A failed read gives the value 0, and so does a null base, so a chain of pointers can be followed
// without checking each step.
TEST_F(CrashRecordLoader, ReadRemoteDwordChains) {
  const uint32_t good = Address("good");
  EXPECT_GT(br::ReadRemoteDword(process_, good, 0).value, br::kBugInfoFixedSize);  // dwSize
  EXPECT_EQ(br::ReadRemoteDword(process_, good, 4).value, 5u);  // dwFlags
  EXPECT_EQ(br::ReadRemoteDword(process_, 0, 4).value, 0u);
  EXPECT_EQ(br::ReadRemoteDword(process_, 0x10, 0).value, 0u);
  // The result carries its process along, which lets it serve as the base of the next read.
  br::RemoteDword first = br::ReadRemoteDword(process_, good, 4);
  EXPECT_EQ(first.process, process_);
  EXPECT_EQ(br::ReadRemoteDword(first, 0).value, 0u);  // 5 is no address
}

// After a reset the getters must return empty or zero values rather than touch the released
// record.
TEST_F(CrashRecordLoader, NoArgumentsAndResetLeaveNothing) {
  EXPECT_FALSE(Load({}));
  ASSERT_TRUE(Load({BugArg("good")}));
  Info().Reset();
  EXPECT_EQ(Info().BugInfo(), nullptr);
  EXPECT_EQ(Info().CrashProcess(), nullptr);
  EXPECT_EQ(Info().GetAppName(), L"");
  EXPECT_EQ(Info().GetAppVersion(), 0u);
  EXPECT_EQ(Info().GetExt3(), L"");
}

}  // namespace

namespace {

TEST_F(CrashRecordLoader, HandlesThatDoNotNameTheCrashedProcessAreRefused) {
  HANDLE self = nullptr;
  // Yields a real handle to this process, unlike GetCurrentProcess, whose constant means whichever
  // process uses it. The two are refused for different reasons.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  br::ScopedKernelHandle selfOwner(self);
  br::ScopedKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const DWORD me = GetCurrentProcessId();
  const struct {
    HANDLE handle;
    DWORD pid;
    const wchar_t* refusal;
  } cases[] = {
      {GetCurrentProcess(), me, L"pseudo-handle"},
      {reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)), pid_, L"pseudo-handle"},
      {reinterpret_cast<HANDLE>(static_cast<intptr_t>(-6)), pid_, L"pseudo-handle"},
      {self, me, L"names the reporter itself"},
      {event.get(), pid_, L"not a process handle"},
      {reinterpret_cast<HANDLE>(0x00ABCDEC), pid_, L"not a process handle"},
      {process_, pid_ + 4, L"names another process than the process id"},
      {process_, me, L"names another process than the process id"},
      {process_, pid_, nullptr},
  };
  for (const auto& c : cases) {
    const wchar_t* refusal = CrashProcessHandleRefusal(c.handle, c.pid);
    // Wrapped in strings to compare the wording and not the pointers, with null, meaning accepted,
    // shown as "(none)".
    EXPECT_EQ(std::wstring(refusal ? refusal : L"(none)"), std::wstring(c.refusal ? c.refusal : L"(none)"))
        << c.handle << " " << c.pid;
  }
  // The flag lifts only the refusal of the caller's own process; the same handle and id were
  // refused in the table above.
  EXPECT_EQ(CrashProcessHandleRefusal(self, me, /*allowOwnProcess=*/true), nullptr);

  // Through the command line the record is then not loaded, whatever the address.
  const std::wstring good = Hex(Address("good"));
  // FFFFFFFF is -1 in 32 bits, the pseudo-handle of the current process: in the reporter it would
  // name the reporter, not the crashed host.
  EXPECT_FALSE(Load({L"/buginfo:0:FFFFFFFF:" + good + L":" + std::to_wstring(pid_)}));
  EXPECT_FALSE(Load({L"/buginfo:0:0:" + good + L":" + std::to_wstring(me)}));  // opened by our own id
  EXPECT_FALSE(Load({L"/buginfo:0:" + ProcessHandleText() + L":" + good + L":" + std::to_wstring(me)}));
  EXPECT_EQ(Info().CrashProcess(), nullptr);
  // The refusals before must not keep a valid command line from loading.
  EXPECT_TRUE(Load({BugArg("good")}));
}

}  // namespace

namespace {

// The exit event is used only when it is one, through a duplicate of the reporter's own;
// the host's handle value is never closed, whatever it names.
TEST_F(CrashRecordLoader, ExitEventIsUsedOnlyWhenItIsAnEventAndNeverClosed) {
  br::ScopedKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  br::ScopedKernelHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  const std::wstring filePath = br_test::MakeTempSubdir(L"exit_event") + L"file.txt";
  br::ScopedFileHandle file(CreateFileW(filePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(event && mutex && file);
  const struct {
    HANDLE handle;
    const wchar_t* refusal;
  } cases[] = {
      {event.get(), nullptr},
      {mutex.get(), L"not an event"},
      {file.get(), L"not an event"},
      {process_, L"not an event"},
      {GetCurrentThread(), L"pseudo-handle"},
      {reinterpret_cast<HANDLE>(0x00ABCDEC), L"not a handle"},
  };
  for (const auto& c : cases) {
    const wchar_t* refusal = ExitEventRefusal(c.handle);
    EXPECT_EQ(std::wstring(refusal ? refusal : L"(none)"), std::wstring(c.refusal ? c.refusal : L"(none)"))
        << c.handle;
    // The original handle value is passed here, not a duplicate, so a loader that closed it would
    // be caught by the checks at the end.
    const std::wstring arg = L"/buginfo:" + Hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.handle))) + L":" +
                             ProcessHandleText() + L":" + Hex(Address("good")) + L":" + std::to_wstring(pid_);
    // The record loads either way; only an event is kept.
    ASSERT_TRUE(Load({arg})) << c.handle;
    HANDLE kept = Info().ExitEvent();
    EXPECT_EQ(kept != nullptr, c.refusal == nullptr) << c.handle;
    EXPECT_NE(kept, c.handle);
    if (kept) {
      // The duplicate names the same event.
      ASSERT_TRUE(SetEvent(kept));
      EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
      // The event is manual-reset, so a successful wait leaves it signaled until it is cleared
      // here.
      ResetEvent(event.get());
    }
    // Releases the kept duplicate inside the loop, so that the final checks also cover what a
    // reset closes.
    Info().Reset();
  }
  // Still open after every load and reset: none of them was closed by the loader.
  DWORD flags = 0;
  // GetHandleInformation fails for a closed handle, which makes it a test of whether the value is
  // still open.
  EXPECT_TRUE(GetHandleInformation(event.get(), &flags));
  EXPECT_TRUE(GetHandleInformation(mutex.get(), &flags));
  EXPECT_TRUE(GetHandleInformation(file.get(), &flags));
}

}  // namespace
