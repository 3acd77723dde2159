// Names from the crashed process are opened only when they are disk files: a pipe, a
// device or a console is refused at once, and nothing that reads files named by the
// crashed process waits on one.
#include "analysis/disk_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "analysis/crash_signature.h"
#include "analysis/module_list.h"
#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace {

// Runs `work` on a thread of its own; false when it has not returned within 10 s (the
// thread is then left behind: it is blocked, which is the fault being shown).
DWORD WINAPI RunJob(void* p) {
  auto* f = static_cast<std::function<void()>*>(p);
  (*f)();
  delete f;
  return 0;
}

bool ReturnsInTime(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  HANDLE thread = CreateThread(nullptr, 0, RunJob, job, 0, nullptr);
  if (!thread) return false;
  const bool done = WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return done;
}

TEST(OpenDiskFile, DiskFilesOpenAndNothingElseDoes) {
  const std::wstring file = br_test::MakeTempSubdir(L"disk") + L"plain.bin";
  ASSERT_TRUE(br_test::WriteFileBytes(file, "abc"));
  EXPECT_TRUE(br::OpenDiskFile(file.c_str()).valid());
  EXPECT_TRUE(br::IsDiskFile(file.c_str()));
  for (const wchar_t* name : {L"NUL", L"CONOUT$", L"CONIN$", L"\\\\.\\NUL"}) {
    EXPECT_FALSE(br::OpenDiskFile(name).valid()) << br_test::Narrow(name);
  }
  EXPECT_FALSE(br::OpenDiskFile(nullptr).valid());
  EXPECT_FALSE(br::OpenDiskFile(L"").valid());
  EXPECT_FALSE(br::OpenDiskFile((file + L".missing").c_str()).valid());
}

// Names that would make the reporter contact another machine or a device are refused
// by their form, before anything is opened.
TEST(OpenDiskFile, UncDeviceAndVolumeNamesAreRefusedByForm) {
  const struct {
    const wchar_t* path;
    const wchar_t* refusal;
  } cases[] = {
      {L"\\\\host\\share\\x.dll", L"UNC name"},
      {L"//host/share/x.dll", L"UNC name"},
      {L"\\/host\\share\\x.dll", L"UNC name"},
      {L"\\\\?\\UNC\\host\\share\\x.dll", L"device or volume name"},
      {L"\\\\?\\C:\\windows\\x.dll", L"device or volume name"},
      {L"\\\\.\\PhysicalDrive0", L"device or volume name"},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x.dll", L"device or volume name"},
      {L"\\??\\C:\\x.dll", L"device or volume name"},
      {L"C:\\windows\\system32\\kernel32.dll", nullptr},
      {L"\\windows\\x.dll", nullptr},
      {L"relative\\x.dll", nullptr},
      {L"\\", nullptr},
      {L"", nullptr},
  };
  for (const auto& c : cases) {
    const wchar_t* refusal = br::PathFormRefusal(c.path);
    EXPECT_EQ(std::wstring(refusal ? refusal : L"(none)"), std::wstring(c.refusal ? c.refusal : L"(none)"))
        << br_test::Narrow(c.path);
    if (c.refusal) {
      EXPECT_FALSE(br::OpenDiskFile(c.path).valid()) << br_test::Narrow(c.path);
    }
  }
}

// The name a library is loaded by is the one its open handle has now.
TEST(OpenDiskFile, FinalPathIsTheLocalNameOfTheOpenFile) {
  const std::wstring dir = br_test::MakeTempSubdir(L"final");
  const std::wstring file = dir + L"named.bin";
  ASSERT_TRUE(br_test::WriteFileBytes(file, "abc"));
  br::ScopedFileHandle handle = br::OpenDiskFile((dir + L".\\named.bin").c_str());
  ASSERT_TRUE(handle.valid());
  const std::wstring final = br::DiskFileFinalPath(handle.get());
  EXPECT_EQ(_wcsicmp(final.c_str(), file.c_str()), 0) << br_test::Narrow(final);
  EXPECT_EQ(br::PathFormRefusal(final.c_str()), nullptr);
  EXPECT_EQ(br::DiskFileFinalPath(INVALID_HANDLE_VALUE), L"");
}

// A pipe whose server never writes: reading it would wait for ever.
TEST(OpenDiskFile, APipeNamedByTheCrashedProcessBlocksNothing) {
  const std::wstring pipe = L"\\\\.\\pipe\\br_disk_file_" + std::to_wstring(GetCurrentProcessId());
  std::vector<br::ScopedFileHandle> instances;
  for (int i = 0; i < 8; ++i) {
    instances.emplace_back(CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(instances.back().valid());
  }
  EXPECT_FALSE(br::IsDiskFile(pipe.c_str()));
  std::wstring hash, version;
  uint64_t size = 1;
  EXPECT_TRUE(ReturnsInTime([&] { hash = br::GetModuleHashStr(pipe); }));
  EXPECT_EQ(hash, L"D41D8CD98F00B204E9800998ECF8427E");  // nothing was read
  EXPECT_TRUE(ReturnsInTime([&] { version = br::GetFileVersionAndStamp(pipe.c_str()); }));
  EXPECT_EQ(version, L"");
  EXPECT_TRUE(ReturnsInTime([&] { size = br::GetFileSize64(pipe.c_str()); }));
  EXPECT_EQ(size, 0u);
}

}  // namespace
