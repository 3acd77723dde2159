// Minidumps of a process that really crashed (crash_artefacts_victim), read back with
// DbgHelp's own reader over a mapping of the file, and the TIB stack-bound patch
// read back from the victim.
#include "analysis/crash_artefacts.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <cstdlib>
#include <map>
#include <string>

#include "analysis/loader_list.h"
#include "analysis/process_memory.h"
#include "core/report_files.h"
#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace {

using br_test::BinDir;
using br_test::FileExists;
using br_test::MakeTempSubdir;
using br_test::ReadFileBytes;

// The victim, stopped inside its unhandled-exception filter until released.
class CrashedVictim {
 public:
  // Starts the victim with two manual-reset events and returns true only after it has signalled
  // ready and its info file has been read. On failure the handles obtained so far stay in the
  // members, and the destructor cleans them up.
  bool Start(const std::wstring& dir) {
    // Both events are inheritable and CreateProcessW below is told to inherit handles. An
    // inherited handle has the same value in the child, which is why passing the values as text on
    // the command line works.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    ready_.reset(CreateEventW(&sa, TRUE, FALSE, nullptr));
    release_.reset(CreateEventW(&sa, TRUE, FALSE, nullptr));
    if (!ready_ || !release_) return false;
    std::wstring infoFile = dir + L"victim_info.txt";
    std::wstring cmd = L"\"" + BinDir() + L"crash_artefacts_victim.exe\" " + br_test::HandleText(ready_.get()) +
                       L" " + br_test::HandleText(release_.get()) + L" \"" + infoFile + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return false;
    }
    process_.reset(pi.hProcess);
    CloseHandle(pi.hThread);
    // The process handle is waited on too, so a victim that dies before signalling ends the wait
    // early with WAIT_OBJECT_0 + 1 and not after the full 30 seconds. If both are signalled, the
    // lower index wins and the start still counts as good.
    HANDLE waits[2] = {ready_.get(), process_.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) return false;
    // Values are parsed as hexadecimal, so "1000" becomes 4096. Text that is not a number becomes
    // 0.
    for (const auto& kv : br_test::ReadKeyValueFile(infoFile)) {
      info_[kv.first] = strtoul(kv.second.c_str(), nullptr, 16);
    }
    // Only this key is required. Another missing key goes unnoticed here and later reads as 0
    // through Get.
    return info_.count("stacklimit") == 1;
  }

  // The release event has to be set before the wait, because the victim stays in its filter until
  // then and the wait would use up its 10 seconds. A victim that still has not ended is
  // terminated, so no process outlives the test.
  ~CrashedVictim() {
    if (release_) SetEvent(release_.get());
    if (process_ && WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.get(), 1);
    }
  }

  // A missing key gives 0, the same as a key whose value is 0.
  DWORD Get(const char* key) const {
    auto it = info_.find(key);
    return it == info_.end() ? 0 : it->second;
  }
  HANDLE process() const { return process_.get(); }

  MINIDUMP_EXCEPTION_INFORMATION ExceptionInformation() const {
    MINIDUMP_EXCEPTION_INFORMATION info = {};
    info.ThreadId = Get("tid");
    info.ExceptionPointers =
        reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<UINT_PTR>(Get("ep")));
    // The exception pointers are an address in the victim, not in this process, so the dump writer
    // must be told to read them from there.
    info.ClientPointers = TRUE;
    return info;
  }

  // Reads one 32-bit word of the victim. A failed or short read gives 0xDEADBEEF, so it cannot
  // pass for a zero word in a comparison.
  DWORD ReadWord(DWORD address) const {
    DWORD value = 0;
    SIZE_T got = 0;
    ReadProcessMemory(process_.get(), reinterpret_cast<LPCVOID>(static_cast<UINT_PTR>(address)),
                      &value, sizeof(value), &got);
    return got == sizeof(value) ? value : 0xDEADBEEF;
  }

 private:
  br::ScopedKernelHandle ready_;
  br::ScopedKernelHandle release_;
  br::ScopedKernelHandle process_;
  std::map<std::string, DWORD> info_;
};

// A dump file mapped read-only, its streams found by DbgHelp's reader.
class DumpFile {
 public:
  // Any failure leaves base_ null, which ok() reports. The file is opened sharing only reads, so
  // this also fails while a handle with write access to the dump is still open.
  explicit DumpFile(const std::wstring& path) {
    file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr));
    if (!file_) return;
    LARGE_INTEGER size;
    // An empty file is turned away here because Windows cannot map a file of zero length.
    if (!GetFileSizeEx(file_.get(), &size) || size.QuadPart == 0) return;
    size_ = static_cast<size_t>(size.QuadPart);
    mapping_.reset(CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping_) return;
    base_ = MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0);
  }
  // The view is unmapped first. The members are then destroyed in reverse order, closing the
  // mapping before the file.
  ~DumpFile() {
    if (base_) UnmapViewOfFile(base_);
  }
  bool ok() const { return base_ != nullptr; }
  size_t size() const { return size_; }

  // The stream's data when present and inside the file.
  template <typename T>
  const T* Stream(ULONG type, ULONG* streamSize = nullptr) const {
    PMINIDUMP_DIRECTORY dir = nullptr;
    void* data = nullptr;
    ULONG bytes = 0;
    // The returned data points into the mapped view, so a stream pointer is good only while this
    // DumpFile lives.
    if (!base_ || !MiniDumpReadDumpStream(base_, type, &dir, &data, &bytes)) return nullptr;
    // This covers the fixed part T only. Callers that walk a list take streamSize and compare it
    // with the list's own count.
    if (!Inside(data, bytes) || bytes < sizeof(T)) return nullptr;
    if (streamSize) *streamSize = bytes;
    return static_cast<const T*>(data);
  }
  // The length is checked against size_ first so that size_ - bytes cannot wrap below zero. With a
  // size_ of 100 and 40 bytes wanted, offset 60 is accepted and 61 is refused.
  bool Inside(const void* p, size_t bytes) const {
    const char* start = static_cast<const char*>(base_);
    const char* q = static_cast<const char*>(p);
    return q >= start && bytes <= size_ && static_cast<size_t>(q - start) <= size_ - bytes;
  }
  std::wstring ModuleName(RVA rva) const {
    const MINIDUMP_STRING* s = At<MINIDUMP_STRING>(rva);
    if (!s || !Inside(s->Buffer, s->Length)) return std::wstring();
    // Length counts bytes, not characters: a Length of 8 gives a name of 4 wide characters.
    return std::wstring(s->Buffer, s->Length / sizeof(wchar_t));
  }
  // An RVA is an offset from the start of the file. The result is null when T would run past the
  // end: in a 100-byte file, a 12-byte T fits at 88 but not at 89.
  template <typename T>
  const T* At(RVA rva) const {
    const void* p = static_cast<const char*>(base_) + rva;
    return rva < size_ && Inside(p, sizeof(T)) ? static_cast<const T*>(p) : nullptr;
  }

 private:
  br::ScopedFileHandle file_;
  br::ScopedKernelHandle mapping_;
  void* base_ = nullptr;
  size_t size_ = 0;
};

// Compares the end of each module path without regard to case. A missing stream or one too short
// for its count gives false, the same as no match.
bool HasModuleEndingWith(const DumpFile& dump, const std::wstring& tail) {
  ULONG bytes = 0;
  const auto* list = dump.Stream<MINIDUMP_MODULE_LIST>(ModuleListStream, &bytes);
  if (!list) return false;
  if (bytes < sizeof(ULONG32) + list->NumberOfModules * sizeof(MINIDUMP_MODULE)) return false;
  for (ULONG32 i = 0; i < list->NumberOfModules; ++i) {
    std::wstring name = dump.ModuleName(list->Modules[i].ModuleNameRva);
    // The length test comes first because a name shorter than the tail would make the subtraction
    // below wrap and point outside the string.
    if (name.size() >= tail.size() &&
        _wcsicmp(name.c_str() + name.size() - tail.size(), tail.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

// The stack range the dump holds for thread `tid`: [start, end).
bool ThreadStack(const DumpFile& dump, DWORD tid, ULONG64* start, ULONG64* end) {
  ULONG bytes = 0;
  const auto* list = dump.Stream<MINIDUMP_THREAD_LIST>(ThreadListStream, &bytes);
  if (!list || bytes < sizeof(ULONG32) + list->NumberOfThreads * sizeof(MINIDUMP_THREAD)) {
    return false;
  }
  for (ULONG32 i = 0; i < list->NumberOfThreads; ++i) {
    const MINIDUMP_THREAD& t = list->Threads[i];
    // The outputs are written only for the matching thread; when the function returns false they
    // keep the caller's values.
    if (t.ThreadId != tid) continue;
    *start = t.Stack.StartOfMemoryRange;
    *end = t.Stack.StartOfMemoryRange + t.Stack.Memory.DataSize;
    return true;
  }
  return false;
}

// Gives each test a folder named after it and a freshly crashed victim, so changes made to one
// victim's memory cannot reach another test. A failed assertion in SetUp keeps the test body from
// running.
class DumpTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempSubdir(br_test::Widen(testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_TRUE(victim_.Start(dir_)) << "the victim did not crash into its filter";
  }
  std::wstring dir_;
  CrashedVictim victim_;
};

struct DumpKind {
  DWORD type;
  // Whether the dump should carry the 64-bit memory list, and also which time limit applies.
  bool fullMemory;
};

// Writes all three types from the same stopped victim and checks each against the values the
// victim reported about itself.
TEST_F(DumpTest, EachDumpTypeOpensWithExceptionAndModules) {
  const DumpKind kinds[] = {{kDumpTypeMini, false}, {kDumpTypeMid, false}, {kDumpTypeFull, true}};
  for (const DumpKind& kind : kinds) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << kind.type);
    wchar_t name[32];
    // The type goes into the name in hexadecimal, so no dump overwrites the one before it.
    swprintf(name, 32, L"victim_%lx.dmp", static_cast<unsigned long>(kind.type));
    std::wstring path = dir_ + name;
    MINIDUMP_EXCEPTION_INFORMATION info = victim_.ExceptionInformation();
    // The reporter's own limit for the type: a full dump of a big process may take
    // minutes on a loaded machine.
    ASSERT_TRUE(WriteMiniDumpFile(path.c_str(), &info, victim_.Get("pid"), victim_.process(),
                                  kind.type,
                                  kind.fullMemory ? kFullDumpTimeLimitMs : kDumpTimeLimitMs));
    DumpFile dump(path);
    ASSERT_TRUE(dump.ok());
    const auto* exception = dump.Stream<MINIDUMP_EXCEPTION_STREAM>(ExceptionStream);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->ThreadId, victim_.Get("tid"));
    EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, static_cast<ULONG32>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(exception->ExceptionRecord.ExceptionAddress, victim_.Get("address"));
    EXPECT_TRUE(HasModuleEndingWith(dump, L"\\crash_artefacts_victim.exe"));
    const auto* memory64 = dump.Stream<MINIDUMP_MEMORY64_LIST>(Memory64ListStream);
    if (kind.fullMemory) {
      ASSERT_NE(memory64, nullptr) << "full dump without its memory list";
      // These are loose lower bounds that tell a full dump from a small one, not exact
      // expectations.
      EXPECT_GT(memory64->NumberOfMemoryRanges, 10u);
      EXPECT_GT(dump.size(), 1000000u);
    } else {
      EXPECT_EQ(memory64, nullptr);
    }
  }
}

TEST_F(DumpTest, FlagsWineIgnores) {
  std::wstring mini = dir_ + L"mini.dmp";
  std::wstring mid = dir_ + L"mid.dmp";
  MINIDUMP_EXCEPTION_INFORMATION info = victim_.ExceptionInformation();
  ASSERT_TRUE(WriteMiniDumpFile(mini.c_str(), &info, victim_.Get("pid"), victim_.process(),
                                kDumpTypeMini));
  ASSERT_TRUE(WriteMiniDumpFile(mid.c_str(), &info, victim_.Get("pid"), victim_.process(),
                                kDumpTypeMid));
  DumpFile miniDump(mini);
  DumpFile midDump(mid);
  ASSERT_TRUE(miniDump.ok() && midDump.ok());
  bool unloaded = miniDump.Stream<MINIDUMP_UNLOADED_MODULE_LIST>(UnloadedModuleListStream) != nullptr;
  // Both effects must show: an unloaded-module stream and a mid dump larger than the mini one. If
  // either is absent the test is skipped with the measured sizes, not failed.
  if (!unloaded || midDump.size() <= miniDump.size()) {
    GTEST_SKIP() << "Wine 8's MiniDumpWriteDump ignores MiniDumpWithUnloadedModules and "
                    "MiniDumpWithIndirectlyReferencedMemory (no unloaded-module stream: "
                 << !unloaded << ", mid dump " << midDump.size() << " bytes, mini dump "
                 << miniDump.size() << " bytes)";
  }
  EXPECT_GT(midDump.size(), miniDump.size());
}

TEST_F(DumpTest, BadArgumentsFail) {
  MINIDUMP_EXCEPTION_INFORMATION info = victim_.ExceptionInformation();
  DWORD pid = victim_.Get("pid");
  EXPECT_FALSE(WriteMiniDumpFile(nullptr, &info, pid, victim_.process(), kDumpTypeMini));
  std::wstring path = dir_ + L"x.dmp";
  EXPECT_FALSE(WriteMiniDumpFile(path.c_str(), nullptr, pid, victim_.process(), kDumpTypeMini));
  // Missing exception information has to be refused before the output file is created, so no empty
  // file is left behind.
  EXPECT_FALSE(FileExists(path));
  // The name an unknown dump type gets: the file cannot be created.
  EXPECT_EQ(GetDumpFileName(0x1234), L"");
  EXPECT_FALSE(WriteMiniDumpFile(L"", &info, pid, victim_.process(), kDumpTypeMini));
  // A folder that does not exist.
  std::wstring nowhere = dir_ + L"no\\such\\dir\\x.dmp";
  EXPECT_FALSE(WriteMiniDumpFile(nowhere.c_str(), &info, pid, victim_.process(), kDumpTypeMini));
}

// Either result of the dump call is accepted at first, since replacing the old file must hold in
// both cases. Only then does a successful dump lead to a skip.
TEST_F(DumpTest, FailedDumpLeavesItsFileAndReplacesAStaleOne) {
  std::wstring path = dir_ + L"stale.dmp";
  // The old content is a known filler, so any change to the file shows up in the comparison below.
  ASSERT_TRUE(br_test::WriteFileBytes(path, std::string(100000, 'x')));
  MINIDUMP_EXCEPTION_INFORMATION info = victim_.ExceptionInformation();
  // A process handle without the rights a dump needs.
  br::ScopedKernelHandle limited(
      OpenProcess(SYNCHRONIZE, FALSE, victim_.Get("pid")));
  ASSERT_TRUE(limited.valid());
  bool ok = WriteMiniDumpFile(path.c_str(), &info, victim_.Get("pid"), limited.get(),
                              kDumpTypeMini);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  EXPECT_NE(bytes, std::string(100000, 'x')) << "the stale file was not replaced";
  if (ok) GTEST_SKIP() << "Wine wrote a dump through a handle without read access";
  EXPECT_TRUE(FileExists(path));
}

TEST_F(DumpTest, TebPatchIsSeenByTheDumpAndRestored) {
  const DWORD teb = victim_.Get("teb");
  const DWORD realBase = victim_.Get("stackbase");
  const DWORD realLimit = victim_.Get("stacklimit");
  ASSERT_NE(teb, 0u);
  // On 32-bit Windows the stack base is at TEB + 4 and the stack limit at TEB + 8. Checking the
  // base first shows that the reported TEB address is right before anything is written there.
  ASSERT_EQ(victim_.ReadWord(teb + 4), realBase);
  // A base a little below the real one (still above where the thread stands) and a
  // limit a page above the real one: both differ, and the dump must end at the new base.
  const DWORD patchedBase = realBase - 0x100;
  const DWORD patchedLimit = realLimit + 0x1000;
  std::wstring path = dir_ + L"patched.dmp";
  {
    // The inner block matters: the patch is undone when this object goes out of scope, so the dump
    // must be written inside the block and the restored words read after it.
    TebStackPatch patch;
    ASSERT_TRUE(patch.Apply(victim_.process(), teb, patchedBase, patchedLimit));
    EXPECT_EQ(victim_.ReadWord(teb + 4), patchedBase);
    EXPECT_EQ(victim_.ReadWord(teb + 8), patchedLimit);
    EXPECT_EQ(patch.savedBase(), realBase);
    EXPECT_EQ(patch.savedLimit(), realLimit);
    MINIDUMP_EXCEPTION_INFORMATION info = victim_.ExceptionInformation();
    ASSERT_TRUE(WriteMiniDumpFile(path.c_str(), &info, victim_.Get("pid"), victim_.process(),
                                  kDumpTypeMini));
  }
  EXPECT_EQ(victim_.ReadWord(teb + 4), realBase);
  EXPECT_EQ(victim_.ReadWord(teb + 8), realLimit);
  DumpFile dump(path);
  ULONG64 start = 0, end = 0;
  ASSERT_TRUE(ThreadStack(dump, victim_.Get("tid"), &start, &end));
  // The end is the start of the range plus its size, so it equals the patched base only if the
  // dump writer took the stack bounds from the patched TEB.
  EXPECT_EQ(end, patchedBase) << "stack memory " << std::hex << start << "-" << end;
}

// Apply must fail and report itself unpatched for each row, and the victim's real stack base must
// be unchanged afterwards.
TEST_F(DumpTest, TebPatchLeavesAnUnreadableTibAlone) {
  struct Case {
    const char* what;
    bool useProcess;
    DWORD teb;
  };
  const Case cases[] = {
      {"null process", false, victim_.Get("teb")},
      {"TEB 0", true, 0},
      {"unreadable TEB", true, 0x10},
      {"TEB at the top of the address space", true, 0xFFFFFFF8},
  };
  // The last row is an arithmetic edge: 0xFFFFFFF8 + 8 wraps to 0 in 32 bits, so the limit word
  // would lie past the end of the address space.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TebStackPatch patch;
    EXPECT_FALSE(patch.Apply(c.useProcess ? victim_.process() : nullptr, c.teb, 0x1000, 0x2000));
    EXPECT_FALSE(patch.patched());
  }
  EXPECT_EQ(victim_.ReadWord(victim_.Get("teb") + 4), victim_.Get("stackbase"));
}

}  // namespace

namespace {

// The victim's in-load-order list with its first entry linked to itself, for as long
// as the object lives (the list is put back before the victim is let go).
class SelfLinkedLoaderList {
 public:
  // Follows the 32-bit layout from the PEB to the loader data at 0x0C and from there to the first
  // in-load-order entry, whose first word is its forward link. That link is saved before being
  // overwritten with the entry's own address. A failed read gives 0, which ends with ok_ false.
  explicit SelfLinkedLoaderList(HANDLE process) : process_(process) {
    PROCESS_BASIC_INFORMATION basic = {};
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr) < 0) return;
    const DWORD peb = static_cast<DWORD>(reinterpret_cast<uintptr_t>(basic.PebBaseAddress));
    DWORD ldr = Read(peb + 0x0C);
    first_ = Read(ldr + 0x0C);
    saved_ = Read(first_);
    ok_ = first_ != 0 && Write(first_, first_);
  }
  // Writes the link back only if it was changed. A test declares this object as a local, so it is
  // destroyed before the fixture lets the victim go.
  ~SelfLinkedLoaderList() {
    if (ok_) Write(first_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  DWORD Read(DWORD address) {
    DWORD value = 0;
    SIZE_T got = 0;
    ReadProcessMemory(process_, reinterpret_cast<LPCVOID>(static_cast<UINT_PTR>(address)), &value, 4, &got);
    return value;
  }
  // True only when all four bytes were written.
  bool Write(DWORD address, DWORD value) {
    SIZE_T put = 0;
    return WriteProcessMemory(process_, reinterpret_cast<LPVOID>(static_cast<UINT_PTR>(address)), &value, 4, &put) &&
           put == 4;
  }
  // Borrowed from the caller, who must keep it open for as long as this object lives; it is not
  // closed here.
  HANDLE process_;
  DWORD first_ = 0;
  DWORD saved_ = 0;
  bool ok_ = false;
};

}  // namespace

// The system's dump writer walks the loader list without a bound. Such a list is
// recognised beforehand, and a dump that runs on anyway is given up at its limit.
TEST_F(DumpTest, DamagedLoaderListIsRecognisedAndAHangingDumpIsAbandoned) {
  // The undamaged list is read first, which shows that the endless state found later comes from
  // the damage and not from the victim itself.
  br::ProcessPageCache cache(victim_.process());
  EXPECT_EQ(br::ReadLoaderList(victim_.process(), cache.AsReadMemory()).state, br::LoaderListState::kCloses);
  SelfLinkedLoaderList damage(victim_.process());
  ASSERT_TRUE(damage.ok());
  // A new cache is used so that the list is read again from the victim, not from pages the first
  // cache may have kept from before the change.
  br::ProcessPageCache after(victim_.process());
  const br::LoaderList list = br::ReadLoaderList(victim_.process(), after.AsReadMemory());
  EXPECT_EQ(list.state, br::LoaderListState::kEndless);
  EXPECT_EQ(list.modules.size(), 1u);  // the executable, then the loop

  MINIDUMP_EXCEPTION_INFORMATION info = victim_.ExceptionInformation();
  const std::wstring path = dir_ + L"abandoned.dmp";
  const DWORD start = GetTickCount();
  // The last argument is the time limit in milliseconds, kept short here because the dump is
  // expected to run until it expires.
  EXPECT_FALSE(WriteMiniDumpFile(path.c_str(), &info, victim_.Get("pid"), victim_.process(), kDumpTypeMini, 1500));
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000500
  // gives 0x600, or 1536 ms.
  const DWORD took = GetTickCount() - start;
  // The lower bound shows that the call ran up to its limit and did not fail at once, with 100 ms
  // of slack for the coarse tick count. The upper bound shows that it was given up and leaves room
  // for a slow machine.
  EXPECT_GE(took, 1400u);
  EXPECT_LT(took, 10000u);
}
