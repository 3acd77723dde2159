// The reporter's own entry points (loading the record, StackWalk, GetModuleList,
// CreateBugInfoTxt) over a record in this process whose pointers are wild: nothing
// crashes or hangs, the text marks what could not be read and the signature is that
// of the version, EIP and code alone.
#include <gtest/gtest.h>
#include <winternl.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "analysis/crash_signature.h"
#include "core/report_files.h"
#include "core/bug_report_info.h"
#include "support/test_util.h"

namespace {

// A crash record laid out the way a host does it, strings behind the fixed part.
class RecordImage {
 public:
  RecordImage() : bytes_(8192, 0) {
    auto* r = record();
    r->dwSize = static_cast<uint32_t>(bytes_.size());
    r->dwFlags = 3;
    r->dwProcessId = ::GetCurrentProcessId();
    r->dwInitThreadId = ::GetCurrentThreadId();
    r->dwCrashThreadId = ::GetCurrentThreadId();
    r->ExceptionRecord.ExceptionCode = 0xC0000005;
    r->ExceptionRecord.NumberParameters = 2;
    r->ExceptionRecord.ExceptionInformation[1] = 0x10;
    r->ExceptionRecord.ExceptionAddress = reinterpret_cast<void*>(0x10);
    r->ContextRecord.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
    WORD fs;
    asm("mov %%fs, %0" : "=r"(fs));
    r->ContextRecord.SegFs = fs;
    r->wVerMajor = 2;
    r->wVerMinor = 3;
    r->dwVerBuild = 1234;
    size_t at = br::kBugInfoFixedSize;
    r->offAppName = Put(&at, L"damaged");
    r->offAppCallName = Put(&at, L"Damaged Host");
    r->offRestartPath = Put(&at, L"");
    r->offRestartCmdLine = Put(&at, L"");
    r->offExePath = Put(&at, L"C:\\nowhere\\damaged.exe");
  }
  br::BugInfoBlock* record() { return reinterpret_cast<br::BugInfoBlock*>(bytes_.data()); }

  // Loads the record into the crash context the way the reporter's command line does.
  bool Load() {
    HANDLE process = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &process,
                           0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return false;
    }
    wchar_t arg[128];
    swprintf(arg, 128, L"/buginfo:%p:%p:%p:%lu", nullptr, process, bytes_.data(), ::GetCurrentProcessId());
    wchar_t program[] = L"BugReport.exe";
    wchar_t* argv[] = {program, arg};
    CBugReportInfo::Instance().Reset();
    ResetReportFileNames();
    return CBugReportInfo::Instance().PaseCmdLine(2, argv, /*allowOwnProcess=*/true);
  }

 private:
  uint32_t Put(size_t* at, const wchar_t* text) {
    const size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
    std::memcpy(&bytes_[*at], text, size);
    const uint32_t offset = static_cast<uint32_t>(*at);
    *at += size;
    return offset;
  }
  std::vector<uint8_t> bytes_;
};

std::string Narrow(const std::wstring& w) { return br_test::Narrow(w); }

// A high address of this process that cannot be read now: Wine may have memory mapped
// at any one such address for a process's whole life.
uint32_t UnreadableHighAddress() {
  for (uint32_t address = 0xFFFF0000; address >= 0xFFF00000; address -= 0x10000) {
    DWORD word = 0;
    SIZE_T got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                           &word, sizeof(word), &got))
      return address;
  }
  return 0;
}

TEST(DamagedRecord, WildPointersEverywhere) {
  RecordImage image;
  br::BugInfoBlock* r = image.record();
  r->pTeb = UnreadableHighAddress();
  ASSERT_NE(r->pTeb, 0u) << "every address from 0xFFF00000 to 0xFFFF0000 is readable";
  r->pPeb = 0x00000004;
  r->ContextRecord.Eip = 0x10;
  r->ContextRecord.Esp = 0x20;
  r->ContextRecord.Ebp = 0xFFFFFFF0;
  ASSERT_TRUE(image.Load());
  CBugReportInfo& info = CBugReportInfo::Instance();

  info.StackWalk(false);
  EXPECT_EQ(info.GetCallStackText(), "");
  EXPECT_EQ(info.GetSignatureSource(), "");
  EXPECT_EQ(info.GetCrashModuleOffset(), "");
  // The module table comes from the PEB the kernel reports, never the record's word:
  // this process's own modules, its executable first.
  const std::wstring modules = info.GetModuleList();
  wchar_t exeHead[32];
  swprintf(exeHead, 32, L"[%08X,", static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))));
  EXPECT_EQ(modules.find(exeHead), 0u) << Narrow(modules);

  ASSERT_TRUE(info.CreateBugInfoTxt());
  const std::wstring report = info.GetBugText();
  EXPECT_NE(report.find(L"\r\nDamaged Host 2.03.1234  D41D8CD98F00B204E9800998ECF8427E\r\n"), std::wstring::npos)
      << Narrow(report);
  EXPECT_NE(report.find(L"Type: EXCEPTION_ACCESS_VIOLATION\r\nError: Read address 0x00000010\r\nAddress: 00000010\r\n"
                        L"\r\nCallStack:\r\n\r\nRegs:\r\n"),
            std::wstring::npos)
      << Narrow(report);
  EXPECT_NE(report.find(L"DWORDs at CS:EIP:\r\n(failed to read)\r\n"), std::wstring::npos);
  EXPECT_NE(report.find(L"DWORDs at teb:\r\n(failed to read)\r\n\r\nModules:\r\n" + modules + L"----"),
            std::wstring::npos);

  const std::string signature = br::BuildCrashSignature(2031234, 0x10, 0xC0000005, "");
  EXPECT_EQ(signature, "appver=2031234&eip=10&code=c0000005&");
  const std::wstring hash = br::DigestToHex(br::CrashDigest(signature));
  EXPECT_EQ(info.GetCrashHash(), hash);
  EXPECT_EQ(report.substr(report.size() - 49), L"Crash Signature: " + hash);

  std::string file;
  ASSERT_TRUE(br_test::ReadFileBytes(GetTxtFileName(), &file));
  EXPECT_EQ(file, "\xEF\xBB\xBF" + br_test::Narrow(report));
  info.Reset();
}

TEST(DamagedRecord, LoopingLoaderListAndWildCode) {
  // A PEB whose loader list runs a -> b -> a' where a' leads back to b, never to a.
  struct Entry {
    uint8_t bytes[72] = {};
  };
  std::deque<Entry> entries(3);
  std::wstring name = L"C:\\nowhere\\loop.dll";
  for (size_t i = 0; i < entries.size(); ++i) {
    uint32_t next = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entries[(i + 1) % 3].bytes));
    if (i == 2) next = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entries[1].bytes));
    const uint32_t base = 0x10000000 * (i + 1);
    const uint32_t buffer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name.c_str()));
    const uint16_t length = static_cast<uint16_t>(name.size() * 2);
    std::memcpy(entries[i].bytes + 0x00, &next, 4);
    std::memcpy(entries[i].bytes + 0x18, &base, 4);
    std::memcpy(entries[i].bytes + 0x24, &length, 2);
    std::memcpy(entries[i].bytes + 0x28, &buffer, 4);
    std::memcpy(entries[i].bytes + 0x2C, &length, 2);
    std::memcpy(entries[i].bytes + 0x30, &buffer, 4);
  }
  uint8_t loaderData[0x30] = {};
  uint8_t peb[0x20] = {};
  const uint32_t first = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entries[0].bytes));
  const uint32_t loader = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(loaderData));
  std::memcpy(loaderData + 0x0C, &first, 4);
  std::memcpy(peb + 0x0C, &loader, 4);

  RecordImage image;
  br::BugInfoBlock* r = image.record();
  r->pPeb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(peb));
  r->pTeb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(br_test::CurrentTeb()));
  // Code at a wild address, but a stack pointer inside this thread's stack.
  uint32_t here;
  asm("mov %%esp, %0" : "=r"(here));
  r->ContextRecord.Eip = 0x00000010;
  r->ContextRecord.Esp = here;
  r->ContextRecord.Ebp = 0;
  ASSERT_TRUE(image.Load());
  CBugReportInfo& info = CBugReportInfo::Instance();

  // The record's looping list is not followed: the table is this process's own.
  const std::wstring modules = info.GetModuleList();
  EXPECT_EQ(modules.find(L"loop.dll"), std::wstring::npos) << Narrow(modules);
  EXPECT_NE(modules.find(L"kernel32.dll ["), std::wstring::npos) << Narrow(modules);

  info.StackWalk(true);
  const std::string stack = info.GetCallStackText();
  // Searched from ESP: the first line is the wild code address, outside any module
  // (such lines always begin with "0x"); every later line was found by searching.
  EXPECT_EQ(stack.find("0x00000000<unknown module>: ("), 0u) << stack;
  const size_t second = stack.find("\r\n") + 2;
  ASSERT_LT(second, stack.size());
  EXPECT_EQ(stack.compare(second, 2, "0X"), 0) << stack;
  EXPECT_EQ(info.GetCrashModuleName(), "unknown");
  EXPECT_EQ(info.GetCrashModuleOffset(), "0");
  size_t lines = 0;
  for (size_t at = stack.find("\r\n"); at != std::string::npos; at = stack.find("\r\n", at + 2)) ++lines;
  EXPECT_LE(lines, 50u);  // the level limit after a written first dump

  ASSERT_TRUE(info.CreateBugInfoTxt());
  const std::wstring report = info.GetBugText();
  EXPECT_NE(report.find(L"DWORDs at CS:EIP:\r\n(failed to read)\r\n"), std::wstring::npos);
  EXPECT_EQ(report.find(L"DWORDs at teb:\r\n(failed to read)"), std::wstring::npos);
  EXPECT_NE(report.find(L"Modules:\r\n" + modules + L"----"), std::wstring::npos);
  info.Reset();
}

}  // namespace
