// In-memory ZIP archive writer for the detail package: raw deflate entries, local
// headers, central directory and end record in their simplest form (no data
// descriptors, extra fields, comments or ZIP64).
//
// One writer per package, used from one thread. A failed entry is simply missing:
// nothing is appended before an entry's data are complete, so the archive stays
// consistent. Nothing throws; failures are logged and answered with false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class ZipWriter {
 public:
  // Adds `length` bytes under `name` (8-bit text as given; every "\" becomes "/",
  // a name ending in "/" is marked as a folder). An empty entry is stored, anything
  // else deflated. False when compression fails, the name is longer than a ZIP
  // header can say (65535 bytes) or the archive already holds 65535 entries.
  bool AddMemoryEntry(const std::string& name, const void* bytes, size_t length);

  // Adds the file at `path` under `name`, read and compressed a piece at a time. False
  // when the path is empty, the file cannot be opened, is larger than 5 MiB outside
  // internal mode, or a read fails. An empty file adds nothing and still answers true,
  // and so does an entry that could not be compressed (both logged).
  bool AddFileEntry(const std::wstring& path, const std::string& name);

  // Sets *out to the whole archive and empties the writer. With no entries (or
  // without memory for the archive) answers false and leaves *out untouched.
  // The archive is finished in place: its data are never held twice.
  bool FinishArchive(std::string* out);

  uint32_t entryCount() const { return entryCount_; }

 private:
  using PieceSink = std::function<bool(const void* bytes, size_t length)>;
  // Gives the entry's bytes to the sink in order; false when they cannot all be had.
  using PieceSource = std::function<bool(const PieceSink& put)>;
  // Adds an entry of about `length` bytes (the most the source gives) from `source`.
  bool AddEntry(const std::string& name, size_t length, const PieceSource& source);

  std::string local_;    // local headers, names and entry data, in entry order
  std::string central_;  // central-directory headers and names, in entry order
  uint32_t entryCount_ = 0;
};

// The same operations in the call form the packaging code uses.
inline bool AddMemoryEntry(ZipWriter& writer, const std::string& name, const void* bytes, size_t length) {
  return writer.AddMemoryEntry(name, bytes, length);
}
inline bool AddFileEntry(ZipWriter& writer, const std::wstring& path, const std::string& name) {
  return writer.AddFileEntry(path, name);
}
inline bool FinishArchive(ZipWriter& writer, std::string* out) { return writer.FinishArchive(out); }

// Largest file AddFileEntry takes outside internal mode.
constexpr uint64_t kZipFileSizeLimit = 0x500000;
