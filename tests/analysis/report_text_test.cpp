// The report text: template filling, the exception and context pieces over records
// whose memory is (or is not) readable in this process, the OS tables, and the whole
// report built through the crash context from a record in this process.
#include "analysis/report_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/test_util.h"

namespace {

TEST(FillTemplate, KeysDollarsAndOpenKeys) {
  const br::ValueTable values = {{L"A", L"1"}, {L"Long", L"xyz"}, {L"Empty", L""}};
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  // The "$" that closes one key doesn't pair with the "$" that opens the next: in "<$A$$Long$>"
  // the first key ends, the second begins, and the result is "<1xyz>". In "$$$A$" the first two
  // make a literal "$" and the rest is key A, giving "$1".
  const Case cases[] = {
      {L"", L""},
      {L"plain text", L"plain text"},
      {L"$A$", L"1"},
      {L"<$A$$Long$>", L"<1xyz>"},
      {L"a$$b", L"a$b"},              // "$$" is one '$'
      {L"$$$A$", L"$1"},
      {L"x$missing$y", L"xy"},        // unknown keys give nothing
      {L"$a$$LONG$", L""},            // keys are case-sensitive
      {L"[$Empty$]", L"[]"},
      {L"end $A", L"end "},           // a key still open at the end is dropped
      {L"$A$ $", L"1 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(br::FillTemplate(c.in, values), c.out) << br_test::Narrow(c.in);
  }
}

TEST(FillTemplate, ReportLayout) {
  br::ValueTable values;
  // Each value is its own key in angle brackets, so the filled text shows which key landed where.
  for (const wchar_t* key : {L"OSINFO", L"APPNAME", L"APPCALLNAME", L"VERINFO", L"HASH", L"Exception",
                             L"CALLSTACK", L"MODULES", L"CONTEXT"}) {
    values[key] = std::wstring(L"<") + key + L">";
  }
  // This overload takes no template and fills the built-in one. APPNAME has a value but doesn't
  // show up in the result. The dashes follow MODULES directly, so the module text has to bring its
  // own line end.
  EXPECT_EQ(br::FillTemplate(values),
            L"<OSINFO>\r\n<APPCALLNAME> <VERINFO>  <HASH>\r\n"
            L"----------------------------------------\r\n"
            L"Type: <Exception>\r\n\r\nCallStack:\r\n<CALLSTACK>\r\n<CONTEXT>\r\nModules:\r\n<MODULES>"
            L"----------------------------------------\r\n\r\n");
}

// Both parameter slots are filled whatever `params` says. A case can thus hold a plausible address
// in slot 1 while the count says it isn't there.
EXCEPTION_RECORD Record(DWORD code, DWORD params, ULONG_PTR p0, ULONG_PTR p1, uint32_t address) {
  EXCEPTION_RECORD r = {};
  r.ExceptionCode = code;
  r.NumberParameters = params;
  r.ExceptionInformation[0] = p0;
  r.ExceptionInformation[1] = p1;
  r.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  return r;
}

TEST(GetExceptionText, NamesDetailsAndAddress) {
  struct Case {
    EXCEPTION_RECORD record;
    const wchar_t* text;
  };
  // The "Error:" line needs both code C0000005 and two parameters. With a count of 1 it is left
  // out though slot 1 holds 0x10, and a stack overflow with two parameters has none either. A
  // first parameter of 0 means read; 1 and 8 both give "Write". Codes without a name print as
  // eight hex digits.
  const Case cases[] = {
      {Record(0xC0000005, 2, 0, 0x10, 0x6A2B1C3D),
       L"EXCEPTION_ACCESS_VIOLATION\r\nError: Read address 0x00000010\r\nAddress: 6A2B1C3D"},
      {Record(0xC0000005, 2, 1, 0xDEADBEEF, 0x401000),
       L"EXCEPTION_ACCESS_VIOLATION\r\nError: Write address 0xDEADBEEF\r\nAddress: 00401000"},
      {Record(0xC0000005, 2, 8, 0x1234, 0x1234),  // execute fault: reported as a write
       L"EXCEPTION_ACCESS_VIOLATION\r\nError: Write address 0x00001234\r\nAddress: 00001234"},
      {Record(0xC0000005, 1, 0, 0x10, 0x401000), L"EXCEPTION_ACCESS_VIOLATION\r\nAddress: 00401000"},
      {Record(0xC00000FD, 2, 1, 0x10, 0x401000), L"EXCEPTION_STACK_OVERFLOW\r\nAddress: 00401000"},
      {Record(0xC0000006, 0, 0, 0, 0), L"EXCEPTION_IN_PAGE_ERRO\r\nAddress: 00000000"},
      {Record(0x80000003, 0, 0, 0, 0x7C90120E), L"EXCEPTION_BREAKPOINT\r\nAddress: 7C90120E"},
      {Record(0xE06D7363, 3, 0, 0, 0x7B012866), L"E06D7363\r\nAddress: 7B012866"},
      {Record(0x0000000A, 0, 0, 0, 1), L"0000000A\r\nAddress: 00000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(br::GetExceptionText(&c.record), c.text) << std::hex << c.record.ExceptionCode;
  }
  EXPECT_EQ(br::GetExceptionText(nullptr), L"");
}

TEST(OsNames, VersionTable) {
  struct Case {
    DWORD platform, major, minor;
    const wchar_t* csd;
    const wchar_t* name;
  };
  // On platform 1 the service pack letter, with its leading blank, picks the OSR2 and SE names,
  // and a null string counts as no letter. On platform 2, versions past the named ones, such as
  // 5.3, 6.2 and 10.0, share the "Vista Later" name. An unknown platform gives an empty name.
  const Case cases[] = {
      {0, 3, 1, L"", L"Microsoft Win32s"},
      {1, 4, 0, L" B", L"Microsoft Windows 95 OSR2"},
      {1, 4, 0, L" C", L"Microsoft Windows 95 OSR2"},
      {1, 4, 0, L" A", L"Microsoft Windows 95"},
      {1, 4, 10, L" A", L"Microsoft Windows 98 SE"},
      {1, 4, 10, nullptr, L"Microsoft Windows 98"},
      {1, 4, 90, L"", L"Microsoft Windows Me"},
      {1, 4, 91, L"", L"Microsoft Windows Me later"},
      {1, 5, 0, L"", L"Microsoft Windows Me later"},
      {2, 4, 0, L"", L"Microsoft Windows NT"},
      {2, 5, 0, L"", L"Microsoft Windows 2000"},
      {2, 5, 1, L"Service Pack 3", L"Microsoft Windows XP"},
      {2, 5, 2, L"", L"Microsoft Windows Server 2003"},
      {2, 5, 3, L"", L"Microsoft Windows Vista Later"},
      {2, 6, 0, L"", L"Microsoft Windows Vista"},
      {2, 6, 1, L"", L"Microsoft Windows Longhorn Server"},
      {2, 6, 2, L"", L"Microsoft Windows Vista Later"},
      {2, 10, 0, L"", L"Microsoft Windows Vista Later"},
      {3, 10, 0, L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(br::OsNameFromVersion(c.platform, c.major, c.minor, c.csd), c.name)
        << c.platform << " " << c.major << "." << c.minor;
  }
  // Only the low word of the build number is printed: 0x0A280A28 & 0xFFFF = 0x0A28 = 2600.
  EXPECT_EQ(br::FormatOsBuild(5, 1, 0x0A280A28, L"Service Pack 3"), L" Service Pack 3 [Build 5.1.2600]");
  // An empty service pack still leaves its blank, hence two blanks before the bracket.
  EXPECT_EQ(br::FormatOsBuild(6, 1, 7601, L""), L"  [Build 6.1.7601]");
  // For version 4.0 the service pack text is left out altogether.
  EXPECT_EQ(br::FormatOsBuild(4, 0, 1381, L"Service Pack 6"), L" [Build 4.0.1381]");
}

TEST(SystemQueries, OsInfoVersionAndUser) {
  const std::wstring info = br::GetOSInfo();
  const std::wstring name = br::GetOSName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(info.find(name), 0u);
  const size_t cpu = info.find(L"\r\nCPU: ");
  ASSERT_NE(cpu, std::wstring::npos) << br_test::Narrow(info);
  // The marker "\r\nCPU: " is 7 characters long, and the CPU name must run from there to the very
  // end of the text.
  EXPECT_EQ(info.substr(cpu + 7), br::GetCpuName());
  EXPECT_NE(info.find(L"[Build "), std::wstring::npos);

  DWORD platform = 0, major = 0, minor = 0, build = 0;
  ASSERT_TRUE(br::GetOSVersionNumbers(&platform, &major, &minor, &build));
  EXPECT_EQ(platform, 2u);
  EXPECT_GE(major, 5u);
  // The build must arrive with its high word already removed, or the "[Build ...]" text compared
  // below would not match.
  EXPECT_LE(build, 0xFFFFu);
  wchar_t expectedBuild[64];
  swprintf(expectedBuild, 64, L"[Build %lu.%lu.%lu]", major, minor, build);
  EXPECT_NE(info.find(expectedBuild), std::wstring::npos) << br_test::Narrow(info);

  wchar_t user[br::kSessionUserNameChars];
  // The filler keeps an untouched buffer from passing for a name, as the comparison below would
  // then find '#' characters.
  std::wmemset(user, L'#', br::kSessionUserNameChars);
  // The skip comes last, so the version checks above still run where the session query fails.
  if (!br::GetSessionUserName(user)) GTEST_SKIP() << "WTSQuerySessionInformationW(WTSUserName) fails here";
  EXPECT_GT(std::wcslen(user), 0u);
  wchar_t own[256];
  DWORD ownSize = 256;
  if (::GetUserNameW(own, &ownSize)) {
    EXPECT_STREQ(user, own);
  }
}

TEST(FormatDwords, EightDigitsAndABlankEach) {
  const uint32_t values[] = {0x8B104D8B, 0x1, 0xFFFFFFFF};
  // Every value is followed by a blank, the last one included, and a count of 0 gives no text at
  // all.
  EXPECT_EQ(br::FormatDwords(values, 3), L"8B104D8B 00000001 FFFFFFFF ");
  EXPECT_EQ(br::FormatDwords(values, 0), L"");
}

// ---- The context piece over memory of this process -------------------------------

class ContextText : public ::testing::Test {
 protected:
  void SetUp() override {
    // The words run from 0x11111111 to 0x88888888 and all differ, so a swapped or missing one
    // shows in the dump.
    for (uint32_t i = 0; i < 8; ++i) code[i] = 0x11111111u * (i + 1);
    for (uint32_t i = 0; i < 17; ++i) teb[i] = 0x100 + i;
    std::memset(&info, 0, sizeof(info));
    CONTEXT& c = info.ContextRecord;
    c.Eax = 0; c.Ebx = 0x7FFDF000; c.Ecx = 0x0012F5A0; c.Edx = 0x10;
    c.Esi = 0; c.Edi = 0x0012F6C4; c.Ebp = 0x0012F59C; c.Esp = 0x0012F580;
    // EIP and pTeb point at the fixture's own arrays, so both dumps read real memory of this
    // process.
    c.Eip = Address(code);
    info.pTeb = Address(teb);
    info.dwProcessId = 0xF3C;
    info.dwInitThreadId = 0xF40;
    info.dwCrashThreadId = 0xF44;
  }
  // The cast keeps 32 bits, which is a whole address in the x86 process that these register fields
  // belong to.
  static uint32_t Address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
  std::wstring Regs() const {
    wchar_t eip[16];
    // EIP is the one register whose value changes from run to run, so it is taken from `info` at
    // the time of the call. A test that changes Eip must do so before it calls Regs().
    swprintf(eip, 16, L"%08X", info.ContextRecord.Eip);
    return L"Regs:\r\nEAX=00000000, EBX=7FFDF000, ECX=0012F5A0, EDX=00000010\r\n"
           L"ESI=00000000, EDI=0012F6C4, EBP=0012F59C, ESP=0012F580, EIP=" + std::wstring(eip) + L"\r\n";
  }

  // The dumps have fixed sizes: 8 words (32 bytes) at EIP and 17 words (68 bytes) at the TEB.
  uint32_t code[8];
  uint32_t teb[17];
  br::BugInfoBlock info;
};

const wchar_t kCodeWords[] = L"11111111 22222222 33333333 44444444 55555555 66666666 77777777 88888888 ";
const wchar_t kTebWords[] =
    L"00000100 00000101 00000102 00000103 00000104 00000105 00000106 00000107 00000108 "
    L"00000109 0000010A 0000010B 0000010C 0000010D 0000010E 0000010F 00000110 ";

TEST_F(ContextText, ReadableMemoryAndExtendedInfo) {
  // The "Extended Info" part appears because the last argument isn't empty. Its text gets a line
  // end added after "line two".
  EXPECT_EQ(br::GetContextText(info, ::GetCurrentProcess(), L"line one\r\nline two"),
            Regs() + L"\r\nDWORDs at CS:EIP:\r\n" + kCodeWords +
                L"\r\npid=00000F3C init_tid=00000F40 crashtid=00000F44\r\nDWORDs at teb:\r\n" + kTebWords +
                L"\r\nExtended Info:\r\nline one\r\nline two\r\n");
}

TEST_F(ContextText, UnreadableMemoryIsMarkedAndTheRestStays) {
  info.ContextRecord.Eip = 0x10;
  info.pTeb = 0xFFFFF000;
  // Registers and ids come from the block itself, so they print even when neither address can be
  // read. With empty extended text the report ends after the TEB part, without a heading.
  EXPECT_EQ(br::GetContextText(info, ::GetCurrentProcess(), L""),
            Regs() + L"\r\nDWORDs at CS:EIP:\r\n(failed to read)"
                     L"\r\npid=00000F3C init_tid=00000F40 crashtid=00000F44\r\nDWORDs at teb:\r\n(failed to read)\r\n");

}

TEST_F(ContextText, CodeEndingBeforeItsThirtyTwoBytesCountsAsUnreadable) {
  uint8_t* region = static_cast<uint8_t*>(::VirtualAlloc(nullptr, 0x2000, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(region, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(::VirtualProtect(region + 0x1000, 0x1000, PAGE_NOACCESS, &old));
  uint32_t probe = 0;
  SIZE_T got = 0;
  // Where protected pages can be read anyway, the short read can't be produced. The region is
  // freed first because GTEST_SKIP returns from the test.
  if (::ReadProcessMemory(::GetCurrentProcess(), region + 0x1000, &probe, 4, &got)) {
    ::VirtualFree(region, 0, MEM_RELEASE);
    GTEST_SKIP() << "ReadProcessMemory reads PAGE_NOACCESS pages here (Wine)";
  }
  // Only 16 of the 32 bytes lie in the readable page. The four words that could be read must not
  // be printed: a short read counts as a failed one.
  info.ContextRecord.Eip = Address(region + 0x1000 - 16);
  const std::wstring text = br::GetContextText(info, ::GetCurrentProcess(), L"");
  EXPECT_NE(text.find(L"DWORDs at CS:EIP:\r\n(failed to read)\r\n"), std::wstring::npos);
  // The failed code dump must not affect the TEB dump after it.
  EXPECT_NE(text.find(std::wstring(L"DWORDs at teb:\r\n") + kTebWords + L"\r\n"), std::wstring::npos);
  ::VirtualFree(region, 0, MEM_RELEASE);
}

}  // namespace
