// Writing a whole buffer to a file.
#pragma once

#include <windows.h>

#include <cstddef>

namespace br {

// Writes all `size` bytes at the file pointer, going on after short writes (what
// fitted) until the system says why the rest does not: false with its error as the
// last error (ERROR_WRITE_FAULT when it wrote nothing and said nothing).
bool WriteAll(HANDLE file, const void* data, size_t size);

}  // namespace br
