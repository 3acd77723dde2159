#include "logging/log_writer.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "logging/log_record.h"
#include "logging/log_writer_viewer.h"
#include "support/test_util.h"

namespace {

using br_test::FileExists;
using br_test::ReadFileBytes;
using br_test::WriteFileBytes;

// Works out the folder without creating it. An empty result means the system gave no
// application-data path, and the fixture then fails the test before its body runs.
std::wstring AppDataLogDir() {
  wchar_t appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData)))
    return std::wstring();
  std::wstring dir = appData;
  if (dir.back() != L'\\') dir += L'\\';
  return dir + L"Velmora\\Logs\\";
}

// Clears the attributes first, because Windows refuses to delete a read-only file. Files that do
// not exist are passed over silently.
void RemoveLogFiles(const std::wstring& path) {
  for (const wchar_t* suffix : {L"", L".1", L".2"}) {
    std::wstring p = path + suffix;
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(p.c_str());
  }
}

// A copy of a helper under a name of its own, so its log file is its own too.
struct Helper {
  std::wstring exe;
  std::wstring logPath;
  std::wstring infoPath;

  // The executable must be copied before anything is run, since the log name follows from its
  // name. With process id 1234 and case "rot" the log is lg1234_rot.zlg, so test processes running
  // side by side do not share files. Logs left by an earlier run with the same id are removed
  // here.
  Helper(const std::wstring& caseName, const wchar_t* program = L"log_helper.exe") {
    wchar_t prefix[32];
    swprintf(prefix, 32, L"lg%lu_", GetCurrentProcessId());
    std::wstring name = prefix + caseName;
    exe = br_test::ProcessTempDir() + name + L".exe";
    infoPath = br_test::ProcessTempDir() + name + L".info";
    logPath = AppDataLogDir() + name + L".zlg";
    CopyFileW((br_test::BinDir() + program).c_str(), exe.c_str(), FALSE);
    RemoveLogFiles(logPath);
  }
  ~Helper() { RemoveLogFiles(logPath); }

  br_test::ProcessResult Run(const std::wstring& args) {
    return br_test::RunProcess(L"\"" + exe + L"\" " + args, 120000);
  }
  br_test::ProcessResult Lines(int count, const std::wstring& options = L"") {
    return Run(L"lines " + std::to_wstring(count) + L" \"" + infoPath + L"\" " + options);
  }

  // "key=value" lines the helper wrote.
  std::map<std::string, std::string> Info() const { return br_test::ReadKeyValueFile(infoPath); }
};

// Decodes every record of `bytes` from `offset`; false when the data does not end on
// a record boundary.
bool DecodeAll(const std::string& bytes, size_t offset, std::vector<br::LogEntry>* entries,
               std::vector<size_t>* sizes = nullptr) {
  // Earlier entries are dropped, but sizes are appended to, so pass an empty vector there.
  entries->clear();
  while (offset < bytes.size()) {
    br::LogEntry e;
    size_t used = 0;
    // Empty input never gets here and counts as success with no entries, which the level test
    // relies on. On failure the records decoded so far stay in the vector.
    if (!br::DecodeLogRecord(bytes.data() + offset, bytes.size() - offset, &e, &used))
      return false;
    entries->push_back(e);
    if (sizes) sizes->push_back(used);
    offset += used;
  }
  return true;
}

std::vector<std::wstring> Messages(const std::vector<br::LogEntry>& entries) {
  std::vector<std::wstring> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

std::vector<std::wstring> LineMessages(int count) {
  std::vector<std::wstring> out;
  for (int i = 1; i <= count; ++i) out.push_back(L"line " + std::to_wstring(i));
  return out;
}

// "0,0,0" gives three zeros and an empty string gives an empty list. A final comma adds nothing,
// but an empty piece between two commas makes std::stoll throw.
std::vector<long long> SplitSizes(const std::string& text) {
  std::vector<long long> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::stoll(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

class LogWriterTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no helper is started with a log path
  // that lacks its folder.
  void SetUp() override { ASSERT_FALSE(AppDataLogDir().empty()); }
};

// The file sits under the application-data folder, is named after the executable, and
// every record carries the writing process's identity. With the default flush count
// nothing reaches the file before the exit flush.
TEST_F(LogWriterTest, FileLocationFieldsAndExitFlush) {
  Helper helper(L"where");
  // Taken before the helper starts, so each record's time can be held between this moment and the
  // check.
  __time64_t before = _time64(nullptr);
  auto result = helper.Lines(3);
  ASSERT_TRUE(result.started);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(0u, result.exit_code);
  auto info = helper.Info();
  EXPECT_EQ(br_test::Narrow(helper.logPath), info["path"]);
  // The sizes were noted after each line. All are zero because three lines stay far below the
  // flush count of 1000, so the records found below must come from the flush at exit.
  EXPECT_EQ("0,0,0", info["sizes"]);

  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(helper.logPath, &bytes));
  std::vector<br::LogEntry> entries;
  ASSERT_TRUE(DecodeAll(bytes, 0, &entries));
  EXPECT_EQ(LineMessages(3), Messages(entries));
  char runId[16];
  for (const br::LogEntry& e : entries) {
    // Eight upper-case digits with leading zeros, to match the form used in the info file.
    snprintf(runId, sizeof(runId), "%08X", e.runId);
    EXPECT_EQ(info["runid"], runId);
    EXPECT_NE(0u, e.runId);
    EXPECT_EQ(std::stoul(info["pid"]), e.processId);
    EXPECT_EQ(2u, e.level);
    EXPECT_EQ(L"bugreport", e.module);
    EXPECT_EQ(L"func", e.function);
    EXPECT_EQ(L"file", e.sourceFile);
    EXPECT_EQ(info["base"], br_test::Narrow(e.moduleAddress));
    EXPECT_TRUE(e.extra.empty());
    EXPECT_NE(0u, e.threadId);
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, _time64(nullptr));
    // The process was made before its first line, and not long before.
    EXPECT_LE(e.tick - e.processTick, 30000u);
  }
}

TEST_F(LogWriterTest, LevelOptions) {
  // The helper's lines have level 2, so a threshold of 2 or more lets all three through and a
  // lower one stops them.
  struct Case {
    const wchar_t* options;
    int records;
  } cases[] = {
      {L"/loglevel:1", 0}, {L"/1", 0}, {L"/loglevel:-1", 0},
      {L"/3", 3},          {L"/loglevel:2", 3}, {L"/loglevel:9", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.options));
    Helper helper(L"level");
    ASSERT_EQ(0u, helper.Lines(3, c.options).exit_code);
    std::string bytes;
    // The result is not checked, since a run that logs nothing may leave no file to read.
    ReadFileBytes(helper.logPath, &bytes);
    std::vector<br::LogEntry> entries;
    ASSERT_TRUE(DecodeAll(bytes, 0, &entries));
    EXPECT_EQ(static_cast<size_t>(c.records), entries.size());
  }
}

// The helper notes the file size after each line: unbuffered, every line is on disk at
// once; with 50, the file grows only at every 50th line, and the rest comes at exit.
TEST_F(LogWriterTest, BufferOptions) {
  struct Case {
    const wchar_t* options;
    int lines;
    // How many lines go to disk together; 1 means that each line is written at once.
    int group;
  } cases[] = {
      {L"/logbuf:0", 5, 1},
      {L"/logbuf:1", 5, 1},
      {L"/logbuf:50", 120, 50},
      {L"/logbuf:0x3", 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(br_test::Narrow(c.options));
    Helper helper(L"buf");
    ASSERT_EQ(0u, helper.Lines(c.lines, c.options).exit_code);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(helper.logPath, &bytes));
    std::vector<br::LogEntry> entries;
    std::vector<size_t> recordSizes;
    ASSERT_TRUE(DecodeAll(bytes, 0, &entries, &recordSizes));
    EXPECT_EQ(LineMessages(c.lines), Messages(entries));
    std::vector<long long> written = SplitSizes(helper.Info()["sizes"]);
    ASSERT_EQ(static_cast<size_t>(c.lines), written.size());
    long long sum = 0;
    // Entry n is the file size once n records are written, with 0 for the empty file.
    std::vector<long long> prefix = {0};
    for (size_t s : recordSizes) prefix.push_back(sum += s);
    for (int i = 1; i <= c.lines; ++i)
      EXPECT_EQ(prefix[i / c.group * c.group], written[i - 1]) << "after line " << i;
  }
}

// Rotation happens once, at start, for a file larger than 5 MiB: the file becomes
// ".1", the old ".1" becomes ".2", the old ".2" goes.
TEST_F(LogWriterTest, RotationAtStart) {
  // 5242880 is exactly 5 * 1024 * 1024 and stays in place; one byte more triggers the rotation.
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{5242880, false}, {5242881, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Helper helper(L"rot");
    ASSERT_TRUE(WriteFileBytes(helper.logPath, std::string(c.size, '\0')));
    ASSERT_TRUE(WriteFileBytes(helper.logPath + L".1", "one"));
    ASSERT_TRUE(WriteFileBytes(helper.logPath + L".2", "two"));
    ASSERT_EQ(0u, helper.Lines(2).exit_code);

    std::string current, first, second;
    ASSERT_TRUE(ReadFileBytes(helper.logPath, &current));
    ASSERT_TRUE(ReadFileBytes(helper.logPath + L".1", &first));
    ASSERT_TRUE(ReadFileBytes(helper.logPath + L".2", &second));
    std::vector<br::LogEntry> entries;
    if (c.rotated) {
      // The rotated file is checked by size, which is enough to tell it from the 3-byte files
      // beside it.
      EXPECT_EQ(c.size, first.size());
      EXPECT_EQ("one", second);
      ASSERT_TRUE(DecodeAll(current, 0, &entries));
    } else {
      EXPECT_EQ("one", first);
      EXPECT_EQ("two", second);
      ASSERT_GT(current.size(), c.size);
      EXPECT_EQ(std::string(c.size, '\0'), current.substr(0, c.size));
      // The zero filler is not made of records, so decoding starts at the first appended byte.
      ASSERT_TRUE(DecodeAll(current, c.size, &entries));
    }
    EXPECT_EQ(LineMessages(2), Messages(entries));
  }
}

// Starts with a read-only log holding one record and expects the new lines behind it. What can be
// proved depends on whether the system enforces the attribute, so that is probed first.
TEST_F(LogWriterTest, ReadOnlyFileIsMadeWritableAndAppended) {
  Helper helper(L"ro");
  br::LogEntry old;
  old.module = L"bugreport";
  old.message = L"old";
  ASSERT_TRUE(WriteFileBytes(helper.logPath, br::EncodeLogRecord(old)));
  ASSERT_TRUE(SetFileAttributesW(helper.logPath.c_str(), FILE_ATTRIBUTE_READONLY));
  bool enforced;
  {
    // Opening for writing fails if the attribute is enforced. The inner block closes the handle
    // before the helper runs; kept open without sharing, it would block the helper's own open.
    br::ScopedFileHandle probe(CreateFileW(helper.logPath.c_str(), GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    enforced = !probe;
  }
  ASSERT_EQ(0u, helper.Lines(2, L"/logbuf:0").exit_code);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(helper.logPath, &bytes));
  std::vector<br::LogEntry> entries;
  ASSERT_TRUE(DecodeAll(bytes, 0, &entries));
  EXPECT_EQ((std::vector<std::wstring>{L"old", L"line 1", L"line 2"}), Messages(entries));
  // Here the append could not have worked with the attribute set, so finding it cleared completes
  // the proof.
  if (enforced) {
    DWORD attrs = GetFileAttributesW(helper.logPath.c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, attrs);
    EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
    return;
  }
  // Wine run by root opens a read-only file for writing anyway (the attribute is only
  // the Unix write bit). Make the open fail another way, with the file held open
  // without sharing: the writer still clears the attribute, retries, gives up without
  // hanging and leaves the file as it was.
  ASSERT_TRUE(SetFileAttributesW(helper.logPath.c_str(), FILE_ATTRIBUTE_READONLY));
  {
    // The lock lasts until the end of this block, and the file can be read back only after that.
    br::ScopedFileHandle lock(CreateFileW(helper.logPath.c_str(), GENERIC_READ, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(lock);
    auto result = helper.Lines(2, L"/logbuf:0");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0u, result.exit_code);
  }
  DWORD attrs = GetFileAttributesW(helper.logPath.c_str());
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, attrs);
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
  std::string after;
  ASSERT_TRUE(ReadFileBytes(helper.logPath, &after));
  EXPECT_EQ(bytes, after);
}

// The existing file is one byte over the rotation limit, so an active writer would move it away,
// and unbuffered mode would put each line on disk at once. An unchanged size with no ".1" file
// rules out both.
TEST_F(LogWriterTest, ExportedNoZVLogSwitchesTheWriterOff) {
  Helper helper(L"off", L"log_helper_off.exe");
  ASSERT_TRUE(WriteFileBytes(helper.logPath, std::string(5242881, 'x')));
  ASSERT_EQ(0u, helper.Lines(3, L"/logbuf:0").exit_code);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(helper.logPath, &bytes));
  EXPECT_EQ(5242881u, bytes.size()) << "neither written nor rotated";
  EXPECT_FALSE(FileExists(helper.logPath + L".1"));
}

// A window of this test process plays the log viewer.
struct Viewer {
  static std::vector<std::string>& Received() {
    static std::vector<std::string> records;
    return records;
  }
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
      auto* data = reinterpret_cast<COPYDATASTRUCT*>(lp);
      if (data->dwData == br::kLogCopyDataKind && data->lpData)
        Received().emplace_back(static_cast<const char*>(data->lpData), data->cbData);
      return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  explicit Viewer(const wchar_t* className = br::kLogViewerWindowClass) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
    Received().clear();
  }
  ~Viewer() {
    if (hwnd) DestroyWindow(hwnd);
  }
  // Handles messages for `ms` or until `done` holds.
  template <typename Done>
  void Pump(DWORD ms, Done done) {
    DWORD start = GetTickCount();
    while (!done() && GetTickCount() - start < ms) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
  }
  HWND hwnd = nullptr;
};

// Other processes may own a window of the same class, so the search continues behind each match
// until the owner fits. Null means that the window does not exist yet, and callers poll for it.
HWND FindCommandWindow(DWORD pid) {
  HWND w = nullptr;
  while ((w = FindWindowExW(HWND_MESSAGE, w, L"ZVLOGGER_BYCORETEAM", nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid) return w;
  }
  return nullptr;
}

// The helper in "serve" mode (with `options`), and its command window once it shows;
// the wait pumps `pump`'s messages for at most 60 s. A null window: it did not show.
struct ServingHelper {
  PROCESS_INFORMATION pi = {};
  br::ScopedKernelHandle process, thread;
  HWND window = nullptr;

  ServingHelper(const Helper& helper, Viewer& pump, const std::wstring& options = L"") {
    STARTUPINFOW si = {sizeof(si)};
    std::wstring cmd = L"\"" + helper.exe + L"\" serve \"" + helper.infoPath + L"\"" + options;
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    process.reset(pi.hProcess);
    thread.reset(pi.hThread);
    pump.Pump(60000, [&] { return (window = FindCommandWindow(pi.dwProcessId)) != nullptr; });
  }
};

// Returns false on failure or after 5 seconds and leaves the result untouched. SMTO_NORMAL lets
// this thread go on handling messages sent to it, so a helper that is forwarding a record to the
// viewer meanwhile does not end in a deadlock.
bool Command(HWND window, WPARAM command, LPARAM value, LRESULT* result) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, br::kLogWindowMessage, command, value, SMTO_NORMAL, 5000,
                           &answer))
    return false;
  *result = static_cast<LRESULT>(answer);
  return true;
}

// The command window answers its six commands; a viewer set through it gets every
// record as WM_COPYDATA of kind 1, and a level set through it takes effect at once.
TEST_F(LogWriterTest, CommandWindowAndViewer) {
  Helper helper(L"win");
  Viewer viewer;
  ASSERT_NE(nullptr, viewer.hwnd);

  ServingHelper served(helper, viewer);
  ASSERT_NE(nullptr, served.window) << "waited 60 s for a command window of class ZVLOGGER_BYCORETEAM";
  const PROCESS_INFORMATION& pi = served.pi;
  HANDLE process = served.process.get();
  HWND window = served.window;
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  EXPECT_STREQ(L"loger command window", title);

  struct Step {
    WPARAM command;
    LPARAM value;
    LRESULT expect;
  } steps[] = {
      {br::kLogCmdGetViewer, 0, 0},
      {br::kLogCmdGetLevel, 0, 2},
      {br::kLogCmdGetBuffering, 0, 1},
      {br::kLogCmdSetBuffering, 0, 1},
      {br::kLogCmdGetBuffering, 0, 0},
      {br::kLogCmdSetBuffering, 5, 1},
      {br::kLogCmdGetBuffering, 0, 1},
      {br::kLogCmdSetLevel, 3, 1},
      {br::kLogCmdGetLevel, 0, 3},
      {0x12345678, 99, 1},
      {br::kLogCmdSetViewer, reinterpret_cast<LPARAM>(viewer.hwnd), 1},
      {br::kLogCmdGetViewer, 0, reinterpret_cast<LRESULT>(viewer.hwnd)},
  };
  for (const Step& s : steps) {
    LRESULT got = -1;
    ASSERT_TRUE(Command(window, s.command, s.value, &got)) << std::hex << s.command;
    EXPECT_EQ(s.expect, got) << std::hex << s.command;
  }

  // Forwarding is best effort: a record the viewer does not take in time is dropped
  // from the viewer, never from the file.
  viewer.Pump(60000, [] { return Viewer::Received().size() >= 3; });
  ASSERT_GE(Viewer::Received().size(), 3u) << "waited 60 s for 3 records at the viewer";
  for (const std::string& record : Viewer::Received()) {
    br::LogEntry e;
    ASSERT_TRUE(br::DecodeLogRecord(record.data(), record.size(), &e, nullptr));
    EXPECT_EQ(0u, e.message.rfind(L"tick ", 0)) << br_test::Narrow(e.message);
    EXPECT_EQ(pi.dwProcessId, e.processId);
    EXPECT_NE(0u, e.runId);
  }

  // Below the threshold nothing is made, so nothing reaches the file or the viewer. The
  // ticks counted before the command was sent were made. The helper handles the command
  // between two ticks, or inside a tick's log call while that record goes to the viewer
  // (its level already passed): so at most one more than those counted once the command
  // returned was made. Then it ticks three more times, the last two surely below it.
  const int ticksBeforeCommand = atoi(helper.Info()["ticks"].c_str());
  LRESULT got = 0;
  ASSERT_TRUE(Command(window, br::kLogCmdSetLevel, 1, &got));
  const int ticksAfterCommand = atoi(helper.Info()["ticks"].c_str());
  ASSERT_GT(ticksAfterCommand, 0);
  viewer.Pump(60000, [&] { return atoi(helper.Info()["ticks"].c_str()) >= ticksAfterCommand + 3; });
  ASSERT_GE(atoi(helper.Info()["ticks"].c_str()), ticksAfterCommand + 3)
      << "waited 60 s for the helper to tick three times after the level change";

  PostThreadMessageW(pi.dwThreadId, WM_QUIT, 0, 0);
  viewer.Pump(60000, [&] { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 0))
      << "waited 60 s for the helper to end";

  // The file holds "ready" and exactly the ticks made before the level change, in
  // order; what reached the viewer is some of them, in their order.
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(helper.logPath, &bytes));
  std::vector<br::LogEntry> entries;
  ASSERT_TRUE(DecodeAll(bytes, 0, &entries));
  ASSERT_GE(entries.size(), static_cast<size_t>(ticksBeforeCommand) + 1) << "a tick made is missing";
  ASSERT_LE(entries.size(), static_cast<size_t>(ticksAfterCommand) + 2) << "a tick below the level was made";
  EXPECT_EQ(L"ready", entries[0].message);
  for (size_t i = 1; i < entries.size(); ++i)
    EXPECT_EQ(L"tick " + std::to_wstring(i), entries[i].message);
  std::vector<std::wstring> atViewer;
  for (const std::string& record : Viewer::Received()) {
    br::LogEntry e;
    ASSERT_TRUE(br::DecodeLogRecord(record.data(), record.size(), &e, nullptr));
    atViewer.push_back(e.message);
  }
  std::vector<std::wstring> inFile = Messages(entries);
  auto next = inFile.begin() + 1;
  for (const std::wstring& message : atViewer) {
    next = std::find(next, inFile.end(), message);
    ASSERT_NE(next, inFile.end()) << br_test::Narrow(message) << " at the viewer, not in order in the file";
    ++next;
  }
}

// Only a log viewer's window gets the records: any other window handed over with the
// set-viewer command is refused (answer 0, a log line saying why) and gets nothing,
// while the records still reach the file. (Wine runs every program as one user in one
// session, so a viewer of another user or session cannot be shown here.)
TEST_F(LogWriterTest, ForeignSubscribersGetNothing) {
  Helper helper(L"foreign");
  Viewer foreign(L"br_test_foreign_window");
  ASSERT_NE(nullptr, foreign.hwnd);
  ServingHelper served(helper, foreign, L" /logbuf:0");
  ASSERT_NE(nullptr, served.window) << "waited 60 s for a command window of class ZVLOGGER_BYCORETEAM";
  const PROCESS_INFORMATION& pi = served.pi;
  HANDLE process = served.process.get();
  HWND window = served.window;

  const struct {
    const char* name;
    HWND subscriber;
    const wchar_t* reason;
  } subscribers[] = {
      {"a window of another class", foreign.hwnd, L"not a log viewer's window"},
      {"no window at all", reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0000)), L"not a window"},
  };
  for (const auto& s : subscribers) {
    SCOPED_TRACE(s.name);
    LRESULT got = -1;
    ASSERT_TRUE(Command(window, br::kLogCmdSetViewer, reinterpret_cast<LPARAM>(s.subscriber), &got));
    EXPECT_EQ(0, got);
    ASSERT_TRUE(Command(window, br::kLogCmdGetViewer, 0, &got));
    EXPECT_EQ(0, got);
  }

  // Every record goes to the file at once (/logbuf:0): wait for some ticks there.
  auto fileMessages = [&] {
    std::string bytes;
    std::vector<br::LogEntry> entries;
    if (ReadFileBytes(helper.logPath, &bytes)) DecodeAll(bytes, 0, &entries);
    return Messages(entries);
  };
  auto ticks = [&] {
    size_t n = 0;
    for (const std::wstring& m : fileMessages()) n += m.rfind(L"tick ", 0) == 0;
    return n;
  };
  foreign.Pump(15000, [&] { return ticks() >= 3; });
  EXPECT_GE(ticks(), 3u);
  PostThreadMessageW(pi.dwThreadId, WM_QUIT, 0, 0);
  foreign.Pump(15000, [&] { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; });
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 0));
  EXPECT_TRUE(Viewer::Received().empty()) << Viewer::Received().size() << " records forwarded";

  const std::vector<std::wstring> messages = fileMessages();
  for (const auto& s : subscribers) {
    wchar_t expected[128];
    _snwprintf(expected, 128, L"log viewer window %p refused: %s", static_cast<void*>(s.subscriber),
               s.reason);
    expected[127] = L'\0';
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(), std::wstring(expected)))
        << br_test::Narrow(expected);
  }
}

// zlgview --follow is such a log viewer, in a process of its own: it is taken, prints
// the records as they come, and leaves the writer without a viewer when it is done.
TEST_F(LogWriterTest, ZlgviewFollowsAsTheLogViewer) {
  Helper helper(L"follow");
  Viewer pump(L"br_test_pump_window");  // only for its message pump
  ServingHelper served(helper, pump);
  ASSERT_NE(nullptr, served.window) << "waited 60 s for a command window of class ZVLOGGER_BYCORETEAM";
  const PROCESS_INFORMATION& pi = served.pi;
  HANDLE process = served.process.get();
  HWND window = served.window;

  const std::wstring outPath = helper.infoPath + L".out";
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  br::ScopedFileHandle out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                       CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(out);
  STARTUPINFOW vsi = {sizeof(vsi)};
  vsi.dwFlags = STARTF_USESTDHANDLES;
  vsi.hStdOutput = out.get();
  vsi.hStdError = out.get();
  PROCESS_INFORMATION vpi = {};
  std::wstring view = br_test::Quote(br_test::BinDir() + L"zlgview.exe") + L" --follow " +
                      std::to_wstring(pi.dwProcessId) + L" 3 20000";
  ASSERT_TRUE(CreateProcessW(nullptr, &view[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &vsi,
                             &vpi));
  br::ScopedKernelHandle viewer(vpi.hProcess), viewerThread(vpi.hThread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(viewer.get(), 30000));
  out.reset();
  DWORD code = 99;
  GetExitCodeProcess(viewer.get(), &code);
  std::string text;
  ASSERT_TRUE(ReadFileBytes(outPath, &text));
  DeleteFileW(outPath.c_str());
  EXPECT_EQ(0u, code) << text;
  size_t lines = 0, ticks = 0;
  for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    ++lines;
    ticks += text.find(": tick ", pos) < end;
  }
  EXPECT_EQ(3u, lines) << text;
  EXPECT_EQ(3u, ticks) << text;
  LRESULT got = -1;
  ASSERT_TRUE(Command(window, br::kLogCmdGetViewer, 0, &got));
  EXPECT_EQ(0, got);

  PostThreadMessageW(pi.dwThreadId, WM_QUIT, 0, 0);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 15000));
}

// A viewer window that is gone is forgotten; logging goes on.
TEST_F(LogWriterTest, GoneViewerIsForgotten) {
  Helper helper(L"gone");
  Viewer viewer;
  ServingHelper served(helper, viewer);
  ASSERT_NE(nullptr, served.window) << "waited 60 s for a command window of class ZVLOGGER_BYCORETEAM";
  const PROCESS_INFORMATION& pi = served.pi;
  HANDLE process = served.process.get();
  HWND window = served.window;
  LRESULT got = 0;
  ASSERT_TRUE(Command(window, br::kLogCmdSetViewer, reinterpret_cast<LPARAM>(viewer.hwnd), &got));
  viewer.Pump(60000, [] { return !Viewer::Received().empty(); });
  ASSERT_FALSE(Viewer::Received().empty()) << "waited 60 s for a record at the viewer";
  DestroyWindow(viewer.hwnd);
  viewer.hwnd = nullptr;
  DWORD start = GetTickCount();
  do {
    ASSERT_TRUE(Command(window, br::kLogCmdGetViewer, 0, &got));
    if (got == 0) break;
    Sleep(50);
  } while (GetTickCount() - start < 60000);
  EXPECT_EQ(0, got) << "waited 60 s for the writer to forget the gone viewer";
  PostThreadMessageW(pi.dwThreadId, WM_QUIT, 0, 0);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 60000)) << "waited 60 s for the helper to end";
}

}  // namespace
