// A fixed-seed run of crash records with random bytes at random offsets, laid out by a
// host that then really crashes: the reporter never hangs, lets the host go every time
// and refuses exactly the records its checks refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "robustness/hostile_run.h"

namespace {

constexpr uint32_t kSeed = 20261224;
constexpr int kCases = 150;
constexpr int kWorkers = 5;

// Where the bytes go: anywhere in the record but the option bits (a run without the
// silent bit would wait for a user), the fields its loading checks, or its pointers.
uint32_t PickOffset(std::mt19937& random) {
  static const uint32_t kLoading[] = {0, 1, 2, 3, 1492, 1493, 1495, 1497, 1499, 1501, 1503,
                                      1505, 1507, 1508, 1509, 1511};
  static const uint32_t kPointers[] = {8, 11, 12, 15, 19, 24, 27, 32, 35, 40, 43, 60, 63, 64, 67,
                                       272, 308, 311, 312, 315, 324, 327, 844, 845, 847, 1524, 1527};
  switch (random() % 4) {
    case 0: return kLoading[random() % (sizeof(kLoading) / sizeof(kLoading[0]))];
    case 1: return kPointers[random() % (sizeof(kPointers) / sizeof(kPointers[0]))];
    default: {
      uint32_t offset = random() % 1700;
      return offset >= 4 && offset < 8 ? offset + 4 : offset;
    }
  }
}

TEST(MutatedRecords, EveryRunEndsAsTheRecordChecksSay) {
  std::mt19937 random(kSeed);
  std::vector<hostile::Case> cases;
  for (int i = 0; i < kCases; ++i) {
    hostile::Case c;
    c.name = "bytes_" + std::to_string(i);
    c.args = L"--exe-path C:\\nowhere\\" + br_test::Widen(c.name) + L".exe";
    const int count = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < count; ++k) {
      wchar_t op[48];
      _snwprintf(op, 47, L" --byte %u=%02X", PickOffset(random), static_cast<unsigned>(random() & 0xFF));
      op[47] = 0;
      c.args += op;
    }
    c.decide = hostile::ByRecordChecks;
    cases.push_back(c);
  }
  const std::vector<hostile::Result> results = hostile::RunAll(cases, kWorkers);
  hostile::PrintFigures("mutated records", cases, results);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].failure, "") << cases[i].name << ": " << br_test::Narrow(cases[i].args);
  }
}

}  // namespace
