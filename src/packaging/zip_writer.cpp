/*
 * Builds a ZIP archive in memory from byte buffers and files. Each entry goes into two strings
 * that grow together: local_ takes header, name and data, and central_ takes the matching
 * directory record, which points back into local_ by offset. AddFileEntry reads a file into a
 * buffer and hands it to AddMemoryEntry, which compresses it with DeflateRaw and writes the header
 * fields through Put16 and Put32. FinishArchive joins both strings, adds the end record and leaves
 * the writer empty, ready for another archive.
 */
#include "packaging/zip_writer.h"

#include <windows.h>

#include <zlib.h>

#include <exception>
#include <memory>

#include "core/internal_mode.h"
#include "base/scoped_handle.h"
#include "logging/log.h"
#include "encoding/text_convert.h"

namespace {

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint16_t kVersion = 20;
// A DOS date holds the year since 1980 from bit 9, the month from bit 5 and the day from bit 0: 0
// << 9 | 1 << 5 | 1 gives 0x0021.
constexpr uint16_t kDosDate = 0x0021;  // 1 January 1980, time 0
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kDeflateChunk = 4096;
constexpr uint16_t kUtf8NameFlag = 0x0800;  // general-purpose bit 11
constexpr uint32_t kMaxEntries = 0xFFFF;  // the end record counts entries in 16 bits

// ZIP numbers are little-endian, and writing them byte by byte gives that order on any host. Put32
// of 0x04034B50 appends the bytes 50 4B 03 04.
void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Raw deflate (no zlib header or trailer) of the whole input as one stream.
bool DeflateRaw(const void* bytes, size_t length, std::string* out, int* zlibResult) {
  z_stream stream = {};
  // Negative window bits ask zlib for a bare deflate stream, the form ZIP method 8 expects; 15
  // would wrap it in a zlib header and checksum. When this call fails there is no state to
  // release, so deflateEnd is skipped.
  int rc = deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    *zlibResult = rc;
    return false;
  }
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);
  unsigned char chunk[kDeflateChunk];
  bool ok = true;
  try {
    out->reserve(deflateBound(&stream, static_cast<uLong>(length)));
    for (;;) {
      stream.next_out = chunk;
      stream.avail_out = sizeof(chunk);
      // Input is consumed first, then Z_FINISH repeats until Z_STREAM_END. Every turn has an empty
      // chunk to fill, so 10000 compressed bytes need at least three turns.
      rc = deflate(&stream, stream.avail_in > 0 ? Z_NO_FLUSH : Z_FINISH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        ok = false;
        break;
      }
      out->append(reinterpret_cast<char*>(chunk), sizeof(chunk) - stream.avail_out);
      if (rc == Z_STREAM_END) break;
    }
  } catch (const std::exception&) {
    // Caught here so that deflateEnd below still runs; returning from the handler would leak
    // zlib's state.
    rc = Z_MEM_ERROR;
    ok = false;
  }
  deflateEnd(&stream);
  *zlibResult = rc;
  return ok;
}

}  // namespace

bool ZipWriter::AddMemoryEntry(const std::string& name, const void* bytes, size_t length) {
  // The headers hold the name length in 16 bits. Turning the slashes below keeps the length, so
  // checking the original name is enough.
  if (name.size() > 0xFFFF) {
    Log(BR_LOG_MODULE, L"add zip. name too long (%lu bytes)", static_cast<unsigned long>(name.size()));
    return false;
  }
  if (entryCount_ >= kMaxEntries) {
    Log(BR_LOG_MODULE, L"add zip. too many entries, [%s]", Utf8ToWide(name).c_str());
    return false;
  }
  if (length > 0 && bytes == nullptr) {
    Log(BR_LOG_MODULE, L"add zip. no data, [%s]", Utf8ToWide(name).c_str());
    return false;
  }
  try {
    std::string entryName(name);
    for (char& c : entryName) {
      if (c == '\\') c = '/';
    }
    bool isFolder = !entryName.empty() && entryName.back() == '/';
    // Names are UTF-8; readers are told so only when it matters, so plain ASCII
    // entries stay exactly as they always were.
    bool nonAscii = false;
    for (char c : entryName) nonAscii = nonAscii || (static_cast<unsigned char>(c) & 0x80) != 0;
    const uint16_t flags = nonAscii ? kUtf8NameFlag : 0;

    std::string data;
    // These defaults already describe an empty entry: method 0 is stored, and the CRC-32 of no
    // bytes is 0.
    uint16_t method = 0;
    uint32_t crc = 0;
    if (length > 0) {
      int zlibResult = Z_OK;
      if (!DeflateRaw(bytes, length, &data, &zlibResult)) {
        Log(BR_LOG_MODULE, L"add zip. deflate fail [%d], [%s]", zlibResult, Utf8ToWide(name).c_str());
        return false;
      }
      method = 8;
      crc = static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
    }

    // Both parts are built aside and appended only when everything is ready, so a
    // failure leaves the archive as it was.
    const uint32_t offset = static_cast<uint32_t>(local_.size());
    const uint16_t nameLength = static_cast<uint16_t>(entryName.size());
    std::string localEntry;
    localEntry.reserve(kLocalHeaderSize + entryName.size() + data.size());
    Put32(&localEntry, kLocalSignature);
    Put16(&localEntry, kVersion);
    Put16(&localEntry, flags);
    Put16(&localEntry, method);
    Put16(&localEntry, 0);  // time
    Put16(&localEntry, kDosDate);
    Put32(&localEntry, crc);
    Put32(&localEntry, static_cast<uint32_t>(data.size()));
    Put32(&localEntry, static_cast<uint32_t>(length));
    Put16(&localEntry, nameLength);
    Put16(&localEntry, 0);  // extra field
    localEntry += entryName;
    localEntry += data;

    std::string centralEntry;
    centralEntry.reserve(kCentralHeaderSize + entryName.size());
    Put32(&centralEntry, kCentralSignature);
    Put16(&centralEntry, kVersion);  // made by
    Put16(&centralEntry, kVersion);  // needed
    Put16(&centralEntry, flags);
    Put16(&centralEntry, method);
    Put16(&centralEntry, 0);  // time
    Put16(&centralEntry, kDosDate);
    Put32(&centralEntry, crc);
    Put32(&centralEntry, static_cast<uint32_t>(data.size()));
    Put32(&centralEntry, static_cast<uint32_t>(length));
    Put16(&centralEntry, nameLength);
    Put16(&centralEntry, 0);  // extra field
    Put16(&centralEntry, 0);  // comment
    Put16(&centralEntry, 0);  // disk number
    Put16(&centralEntry, 0);  // internal attributes
    Put32(&centralEntry, isFolder ? 0x10 : 0);
    // local_ comes first in the archive, so its size before the append is this entry's position in
    // the file. After a first entry with a 5-byte name and 10 compressed bytes, the next one
    // starts at 30 + 5 + 10 = 45.
    Put32(&centralEntry, offset);
    centralEntry += entryName;

    // Both reserves come before both appends: they are the last steps that can throw, and a failed
    // one leaves the contents alone. The appends then fit the capacity, so local_, central_ and
    // entryCount_ change together.
    local_.reserve(local_.size() + localEntry.size());
    central_.reserve(central_.size() + centralEntry.size());
    local_ += localEntry;
    central_ += centralEntry;
    ++entryCount_;
    return true;
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"add zip. out of memory, [%s]", Utf8ToWide(name).c_str());
    return false;
  }
}

bool ZipWriter::AddFileEntry(const std::wstring& path, const std::string& name) {
  if (path.empty()) return false;
  br::ScopedFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    Log(BR_LOG_MODULE, L"add zip. open file fail err [%lu], [%s]", GetLastError(), path.c_str());
    return false;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size)) {
    Log(BR_LOG_MODULE, L"add zip. get file size fail err [%lu], [%s]", GetLastError(), path.c_str());
    return false;
  }
  const uint64_t fileSize = static_cast<uint64_t>(size.QuadPart);
  if (!IsInternalMode() && fileSize > kZipFileSizeLimit) {
    Log(BR_LOG_MODULE, L"add zip. file size over 5M, [%s]", path.c_str());
    return false;
  }
  // One read of the whole file: its size must fit one ReadFile call and memory.
  if (fileSize > 0x7FFFFFFF) {
    Log(BR_LOG_MODULE, L"add zip. file too large to read, [%s]", path.c_str());
    return false;
  }
  std::unique_ptr<char[]> buffer;
  const DWORD wanted = static_cast<DWORD>(fileSize);
  if (wanted > 0) {
    // The nothrow form turns a lack of memory into null, as this method has no try block.
    buffer.reset(new (std::nothrow) char[wanted]);
    if (!buffer) {
      Log(BR_LOG_MODULE, L"add zip. no memory for %lu bytes, [%s]", static_cast<unsigned long>(wanted),
          path.c_str());
      return false;
    }
  }
  DWORD got = 0;
  if (wanted > 0 && !ReadFile(file.get(), buffer.get(), wanted, &got, nullptr)) {
    Log(BR_LOG_MODULE, L"add zip. read file fail err [%lu], [%s]", GetLastError(), path.c_str());
    return false;
  }
  file.reset();
  // Goes by what was read, not by the size asked for earlier, so a file cut to nothing in between
  // also lands here. If it merely shrank, the shorter count is what gets added.
  if (got == 0) {
    Log(BR_LOG_MODULE, L"add zip. empty file not added, [%s]", path.c_str());
    return true;
  }
  if (AddMemoryEntry(name, buffer.get(), got)) {
    Log(BR_LOG_MODULE, L"add zip success. [%s]", path.c_str());
  }
  return true;
}

bool ZipWriter::FinishArchive(std::string* out) {
  if (out == nullptr || entryCount_ == 0) return false;
  try {
    std::string archive;
    archive.reserve(local_.size() + central_.size() + kEndRecordSize);
    archive += local_;
    archive += central_;
    Put32(&archive, kEndSignature);
    Put16(&archive, 0);  // this disk
    Put16(&archive, 0);  // disk of the central directory
    Put16(&archive, static_cast<uint16_t>(entryCount_));
    Put16(&archive, static_cast<uint16_t>(entryCount_));
    Put32(&archive, static_cast<uint32_t>(central_.size()));
    Put32(&archive, static_cast<uint32_t>(local_.size()));
    Put16(&archive, 0);  // comment
    // This is the first change to *out, and the swap cannot throw. The writer is untouched up to
    // here as well, so a failed call keeps its entries.
    out->swap(archive);
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"add zip. out of memory for the archive of %lu entries",
        static_cast<unsigned long>(entryCount_));
    return false;
  }
  // Swapping with a temporary frees the memory, which clear() need not do. With both parts empty,
  // offsets and count start again from 0.
  std::string().swap(local_);
  std::string().swap(central_);
  entryCount_ = 0;
  return true;
}
