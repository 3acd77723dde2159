// The detail package over a crash record laid out in this process: record selection
// from crafted log files, the filter tests, the host log's working copy, the host's
// own package routine (the sample DLL's, steered through the environment) and the
// archive's entries.
#include <gtest/gtest.h>
#include <zlib.h>

#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bug_report_info.h"
#include "core/persistent_state.h"
#include "core/report_files.h"
#include "encoding/text_convert.h"
#include "host/record_layout.h"
#include "logging/log_file_path.h"
#include "logging/log_record.h"
#include "packaging/detail_package.h"
#include "packaging/file_manifest.h"
#include "packaging/host_routine.h"
#include "support/own_log.h"
#include "support/test_util.h"

namespace {

using br_test::ReadFileBytes;
using br_test::WriteFileBytes;

// Load puts this id into the crash record as dwLogRunId, so records made with it belong to the
// crashed run. Records made with kOtherRun stand for an earlier run in the same log file, which
// selection has to skip.
constexpr uint32_t kRunId = 0x5EED0001;
constexpr uint32_t kOtherRun = 0x5EED0002;

// Module and run id are what selection looks at, and the message is what the tests recognise a
// record by. Level and function are fixed because no test here depends on them.
std::string Record(const std::wstring& module, const std::wstring& message, uint32_t runId) {
  br::LogEntry entry;
  entry.level = 2;
  entry.runId = runId;
  entry.function = L"f";
  entry.module = module;
  entry.message = message;
  return br::EncodeLogRecord(entry);
}

// Each record's decoded size gives the start of the next one, so the walk cannot go on past a
// record that fails to decode. It marks the test failed and returns the messages read up to there.
std::vector<std::wstring> Messages(const std::string& log) {
  std::vector<std::wstring> out;
  size_t at = 0;
  while (at < log.size()) {
    br::LogEntry entry;
    size_t size = 0;
    if (!br::DecodeLogRecord(log.data() + at, log.size() - at, &entry, &size)) {
      ADD_FAILURE() << "undecodable record at " << at;
      break;
    }
    out.push_back(entry.message);
    at += size;
  }
  return out;
}

struct ZipEntry {
  std::string name;
  uint16_t flags;
  std::string data;
};

// Reads a little-endian number by starting at its highest byte: the bytes 50 4B 05 06 give
// 0x06054B50. There is no range check, so `at + bytes` must lie within `s`, and `bytes` must be at
// most 4 for the result to fit.
uint32_t Get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Entries through the central directory, data inflated.
std::vector<ZipEntry> ReadZip(const std::string& zip) {
  std::vector<ZipEntry> entries;
  // The end record is 22 bytes long when the archive carries no comment, so it is looked for only
  // at that distance from the end. An archive with a trailing comment would be reported as having
  // no end record.
  if (zip.size() < 22 || Get(zip, zip.size() - 22, 4) != 0x06054B50) {
    ADD_FAILURE() << "no end record";
    return entries;
  }
  size_t end = zip.size() - 22;
  // Offset 16 of the end record holds the start of the central directory, and offset 10 the number
  // of entries.
  size_t c = Get(zip, end + 16, 4);
  for (uint32_t i = 0, n = Get(zip, end + 10, 2); i < n; ++i) {
    ZipEntry e;
    e.flags = static_cast<uint16_t>(Get(zip, c + 8, 2));
    // Sizes come from the central directory rather than the local header, where a writer that
    // streams its data may leave them zero.
    uint32_t method = Get(zip, c + 10, 2), packed = Get(zip, c + 20, 4), size = Get(zip, c + 24, 4);
    uint32_t nameLength = Get(zip, c + 28, 2), local = Get(zip, c + 42, 4);
    e.name = zip.substr(c + 46, nameLength);
    // The fixed part of a central entry is 46 bytes. Stepping over the name alone reaches the next
    // entry only while entries have no extra field and no comment, so an archive writer that adds
    // either needs a change here.
    c += 46 + nameLength;
    // The data follows the 30-byte local header and its name. The name length is taken from the
    // local header itself, and a local extra field is not skipped, so this too counts on there
    // being none.
    std::string stored = zip.substr(local + 30 + Get(zip, local + 26, 2), packed);
    // Method 8 is deflate. The data of an entry with another method is taken as it stands, which
    // is right for method 0, stored.
    if (method == 8) {
      e.data.resize(size);
      z_stream z = {};
      // Negative window bits select raw deflate. Zip data has no zlib header, and inflate would
      // reject it with the usual positive value.
      inflateInit2(&z, -15);
      z.next_in = reinterpret_cast<Bytef*>(&stored[0]);
      z.avail_in = packed;
      z.next_out = reinterpret_cast<Bytef*>(&e.data[0]);
      z.avail_out = size;
      // The output buffer has exactly the size the directory states, so Z_STREAM_END also shows
      // that the data is not longer than that. The checksum is not compared.
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << e.name;
      inflateEnd(&z);
    } else {
      e.data = stored;
    }
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  return names;
}

// The ASSERT leaves only this helper: if the key cannot be made, the test is marked failed but the
// caller goes on. The byte count passed for the value includes the terminating null, as REG_SZ
// data requires.
void SetRegistryText(const std::wstring& appName, const wchar_t* value, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// Removes the key together with the values the test set, such as ExtRptFile and InstallDir, so
// that they do not reach the next test. RegDeleteKeyW does not delete a key that has subkeys.
void DeleteAppKey(const std::wstring& appName) {
  RegDeleteKeyW(HKEY_CURRENT_USER, GetAppRegistryKeyPath(appName).c_str());
}

std::wstring AppData() {
  wchar_t path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

// A crash record of this process loaded into the crash context, every cache cleared.
class DetailPackageTest : public testing::Test {
 protected:
  // The host's log lies in the user's real application-data folder, not in a temporary one, so its
  // name carries the process id to keep parallel runs apart. The routine variable is cleared
  // because the environment outlives a single test.
  void SetUp() override {
    wchar_t name[32];
    swprintf(name, 32, L"pkghost%lu", GetCurrentProcessId());
    title_ = name;
    dir_ = br_test::MakeTempSubdir(L"detail_" + std::to_wstring(counter_++));
    SetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", nullptr);
  }
  // The crash context, the report names, the manifest state and the log copy are process-wide, so
  // what one test leaves there would be seen by the next.
  void TearDown() override {
    DeleteAppKey(app_);
    CBugReportInfo::Instance().Reset();
    ResetReportFileNames();
    ResetManifestState();
    ResetHostLogCopy();
  }

  // Lays out a crash record as a host would, fills in the run-time fields, and passes its address
  // through the command-line parser, whose result it returns. Tests call it again to switch to
  // another host or library. The exe path is only text in the record, so no such program needs to
  // exist.
  bool Load(const std::wstring& exePath, const std::wstring& logDll = std::wstring(),
            uint32_t logOffset = 0, uintptr_t exceptionAddress = 0x0040A1B2) {
    br_host::RecordSettings s;
    s.appName = app_;
    s.appCallName = L"Package Host";
    s.exePath = exePath;
    s.logDllPath = logDll;
    s.getLogInfoOff = logOffset;
    s.flags = 4;  // plain file names
    image_ = br_host::LayoutBugInfo(s);
    // `r` points into image_, so the fields set below change the laid-out record itself.
    br::BugInfoBlock* r = br_host::AsBugInfo(image_);
    r->dwProcessId = GetCurrentProcessId();
    r->dwCrashThreadId = GetCurrentThreadId();
    r->dwLogRunId = kRunId;
    r->ExceptionRecord.ExceptionAddress = reinterpret_cast<void*>(exceptionAddress);
    HANDLE process = nullptr;
    // GetCurrentProcess returns a pseudo handle, a constant that means "the calling process".
    // Duplicating it gives a real handle whose value can be written into the command line.
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    wchar_t arg[128];
    swprintf(arg, 128, L"/buginfo:%p:%p:%p:%lu", nullptr, process, image_.data(), GetCurrentProcessId());
    wchar_t program[] = L"BugReport.exe";
    wchar_t* argv[] = {program, arg};
    // Everything is reset before the new record is parsed, so a second Load in one test does not
    // see names or caches of the first. Plain file names are switched on after the name reset, so
    // that the reset cannot undo them.
    CBugReportInfo::Instance().Reset();
    ResetReportFileNames();
    ResetManifestState();
    ResetHostLogCopy();
    SetPlainReportFileNames(true);
    // The record names this very process as the crashed one, hence allowOwnProcess.
    return CBugReportInfo::Instance().PaseCmdLine(2, argv, /*allowOwnProcess=*/true);
  }

  std::wstring app_ = L"pkgtest" + std::to_wstring(GetCurrentProcessId());
  std::wstring title_;
  std::wstring dir_;
  // The command line carries this buffer's address, so the buffer is a member and lives as long as
  // the test, not just as long as Load.
  std::vector<uint8_t> image_;
  // Static because gtest makes a new fixture object for each test; a plain member would start at 0
  // each time and give every test the same directory name.
  static int counter_;
};
int DetailPackageTest::counter_ = 0;

TEST_F(DetailPackageTest, SelectsTheLastMatchingRecordsOfTheRun) {
  std::string log;
  // Each round adds one record of the other run and three of kRunId. "netlog" matches the modules
  // netlog and ui.netlog.x but not NETLOG, since the match is a case-sensitive substring. That
  // makes ten matches, net 0, inner 0 up to net 4, inner 4, of which the last three are inner 3,
  // net 4 and inner 4.
  for (int i = 0; i < 5; ++i) {
    log += Record(L"netlog", L"old " + std::to_wstring(i), kOtherRun);
    log += Record(L"netlog", L"net " + std::to_wstring(i), kRunId);
    log += Record(L"NETLOG", L"caps " + std::to_wstring(i), kRunId);
    log += Record(L"ui.netlog.x", L"inner " + std::to_wstring(i), kRunId);
  }
  const std::wstring path = dir_ + L"host.zlg";
  ASSERT_TRUE(WriteFileBytes(path, log));
  // No record has run id 0, so the empty result for it shows that 0 is not taken as "any run". A
  // maxCount of 0 likewise means no records, not an unlimited number.
  struct Case {
    const wchar_t* pattern;
    uint32_t runId, maxCount;
    std::vector<std::wstring> messages;
  } cases[] = {
      {L"netlog", kRunId, 3, {L"inner 3", L"net 4", L"inner 4"}},  // last three, file order
      {L"NETLOG", kRunId, 100, {L"caps 0", L"caps 1", L"caps 2", L"caps 3", L"caps 4"}},
      {L"netlog", kOtherRun, 2, {L"old 3", L"old 4"}},
      {L"", kRunId, 1, {L"inner 4"}},  // empty pattern takes every record of the run
      {L"nomatch", kRunId, 5, {}},
      {L"netlog", kRunId, 0, {}},
      {L"netlog", 0, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.pattern) + " " + std::to_string(c.maxCount));
    std::string selected = SelectLogRecords(path, c.runId, c.pattern, c.maxCount);
    EXPECT_EQ(Messages(selected), c.messages);
  }
  // A missing file looks the same to the caller as a file without matches: an empty string.
  EXPECT_EQ(SelectLogRecords(dir_ + L"missing.zlg", kRunId, L"", 5), "");
}

TEST_F(DetailPackageTest, SelectionEndsAtTheFirstRecordThatMakesNoSense) {
  const std::string good = Record(L"mod", L"one", kRunId) + Record(L"mod", L"two", kRunId);
  std::string third = Record(L"mod", L"three", kRunId);
  // The first four bytes of a record hold its total size; only they change, the body stays. For
  // 65536 the case adds 70000 zero bytes, so the record is refused for its size and not because
  // the file ends too early.
  auto withSize = [&](uint32_t size) {
    std::string r = third;
    std::memcpy(&r[0], &size, 4);
    return r;
  };
  // The 16-bit values at 56, 58, 60 and 62 are the offsets of function, module, message and extra
  // data, counted from the record's start.
  auto withOffset = [&](size_t field, uint16_t value) {
    std::string r = third;
    std::memcpy(&r[field], &value, 2);
    return r;
  };
  // Used as an offset, the size points just behind the record. That is an error for function,
  // module and message, which need at least a terminator inside the record, but it is valid for
  // extra data, which is then empty. Hence the extra case goes one further, to size + 1.
  const uint16_t size = static_cast<uint16_t>(third.size());
  // A torn record can only be told at the file's end; the others stop the selection
  // even with good records behind them.
  struct Case {
    const char* name;
    std::string tail;
    bool last = false;
  } cases[] = {
      {"torn size", third.substr(0, 3), true},
      {"torn record", third.substr(0, third.size() - 2), true},
      {"size 4", withSize(4)},
      {"size 65536", withSize(65536) + std::string(70000, '\0')},
      {"size too small for its fields", withSize(20)},
      {"function offset at the end", withOffset(56, size)},
      {"module offset past the end", withOffset(58, 0xFFFF)},
      {"message offset at the end", withOffset(60, size)},
      {"extra offset past the end", withOffset(62, static_cast<uint16_t>(size + 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring path = dir_ + L"broken.zlg";
    ASSERT_TRUE(WriteFileBytes(path, good + c.tail + (c.last ? "" : Record(L"mod", L"after", kRunId))));
    EXPECT_EQ(Messages(SelectLogRecords(path, kRunId, L"mod", 10)),
              (std::vector<std::wstring>{L"one", L"two"}));
  }
  // Extra data that ends exactly at the record's end is fine.
  const std::wstring path = dir_ + L"edge.zlg";
  ASSERT_TRUE(WriteFileBytes(path, good + withOffset(62, size)));
  EXPECT_EQ(Messages(SelectLogRecords(path, kRunId, L"mod", 10)).size(), 3u);
}

TEST_F(DetailPackageTest, FilterMatchesModuleHashOrAddress) {
  ASSERT_TRUE(Load(L"C:\\Nuvo\\Nuvo.exe"));
  CBugReportInfo& info = CBugReportInfo::Instance();
  // The module lists are tested against this text, the hash lists against the crash hash, and the
  // address lists against Load's default exception address, 0x0040A1B2.
  info.SetCallStackText("0x10000000[1234] testhost_crash.dll: (00000001,...)\r\n"
                        "0x00400000[99] nuvo.exe: (0,0,0,0)\r\n");
  info.SetCrashHash(L"0123456789ABCDEF0123456789ABCDEF");
  // After its name and count, a filter lists modules, hashes and addresses, and one hit in one
  // list is enough. A module may be a part of the stack text, while a hash or address must match
  // whole; letter case does not count in any of them. The address is written as eight hex digits
  // without prefix, so 0040A1B2 matches but 40A1B2 does not.
  struct Case {
    const char* name;
    LogFilter filter;
    bool valid;
  } cases[] = {
      {"module in capitals", {"a", 1, {"TESTHOST_CRASH.DLL"}, {}, {}}, true},
      {"module substring", {"a", 1, {"x.dll", "crash.d"}, {}, {}}, true},
      {"module absent", {"a", 1, {"other.dll"}, {}, {}}, false},
      {"hash in small letters", {"a", 1, {}, {"0123456789abcdef0123456789abcdef"}, {}}, true},
      {"hash prefix only", {"a", 1, {}, {"0123456789ABCDEF"}, {}}, false},
      {"address", {"a", 1, {}, {}, {"0040A1B2"}}, true},
      {"address in small letters", {"a", 1, {}, {}, {"0040a1b2"}}, true},
      {"address without zeros", {"a", 1, {}, {}, {"40A1B2"}}, false},
      {"address with prefix", {"a", 1, {}, {}, {"0x0040A1B2"}}, false},
      {"three empty lists", {"a", 1, {}, {}, {}}, false},
      {"late hit after misses", {"a", 1, {"no.dll"}, {"00"}, {"FFFFFFFF", "0040A1B2"}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidLogFilter(&c.filter), c.valid) << c.name;
  }
  EXPECT_FALSE(IsValidLogFilter(nullptr));
}

TEST_F(DetailPackageTest, HostLogIsCopiedOnceIntoTheReportDirectory) {
  // The log's name follows from the host's exe: for pkghost12.exe it is pkghost12.zlg in the log
  // folder. A leftover file is deleted first, because the first call below must find none.
  const std::wstring hostLog = br::BuildLogFilePath(AppData(), title_ + L".zlg");
  DeleteFileW(hostLog.c_str());
  ASSERT_TRUE(Load(L"C:\\Program Files\\Pkg\\" + title_ + L".exe"));
  EXPECT_EQ(GetHostLogCopy(), L"");  // no log yet: nothing kept, the next call tries again
  const std::string first = Record(L"m", L"first", kRunId);
  ASSERT_TRUE(WriteFileBytes(hostLog, first));
  const std::wstring copy = GetHostLogCopy();
  EXPECT_EQ(copy, GetReportDir() + title_ + L".zlg");
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(copy, &bytes));
  EXPECT_EQ(bytes, first);
  // Never refreshed once made.
  ASSERT_TRUE(WriteFileBytes(hostLog, first + Record(L"m", L"second", kRunId)));
  EXPECT_EQ(GetHostLogCopy(), copy);
  ASSERT_TRUE(ReadFileBytes(copy, &bytes));
  EXPECT_EQ(bytes, first);
  DeleteFileW(hostLog.c_str());
}

TEST_F(DetailPackageTest, ArchiveHoldsTheFilesInOrder) {
  ASSERT_TRUE(Load(L"C:\\Program Files\\Pkg\\" + title_ + L".exe"));
  // The two dumps differ in letter and length, so the entry's data shows which of them was packed.
  ASSERT_TRUE(WriteFileBytes(GetDumpFileName(kDumpTypeMid), std::string(5000, 'M')));
  ASSERT_TRUE(WriteFileBytes(GetDumpFileName(kDumpTypeMini), std::string(3000, 'm')));
  ASSERT_TRUE(WriteFileBytes(GetTxtFileName(), "\xEF\xBB\xBFreport"));
  // Extra files: one with a Chinese name, one that does not exist, one without folder.
  const std::wstring chinese = dir_ + L"\x65E5\x5FD7.txt";
  ASSERT_TRUE(WriteFileBytes(chinese, "extra"));
  // The list is separated by semicolons. Neither the missing file nor the name without a folder
  // appears among the expected entries, and neither keeps the other files out.
  SetRegistryText(app_, L"ExtRptFile", chinese + L";" + dir_ + L"missing.txt;nofolder.txt");
  // A host log of a non-main host, with a matching filter: no log entries.
  const std::wstring hostLog = br::BuildLogFilePath(AppData(), title_ + L".zlg");
  ASSERT_TRUE(WriteFileBytes(hostLog, Record(L"net", L"x", kRunId)));
  CBugReportInfo::Instance().SetCallStackText("net.dll");
  const std::vector<LogFilter> filters = {{"net", 5, {"net"}, {}, {}}};

  // The manifest is still being written when the package is built: it is waited for.
  const std::wstring tree = br_test::MakeTempSubdir(L"tree");
  ASSERT_TRUE(WriteFileBytes(tree + L"a.bin", "abc"));
  SetRegistryText(app_, L"InstallDir", tree);
  // The hook delays the manifest, so the thread is still at work when the package is asked for.
  // Install folder and hook are both set before the thread starts, since it may read them at once.
  SetManifestFileHook([](int) { Sleep(500); });
  CBugReportInfo::Instance().SetMd5Thread(StartManifestThread(app_));

  std::string package = GetDetail2(kDumpTypeMid, true, filters);
  // A null handle shows that the package routine has waited for the thread and taken it out of the
  // crash context.
  EXPECT_EQ(CBugReportInfo::Instance().Md5Thread(), nullptr);
  const std::string app = br_test::Narrow(app_);
  std::vector<ZipEntry> entries = ReadZip(package);
  EXPECT_EQ(Names(entries), (std::vector<std::string>{app + "MidDump.dmp", app + ".txt", app + "FMD5.txt",
                                                      "\xE6\x97\xA5\xE5\xBF\x97.txt"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].data, std::string(5000, 'M'));
  // The install folder holds only a.bin, so a total of 1 shows that the packed manifest was
  // finished and not cut off midway.
  EXPECT_NE(entries[2].data.find("Total Files: 1"), std::string::npos) << entries[2].data;
  EXPECT_EQ(entries[3].data, "extra");
  // Bit 11 of the flags, 0x800, says that the name is UTF-8. It is expected for the Chinese name
  // and must be clear for the plain ASCII one.
  EXPECT_EQ(entries[3].flags & 0x800, 0x800);
  EXPECT_EQ(entries[0].flags & 0x800, 0);

  // The small dump under its own name; the manifest is simply there now.
  entries = ReadZip(GetDetail2(kDumpTypeMini, true, filters));
  ASSERT_GE(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, app + ".dmp");
  EXPECT_EQ(entries[0].data, std::string(3000, 'm'));
  DeleteFileW(hostLog.c_str());
}

TEST_F(DetailPackageTest, NoReadableFileGivesNoPackage) {
  ASSERT_TRUE(Load(L"C:\\Program Files\\Pkg\\" + title_ + L"none.exe"));
  // With nothing to pack the result is an empty string, not an archive without entries, which
  // would still have its 22-byte end record.
  EXPECT_EQ(GetDetail2(kDumpTypeMid, true, {}), "");
  // Named library path empty: the offset alone does not make a routine.
  ASSERT_TRUE(Load(L"C:\\Program Files\\Pkg\\" + title_ + L"none.exe", L"", 0x1000));
  EXPECT_EQ(GetDetail2(kDumpTypeMid, true, {}), "");
}

// The routine runs in a child process; it counts its calls into a file of ours.
class CallCount {
 public:
  // The child inherits the environment, so the variable has to be set before the routine is
  // started; that is how the path gets there.
  explicit CallCount(const std::wstring& dir) : path_(dir + L"calls.txt") {
    SetEnvironmentVariableW(L"BR_TEST_LOG_CALLS", path_.c_str());
  }
  ~CallCount() { SetEnvironmentVariableW(L"BR_TEST_LOG_CALLS", nullptr); }
  // The count is the file's length, one byte for each call. No file means that the routine has not
  // been called yet.
  long operator()() const {
    std::string bytes;
    return ReadFileBytes(path_, &bytes) ? static_cast<long>(bytes.size()) : 0;
  }

 private:
  std::wstring path_;
};

TEST_F(DetailPackageTest, HostRoutineGivesThePackage) {
  const std::wstring dllPath = br_test::BinDir() + L"testhost_crash.dll";
  HMODULE dll = LoadLibraryW(dllPath.c_str());
  ASSERT_NE(dll, nullptr);
  CallCount calls(dir_);
  auto routine = reinterpret_cast<uintptr_t>(GetProcAddress(dll, "DllCollectLogs"));
  ASSERT_TRUE(routine);
  // The record holds the routine as an offset from the library's base, which stays the same
  // wherever the library is loaded. With the base at 0x10000000 and the routine at 0x10001230 it
  // is 0x1230.
  const uint32_t offset = static_cast<uint32_t>(routine - reinterpret_cast<uintptr_t>(dll));
  const std::wstring exe = L"C:\\Program Files\\Pkg\\" + title_ + L".exe";

  ASSERT_TRUE(Load(exe, dllPath, offset));
  const std::string stack = "0x10000000[10] a.dll: (0,0,0,0)\r\n";
  CBugReportInfo::Instance().SetCallStackText(stack);
  ASSERT_TRUE(WriteFileBytes(GetTxtFileName(), "report"));  // would make an own archive
  long before = calls();
  std::string package = GetDetail2(kDumpTypeMid, true, {});
  EXPECT_EQ(calls(), before + 1);
  // The sample routine echoes what it was given. The dump path it gets is the small dump's,
  // although the package was asked for with kDumpTypeMid.
  std::string expected = "HOSTPKG\npid=" + std::to_string(GetCurrentProcessId()) + "\nstack=" +
                         std::to_string(stack.size()) + "\nempty=1\n" +
                         "reserved=0\ndump=" + WideToUtf8(GetDumpFileName(kDumpTypeMini)) +
                         "\ntxt=" + WideToUtf8(GetTxtFileName()) + "\n";
  // All 256 byte values, zero included, show that the package comes back as raw bytes and is not
  // cut at a null or changed as text.
  for (int i = 0; i < 256; ++i) expected.push_back(static_cast<char>(i));
  EXPECT_EQ(package, expected);

  // The package is empty in all four cases, so the call count is what tells a routine that ran and
  // gave nothing from one that was never entered.
  struct Case {
    const char* mode;
    uint32_t offset;
    long calls;
  } failing[] = {
      {"zero", offset, 1}, {"null", offset, 1}, {"fault", offset, 1},
      {"bytes", 0x7FFFFF00u, 0},  // outside the image: never called
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.mode);
    SetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", c.mode);
    ASSERT_TRUE(Load(exe, dllPath, c.offset));
    before = calls();
    EXPECT_EQ(GetDetail2(kDumpTypeMid, true, {}), "");
    EXPECT_EQ(calls(), before + c.calls);
  }
  SetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", nullptr);

  // A library that does not load: the own archive instead.
  ASSERT_TRUE(Load(L"C:\\Program Files\\Pkg\\" + title_ + L"own.exe", dir_ + L"no_such.dll", offset));
  ASSERT_TRUE(WriteFileBytes(GetTxtFileName(), "report"));
  EXPECT_EQ(Names(ReadZip(GetDetail2(kDumpTypeMid, true, {}))),
            (std::vector<std::string>{br_test::Narrow(app_) + ".txt"}));
  // A name that is no local disk file (a device, a pipe, a share) is never handed to
  // the loader.
  for (const wchar_t* notAFile : {L"\\\\.\\NUL", L"\\\\.\\pipe\\br_detail_test",
                                  L"\\\\127.0.0.1\\share\\log.dll", L"//127.0.0.1/share/log.dll"}) {
    // The report text is not written again in this loop: the file made above is still found after
    // each Load and is the one entry expected.
    ASSERT_TRUE(Load(L"C:\\Program Files\\Pkg\\" + title_ + L"own.exe", notAFile, offset));
    EXPECT_EQ(Names(ReadZip(GetDetail2(kDumpTypeMid, true, {}))),
              (std::vector<std::string>{br_test::Narrow(app_) + ".txt"}));
  }
  FreeLibrary(dll);
}

// Whatever the host's code does, the reporter goes on: a routine that ends its process,
// smashes its stack or whose library's start-up faults gives the own archive; one that
// hangs is ended at the limit.
TEST_F(DetailPackageTest, HostRoutineThatMisbehavesCannotTakeTheReporterDown) {
  const std::wstring dllPath = br_test::BinDir() + L"testhost_crash.dll";
  HMODULE dll = LoadLibraryW(dllPath.c_str());
  ASSERT_NE(dll, nullptr);
  CallCount calls(dir_);
  const uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetProcAddress(dll, "DllCollectLogs")) -
                                                reinterpret_cast<uintptr_t>(dll));
  // Only the offset is needed here. The library is loaded and freed before BR_TEST_LOG_DLLMAIN is
  // set, so the faulting start-up happens in the child and not in this process.
  FreeLibrary(dll);
  const std::wstring exe = L"C:\\Program Files\\Pkg\\" + title_ + L"own.exe";
  // A count of 1 shows that the routine was entered before its process ended; 0 shows that the
  // faulting start-up kept it from being reached.
  const struct {
    const char* routine;
    const char* dllMain;
    long calls;
    const wchar_t* line;
  } cases[] = {
      {"exit", "", 1, L"ended its process without an answer"},
      {"smash", "", 1, L"ended its process without an answer"},
      // A faulting start-up: a failed load or a child that ended, either way the files.
      {"bytes", "fault", 0, L"packing the files instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine + std::string("/") + c.dllMain);
    SetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", c.routine);
    SetEnvironmentVariableA("BR_TEST_LOG_DLLMAIN", c.dllMain);
    ASSERT_TRUE(Load(exe, dllPath, offset));
    ASSERT_TRUE(WriteFileBytes(GetTxtFileName(), "report"));
    const long before = calls();
    // Only log lines added after this point count. The exit and smash cases expect the same text,
    // so without the mark the second could pass on the first one's line.
    const size_t lines = br_test::OwnLogMessages().size();
    EXPECT_EQ(Names(ReadZip(GetDetail2(kDumpTypeMid, true, {}))),
              (std::vector<std::string>{br_test::Narrow(app_) + ".txt"}));
    EXPECT_EQ(calls(), before + c.calls);
    bool logged = false;
    for (const std::wstring& line : br_test::LogMessagesSince(lines)) {
      logged = logged || (line.find(L"GetLogInfo: ") == 0 && line.find(c.line) != std::wstring::npos);
    }
    EXPECT_TRUE(logged) << br_test::Narrow(c.line);
  }
  // Cleared before the hanging case, which needs the library to start normally and reach the
  // routine.
  SetEnvironmentVariableA("BR_TEST_LOG_DLLMAIN", nullptr);

  // A routine that never returns: ended at the limit (short here), nothing of it kept.
  SetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", "hang");
  HostRoutineRequest request;
  request.dllPath = dllPath;
  request.offset = offset;
  // Starts out filled so that the check below can tell a cleared result from one that was merely
  // left alone.
  std::string package = "stale";
  const DWORD start = GetTickCount();
  // Called directly, not through GetDetail2, to pass a limit of 2000 ms. The lower bound of 1900
  // leaves room for the coarse steps of GetTickCount.
  EXPECT_EQ(RunHostRoutineInChild(request, &package, 2000), HostRoutineResult::kFailed);
  EXPECT_GE(GetTickCount() - start, 1900u);
  EXPECT_EQ(package, "");
  SetEnvironmentVariableA("BR_TEST_LOG_ROUTINE", nullptr);
}

// The request crosses into the child as bytes: it comes back whole, and a cut or
// lengthened one is refused.
TEST(HostRoutineRequest, RoundTripAndDamagedRequests) {
  HostRoutineRequest request;
  request.dllPath = L"C:\\Pkg\\log \x65E5\x5FD7.dll";
  request.offset = 0x1234;
  request.record.dwProcessId = 77;
  request.record.dwFlags = 5;
  // The length is given because the text contains a null: 33 characters before it, the null itself
  // and "tail" make 38. Without the length the string would end at the null, and the test would
  // not show that the stack is carried by length.
  request.callStack = std::string("0x10000000[10] a.dll: (0,0,0,0)\r\n\0tail", 38);
  request.dumpPath = L"C:\\Temp\\x.dmp";
  request.txtPath = L"";
  const std::string bytes = EncodeHostRoutineRequest(request);
  HostRoutineRequest back;
  ASSERT_TRUE(DecodeHostRoutineRequest(bytes, &back));
  EXPECT_EQ(back.dllPath, request.dllPath);
  EXPECT_EQ(back.offset, request.offset);
  // Compares the whole record byte by byte, so the fields not set here must come through unchanged
  // as well.
  EXPECT_EQ(std::memcmp(&back.record, &request.record, sizeof(back.record)), 0);
  EXPECT_EQ(back.callStack, request.callStack);
  EXPECT_EQ(back.dumpPath, request.dumpPath);
  EXPECT_EQ(back.txtPath, request.txtPath);
  // Tries every seventh length, beginning with an empty request. `back` still holds the good
  // request, so only the return value is checked.
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    EXPECT_FALSE(DecodeHostRoutineRequest(bytes.substr(0, cut), &back)) << cut;
  }
  EXPECT_FALSE(DecodeHostRoutineRequest(bytes + "x", &back));
  std::string huge = bytes;
  // The length is little-endian and small (the name has 17 characters), so its two middle bytes
  // are zero and it now reads 0x7F0000FF. The decoder must compare it with the bytes that are
  // there before using it.
  huge[4] = '\xFF';  // the library name's length
  huge[7] = '\x7F';
  EXPECT_FALSE(DecodeHostRoutineRequest(huge, &back));
}

}  // namespace
