// The product id of the first physical disk, one of the three inputs of the machine
// identifier.
#pragma once

#include <cstddef>
#include <string>

namespace br {

// Queries \\.\PhysicalDrive0 for its storage device descriptor (no access rights are
// needed for that) and gives its product id. False with empty text on any failure,
// including a product id that does not begin with a letter or digit. Thread-safe.
bool GetHarddiskID(std::string* text);

// The product-id rule over a returned descriptor: `returned` bytes of `buffer` are
// valid. The id offset (at byte 16) must point inside the returned data and the text
// there (ended by a NUL or by the end of the data) must begin with an ASCII letter or
// digit; otherwise the result is empty. Never reads past `returned`.
std::string ProductIdFromDescriptor(const unsigned char* buffer, size_t returned);

}  // namespace br
