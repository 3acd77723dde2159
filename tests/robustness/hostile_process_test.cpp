// A fixed-seed run of hosts that mislead the reporter by what their record points at
// (sizes, offsets and pointers past its end, into unmapped memory, at page edges), by
// a damaged loader list or stack, and by malformed command lines: every run ends, the
// host is let go every time, and the outcome is the expected one.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "robustness/hostile_run.h"

namespace {

using hostile::Expect;

// Case draws use raw mt19937 output with a modulus, no library distribution, so one seed gives the
// same cases with every standard library. Adding or removing a field or value shifts the draws and
// changes what a given put_N holds.
constexpr uint32_t kSeed = 1224;
constexpr int kPutCases = 90;
// Each worker thread spends its time waiting for its own host and then that host's reporter, so
// this is also the number of hosts alive at once.
constexpr int kWorkers = 4;

struct Field {
  // Byte offset in the record, passed to the host in decimal. The last one, 1524, plus four bytes
  // gives 1528, the smallest size ByRecordChecks accepts.
  uint32_t offset;
  const wchar_t* name;
};

// The record's sizes, offsets and pointers (the option bits stay: silent, no restart).
const Field kFields[] = {
    {0, L"dwSize"},          {8, L"dwStackBase"},   {12, L"dwStackLimit"},   {16, L"dwProcessId"},
    {24, L"dwCrashThreadId"}, {32, L"pTeb"},        {40, L"pPeb"},           {60, L"ExceptionAddress"},
    {64, L"NumberParameters"}, {272, L"SegFs"},     {308, L"Ebp"},           {312, L"Eip"},
    {324, L"Esp"},           {844, L"pExceptionPointers"}, {1492, L"offAppName"},
    {1500, L"offRestartPath"}, {1508, L"offExePath"}, {1524, L"pExtendedInfo"},
};

// Passed to the host as text; the plain numbers are hexadecimal. Three of them sit at the size
// limits when drawn for dwSize: 5F7 is 1527, one too small; FFFFF is the largest size allowed;
// 100000 is the first refused.
const wchar_t* const kValues[] = {
    L"0", L"FFFFFFFF", L"FFFFFFFC", L"7FFF0000", L"20000000", L"unmapped", L"noaccess",
    L"end", L"end-2", L"end-4", L"end-1000", L"record", L"record+5F8", L"pointers",
    L"fakepointers", L"esp", L"esp+10000", L"stackbase", L"stackbase-4", L"stacklimit",
    L"stackbase^7F000000", L"teb", L"100000", L"FFFFF", L"5F7",
};

// Case names must stay distinct and fit for a file name, since each also becomes the exe path and
// the tag of the run's temp folder.
std::vector<hostile::Case> Cases() {
  std::mt19937 random(kSeed);
  std::vector<hostile::Case> cases;
  // When `decide` is given, RunAll takes its answer and ignores `expect`.
  auto add = [&cases](const std::string& name, const std::wstring& args, Expect expect,
                      Expect (*decide)(const hostile::Run&) = nullptr) {
    hostile::Case c;
    c.name = name;
    c.args = L"--exe-path C:\\nowhere\\" + br_test::Widen(name) + L".exe " + args;
    c.expect = expect;
    c.decide = decide;
    cases.push_back(c);
  };
  for (int i = 0; i < kPutCases; ++i) {
    std::wstring args;
    // One to three writes per case. The same field may be drawn twice, and the case then carries
    // both options in the order drawn.
    const int count = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < count; ++k) {
      const Field& f = kFields[random() % (sizeof(kFields) / sizeof(kFields[0]))];
      args += L" --put " + std::to_wstring(f.offset) + L"=" +
              kValues[random() % (sizeof(kValues) / sizeof(kValues[0]))];
    }
    // The outcome hangs on the values drawn, so it is worked out after the run from what the host
    // printed. A dwSize of 5F7 means a refusal; a wild stack base alone still means a report.
    add("put_" + std::to_string(i), args, Expect::kReport, hostile::ByRecordChecks);
  }
  for (const wchar_t* kind : {L"selfloop", L"ring", L"wild"}) {
    add("loader_" + br_test::Narrow(kind), std::wstring(L"--loader ") + kind, Expect::kReport);
    // The same loader damage again, now with an overwritten stack, so the reporter meets both in
    // one run.
    add("loader_" + br_test::Narrow(kind) + "_stack", std::wstring(L"--loader ") + kind +
        L" --stack garbage --seed 99", Expect::kReport);
  }
  add("stack_selfloop", L"--stack selfloop", Expect::kReport);
  for (int seed = 1; seed <= 12; ++seed) {
    add("stack_garbage_" + std::to_string(seed), L"--stack garbage --seed " + std::to_wstring(seed),
        Expect::kReport);
  }
  add("private_stack", L"--private-stack", Expect::kReport);
  // Offset 8 is the stack base, which ByRecordChecks does not look at, so a fixed expectation is
  // enough.
  add("private_stack_wild_bounds", L"--private-stack --put 8=FFFFFFFF", Expect::kReport);

  // Command lines: the reporter's arguments as a hostile host may give them.
  const struct {
    const char* name;
    // The names in braces go to the host as they stand. Null marks the one line too long to write
    // here, built in the loop below.
    const wchar_t* line;
    Expect expect;
  } kLines[] = {
      {"no_arguments", L"", Expect::kRefuse},
      {"prefix_only", L"/buginfo:", Expect::kRefuse},
      {"three_values", L"/buginfo:{event}:{process}:{record}", Expect::kRefuse},
      {"not_hex", L"/buginfo:{event}:{process}:zz:{pid}", Expect::kRefuse},
      {"upper_case_prefix", L"/BUGINFO:{event}:{process}:{record}:{pid}", Expect::kRefuse},
      {"record_at_0", L"/buginfo:{event}:{process}:00000000:{pid}", Expect::kRefuse},
      {"record_unmapped", L"/buginfo:{event}:{process}:{unmapped}:{pid}", Expect::kRefuse},
      {"record_in_free_memory", L"/buginfo:{event}:{process}:{end}:{pid}", Expect::kRefuse},
      {"pseudo_process", L"/buginfo:{event}:FFFFFFFF:{record}:{pid}", Expect::kRefuse},
      {"pseudo_thread", L"/buginfo:{event}:FFFFFFFE:{record}:{pid}", Expect::kRefuse},
      {"pseudo_token", L"/buginfo:{event}:FFFFFFFC:{record}:{pid}", Expect::kRefuse},
      {"handle_of_other_process", L"/buginfo:{event}:{other}:{record}:{pid}", Expect::kRefuse},
      {"pid_of_other_process", L"/buginfo:{event}:{process}:{record}:{otherpid}", Expect::kRefuse},
      {"process_handle_is_event", L"/buginfo:{event}:{event}:{record}:{pid}", Expect::kRefuse},
      {"process_handle_unused_value", L"/buginfo:{event}:00ABCDEC:{record}:{pid}", Expect::kRefuse},
      {"pid_overflows", L"/buginfo:{event}:{process}:{record}:99999999999", Expect::kRefuse},
      {"long_argument", nullptr, Expect::kRefuse},
      {"valid", L"/buginfo:{event}:{process}:{record}:{pid}", Expect::kReport},
      {"opened_by_pid", L"/buginfo:{event}:0:{record}:{pid}", Expect::kReport},
      {"extra_value", L"/buginfo:{event}:{process}:{record}:{pid}:77", Expect::kReport},
      {"junk_around", L"junk /buginfo:{event}:{process}:{record}:{pid} more", Expect::kReport},
      {"with_ext", L"/buginfo:{event}:{process}:{record}:{pid} /extinfo:{ext}", Expect::kReport},
      {"ext_first", L"/extinfo:{ext} /buginfo:{event}:{process}:{record}:{pid}", Expect::kReport},
      {"ext_unmapped", L"/buginfo:{event}:{process}:{record}:{pid} /extinfo:{unmapped}", Expect::kReport},
      {"ext_not_hex", L"/buginfo:{event}:{process}:{record}:{pid} /extinfo:zz", Expect::kReport},
      {"bad_then_good", L"/buginfo:{event}:FFFFFFFF:{record}:{pid} /buginfo:{event}:{process}:{record}:{pid}",
       Expect::kReport},
      {"event_is_process", L"/buginfo:{process}:{process}:{record}:{pid} /buginfo:{event}:{process}:{record}:{pid}",
       Expect::kReport},
  };
  for (const auto& l : kLines) {
    // 5000 digits with no colon: one huge first value and none of the others.
    std::wstring line = l.line ? l.line : L"/buginfo:" + std::wstring(5000, L'7');
    // Quoted so that a line with spaces, or the empty one, stays a single argument of --cmdline.
    add(std::string("cmdline_") + l.name, L"--cmdline " + br_test::Quote(line), l.expect);
  }
  return cases;
}

TEST(HostileProcesses, EveryRunEndsWithTheExpectedOutcome) {
  const std::vector<hostile::Case> cases = Cases();
  const std::vector<hostile::Result> results = hostile::RunAll(cases, kWorkers);
  // Printed ahead of the checks, so the figures appear for failing runs too.
  hostile::PrintFigures("hostile processes", cases, results);
  for (size_t i = 0; i < results.size(); ++i) {
    // EXPECT rather than ASSERT lets one run list every failing case, with the arguments needed to
    // repeat it.
    EXPECT_EQ(results[i].failure, "") << cases[i].name << ": " << br_test::Narrow(cases[i].args);
  }
}

}  // namespace
