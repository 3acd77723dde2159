// Shared by crash_record_fixture.exe (which lays the records out in its memory) and the
// loader tests (which load them): the names of the crafted records and the tables of
// strings some of them carry.
#pragma once

#include <cstdint>

namespace crash_fixture {

constexpr uint32_t kLogRunId = 4000000000u;

// Restart command lines: which ones make GetCrashModuleName report the run id.
struct CmdLineCase {
  const wchar_t* cmdLine;
  bool reportsRunId;
};
constexpr CmdLineCase kCmdLineCases[] = {
    {L"orvexapp.exe", true},       {L"ORVEXAPP.EXE", true},
    {L"OrvexApp.Exe", true},       {L"orvexapp.exe -silent", false},
    {L"C:\\Orvex\\orvexapp.exe", false}, {L"orvexapp", false},
    {L"", false},
};

// Executable paths: which ones are the Nuvo client.
struct ExePathCase {
  const wchar_t* exePath;
  bool isNuvo;
};
constexpr ExePathCase kExePathCases[] = {
    {L"C:\\Program Files\\Nuvo\\Nuvo.exe", true}, {L"Nuvo", true},
    {L"D:/apps/Nuvo.EXE", true},                  {L"C:\\x\\nuvo.exe", false},
    {L"C:\\Nuvo.exe\\Other.exe", false},          {L"C:\\x\\Nuvo.exe.bak", false},
    {L"", false},
};

}  // namespace crash_fixture
