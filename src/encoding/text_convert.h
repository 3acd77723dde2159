// Conversions between the program's UTF-16 texts and the 8-bit texts of the
// protocol, files and ZIP names, plus small text helpers shared by every subsystem.
//
// All functions are pure and safe from any thread. None throws: when memory runs
// out the result is empty (or the output unchanged).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// UTF-8 (up to the first NUL) to UTF-16 through the system converter; invalid
// sequences become U+FFFD as the system does it. Null or empty input: empty.
std::wstring Utf8ToWide(const char* text);
std::wstring Utf8ToWide(const std::string& text);

// UTF-16 (up to the first NUL) to UTF-8 with our own encoder, so the result does
// not depend on the system's handling of broken text: an unpaired surrogate is
// written as the 3-byte form of its own value. The result holds at most maxBytes
// bytes: the first character (or surrogate pair) that would not fit ends the text,
// so it is always cut on a character boundary and a pair is never split.
std::string WideToUtf8(const wchar_t* text, size_t maxBytes = 0x7FFFFFFF);
std::string WideToUtf8(const std::wstring& text, size_t maxBytes = 0x7FFFFFFF);

// Text in the system code page (up to the first NUL) to UTF-16. ASCII is copied
// directly; from the first byte of 0x80 or more the rest goes through the system
// converter, and when that gives nothing, through AnsiBytesToWideLossy.
std::wstring AnsiToWide(const char* text);
std::wstring AnsiToWide(const std::string& text);

// The last-resort conversion of AnsiToWide, exposed for tests: a byte below 0x80
// becomes that character; a byte of 0x80 or more becomes '?' and the byte after it
// (taken as the second half of a double-byte character) is skipped. Reads exactly
// `length` bytes at most.
std::wstring AnsiBytesToWideLossy(const char* bytes, size_t length);

// `text` with every character through towlower (the run-time's case table).
std::wstring LowerCaseText(std::wstring text);

// Splits `text` at every occurrence of `separator` into `list` (cleared first).
// "a;;b" at ";" gives "a", "", "b"; a text without the separator gives itself; an
// empty text gives an empty list. An empty separator cannot split anything: the
// whole text is the one element.
void SplitString(const std::wstring& text, const std::wstring& separator,
                 std::vector<std::wstring>* list);

// 32 upper-case hexadecimal digits, high nibble first.
std::wstring BytesToHex(const unsigned char bytes[16]);

// Bounded concatenation into a fixed UTF-16 buffer of `capacity` characters
// (terminator included): appends `source` character by character as long as the
// result stays below the capacity, so the buffer is always terminated and the
// excess is cut off. A buffer that holds no terminator within its capacity, a null
// buffer or source, or a capacity of 0 leave everything unchanged. Returns the
// number of characters appended.
size_t AppendBounded(wchar_t* buffer, const wchar_t* source, size_t capacity);

// The path-buffer variant: clears `buffer` (which must hold kPathBufferChars
// characters) and appends `source` within that capacity.
constexpr size_t kPathBufferChars = 260;
size_t AssignBounded(wchar_t* buffer, const wchar_t* source);
