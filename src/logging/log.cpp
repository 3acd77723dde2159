// Temporary: replaced by the real log writer.
#include "logging/log.h"

int Log(const wchar_t*, const wchar_t*, ...) { return 0; }

namespace br {
uint32_t GetLogRunId() { return 1; }
void FlushLog() {}
}  // namespace br
