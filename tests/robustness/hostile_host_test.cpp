// The real reporter against a host that really crashes after misleading it: damaged
// loader lists, stack bounds that cannot be the stack's, wild exception pointers,
// handles that name the wrong process, a crash on a private stack. Every run ends,
// lets the host go, comes to the expected outcome and leaves its log on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "robustness/hostile_run.h"
#include "support/test_util.h"

namespace {

using hostile::Expect;

struct NamedCase {
  const char* name;
  const wchar_t* args;
  Expect expect;
  const char* logLine;  // a line the reporter's log must hold ("" for none)
};

class HostileHost : public testing::TestWithParam<NamedCase> {};

std::wstring Widen(const char* text) { return br_test::Widen(text); }

TEST_P(HostileHost, EndsWithTheExpectedOutcomeAndItsLog) {
  const NamedCase& c = GetParam();
  const std::wstring tag = Widen(c.name);
  hostile::ReporterCopy reporter(tag);
  ASSERT_TRUE(reporter.ok());
  // Plain file names after a title of the case's own: the report files are found by name.
  const std::wstring exe = L"C:\\nowhere\\" + tag + L".exe";
  hostile::Run run = hostile::RunHost(L"--flags 7 --exe-path " + br_test::Quote(exe) +
                                          L" --reporter " + br_test::Quote(reporter.path()) + L" " +
                                          c.args,
                                      tag);
  EXPECT_EQ(hostile::Check(run, c.expect), "");
  std::printf("%s: %lu ms\n", c.name, static_cast<unsigned long>(run.totalMs));

  const std::string log = reporter.LogText();
  EXPECT_NE(log.find("bugreport: "), std::string::npos) << "no log kept";
  if (*c.logLine) {
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  }

  const std::wstring reportDir = br_test::ProcessTempDir() + L"Velmora\\";
  std::string text;
  const bool haveText = br_test::ReadFileBytes(reportDir + tag + L".txt", &text);
  if (c.expect == Expect::kReport) {
    ASSERT_TRUE(haveText) << "no report text";
    EXPECT_NE(text.find("CallStack:"), std::string::npos);
    EXPECT_NE(text.find("Crash Signature: "), std::string::npos);
    // No dump copied a "stack" of hundreds of megabytes.
    WIN32_FILE_ATTRIBUTE_DATA dump = {};
    if (GetFileAttributesExW((reportDir + tag + L".dmp").c_str(), GetFileExInfoStandard, &dump)) {
      EXPECT_EQ(dump.nFileSizeHigh, 0u);
      EXPECT_LT(dump.nFileSizeLow, 16u * 1024 * 1024);
    }
  } else {
    EXPECT_FALSE(haveText);
  }
}

const NamedCase kNamedCases[] = {
    {"plain_crash", L"", Expect::kReport, "crash artefacts written"},
    // A load-order list that never leads back to its head.
    {"loader_entry_links_to_itself", L"--loader selfloop", Expect::kReport,
     "does not close within 4096 entries, dump not written"},
    {"loader_ring_of_20000", L"--loader ring", Expect::kReport,
     "does not close within 4096 entries, dump not written"},
    {"loader_link_into_unmapped_memory", L"--loader wild", Expect::kReport, "crash artefacts written"},
    // Stack bounds in the record that cannot be the crashed thread's.
    {"stack_bounds_ffffffff_7fff0000", L"--put 8=FFFFFFFF --put 12=7FFF0000", Expect::kReport,
     "Stack bounds of the record not used (esp outside the bounds)"},
    {"stack_base_top_byte_wrong", L"--put 8=stackbase^7F000000", Expect::kReport,
     "Stack bounds of the record not used"},
    {"stack_limit_above_base", L"--put 12=stackbase+1000", Expect::kReport,
     "Stack bounds of the record not used (limit not below base)"},
    {"stack_base_20000000", L"--put 8=20000000", Expect::kReport,
     "Stack bounds of the record not used"},
    // Wild exception pointers: the dump takes the record's copies, the report is written.
    {"exception_pointers_0", L"--put 844=0", Expect::kReport,
     "Exception pointers at 00000000 not usable"},
    {"exception_pointers_ffffffff", L"--put 844=FFFFFFFF", Expect::kReport,
     "Exception pointers at FFFFFFFF not usable"},
    {"exception_pointers_fffffffc", L"--put 844=FFFFFFFC", Expect::kReport,
     "Exception pointers at FFFFFFFC not usable"},
    {"exception_pointers_unmapped", L"--put 844=unmapped", Expect::kReport, "not usable, dump takes"},
    // Readable, but the exception record claims more parameters than it holds; the
    // record's own copy claims as many.
    {"exception_record_with_65535_parameters", L"--put 844=fakepointers", Expect::kReport,
     "not usable, dump takes"},
    {"record_copy_with_huge_parameter_count", L"--put 844=0 --put 64=7FFFFFFF", Expect::kReport,
     "not usable, dump takes"},
    // Handles that do not name the crashed process.
    {"process_pseudo_handle", L"--cmdline /buginfo:{event}:FFFFFFFF:{record}:{pid}", Expect::kRefuse,
     "Crash process handle refused (pseudo-handle)"},
    {"process_handle_of_another_process", L"--cmdline /buginfo:{event}:{other}:{record}:{pid}",
     Expect::kRefuse, "Crash process handle refused (names another process than the process id)"},
    {"process_id_of_another_process", L"--cmdline /buginfo:{event}:{process}:{record}:{otherpid}",
     Expect::kRefuse, "Crash process handle refused (names another process than the process id)"},
    {"process_handle_is_an_event", L"--cmdline /buginfo:{event}:{event}:{record}:{pid}",
     Expect::kRefuse, "Crash process handle refused (not a process handle)"},
    // Damaged frames above the fault.
    {"stack_frame_links_to_itself", L"--stack selfloop", Expect::kReport, "crash artefacts written"},
    {"stack_frames_overwritten", L"--stack garbage --seed 7", Expect::kReport, "crash artefacts written"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileHost, testing::ValuesIn(kNamedCases),
                         [](const testing::TestParamInfo<NamedCase>& info) { return std::string(info.param.name); });

// A host that crashed on a stack of its own and names its bounds: they are put in
// force, and the walk finds the frames there. Without them the same crash has no
// frames at all (the thread's own bounds do not hold its ESP).
TEST(HostileHostPrivateStack, RecordBoundsOfAPrivateStackAreUsed) {
  const std::wstring reportDir = br_test::ProcessTempDir() + L"Velmora\\";
  std::string withBounds, withoutBounds;
  for (int named = 1; named >= 0; --named) {
    const std::wstring tag = named ? L"private_named" : L"private_unnamed";
    hostile::Run run = hostile::RunHost(L"--flags 7 --private-stack --exe-path C:\\nowhere\\" + tag +
                                            L".exe" + (named ? L"" : L" --put 8=0 --put 12=0"),
                                        tag);
    EXPECT_EQ(hostile::Check(run, Expect::kReport), "");
    ASSERT_TRUE(br_test::ReadFileBytes(reportDir + tag + L".txt", named ? &withBounds : &withoutBounds));
  }
  auto callStack = [](const std::string& text) {
    size_t from = text.find("CallStack:\r\n");
    size_t to = text.find("\r\nRegs:", from);
    return from == std::string::npos || to == std::string::npos ? std::string("?")
                                                                : text.substr(from + 12, to - from - 12);
  };
  const std::string named = callStack(withBounds);
  EXPECT_NE(named.find("hostile_host.exe: "), std::string::npos) << named;
  EXPECT_GE(std::count(named.begin(), named.end(), '\n'), 3) << named;
  EXPECT_EQ(callStack(withoutBounds), "") << callStack(withoutBounds);
}

}  // namespace
