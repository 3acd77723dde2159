// The module table of the crashed process, made from its loader list as the one
// bounded walk found it (analysis/loader_list.h, held by analysis/target_process.h),
// and the two file queries each line carries.
//
// The loader list lives in the crashed process and may be damaged: the walk visits
// at most kMaxLoaderEntries entries and stops at an entry it has seen before, and an
// entry whose names cannot be read gives no line. Runs on the artefacts thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "analysis/loader_list.h"

namespace br {

// One "[%08X,%06X] path [version,stamp] [size]\r\n" line per module of the walked
// list whose names could be read (LoaderModule::named), in list order.
std::wstring FormatModuleList(const LoaderList& modules);

// "%d.%d.%d.%d" file version followed by ",YYYY-MM-DD hh:mm:ss GMT" link time
// stamp; either part may be empty. Empty when the file cannot be opened.
std::wstring GetFileVersionAndStamp(const wchar_t* path);

// The stamp part alone for a link time stamp (seconds since 1970, UTC), or empty
// when it does not convert to a calendar time.
std::wstring FormatLinkStamp(uint32_t secondsSince1970);

// Size of the file in bytes; 0 when the path is null or empty or it cannot be opened.
uint64_t GetFileSize64(const wchar_t* path);

}  // namespace br
