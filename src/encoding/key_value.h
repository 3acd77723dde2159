// The two-pair key=value parser for the server's replies ("name1=v1&name2=v2", the
// pairs in either order).
#pragma once

#include <string>

// Assigns the value of the pair named `name1` to *value1 and of `name2` to *value2
// (names compared without regard to case; a value keeps everything after its first
// "="). True when the second pair was reached: a text with exactly two pairs. A
// second pair without "=" or with another name still gives true and leaves its
// out-value as it was. An empty text, a single pair or more than two pairs give
// false (logged, except for the empty text). Pure; reads only inside `text`.
bool ParseKeyValueA(const std::string& name1, const std::string& name2, std::string* value1,
                    std::string* value2, std::string text);

// Case-insensitive equality of two texts in the system code page: ASCII letters
// are folded; a double-byte character must match exactly, so its trail byte is
// never mistaken for a letter. Exposed for tests.
bool EqualsIgnoreCaseA(const std::string& a, const std::string& b);
