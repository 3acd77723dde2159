// Entry of every test program: gives the process a fresh temporary folder (TMP and
// TEMP, which GetTempPathW follows) so tests never see each other's files, then runs
// GoogleTest.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/test_util.h"

namespace br_test {
void SetProcessTempDir(const std::wstring& dir);
}

int wmain(int argc, wchar_t** argv) {
  wchar_t base[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, base);
  wchar_t name[64];
  swprintf(name, 64, L"brtest_%lu_%lu\\", GetCurrentProcessId(), GetTickCount());
  std::wstring dir = std::wstring(base) + name;
  CreateDirectoryW(dir.c_str(), nullptr);
  SetEnvironmentVariableW(L"TMP", dir.c_str());
  SetEnvironmentVariableW(L"TEMP", dir.c_str());
  br_test::SetProcessTempDir(dir);

  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (rc == 0 && !GetEnvironmentVariableW(L"BR_KEEP_TEMP", nullptr, 0)) br_test::RemoveTree(dir);
  return rc;
}
