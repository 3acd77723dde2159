// The sample host's crash DLL: two known call chains that end in a read access
// violation inside the DLL, one built with frame pointers and one without. Exported
// undecorated so the host can find them (and their addresses) with GetProcAddress.
#pragma once

#ifdef BR_CRASH_DLL_BUILD
#define BR_CRASH_DLL_API extern "C" __declspec(dllexport)
#else
#define BR_CRASH_DLL_API extern "C" __declspec(dllimport)
#endif

// The address that is read to crash.
#define BR_CRASH_DLL_BAD_ADDRESS 0x00000030u

// DllLevel1 -> DllLevel2 -> DllCrash (frame pointers).
BR_CRASH_DLL_API int DllLevel1(int value);
BR_CRASH_DLL_API int DllLevel2(int value);
BR_CRASH_DLL_API int DllCrash(int value);
// DllNofpLevel1 -> DllNofpLevel2 -> DllNofpCrash (no frame pointers).
BR_CRASH_DLL_API int DllNofpLevel1(int value);
BR_CRASH_DLL_API int DllNofpLevel2(int value);
BR_CRASH_DLL_API int DllNofpCrash(int value);

// The sample's log-collection routine (log_routine.cpp), exported undecorated as
// "DllCollectLogs" (stdcall, eight arguments, the callee pops them).
