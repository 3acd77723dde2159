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
constexpr uint16_t kDosDate = 0x0021;  // 1 January 1980, time 0
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kDeflateChunk = 16384;
constexpr size_t kReadPiece = 64 * 1024;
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

void Set16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

void Set32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets in the local header of the fields known only once the data are written.
constexpr size_t kLocalMethodAt = 8;
constexpr size_t kLocalCrcAt = 14;
constexpr size_t kLocalCompressedAt = 18;
constexpr size_t kLocalSizeAt = 22;

// Raw deflate (no zlib header or trailer) of the pieces given to Put, appended to *out
// as it comes; the CRC-32 and the count of the input follow along.
class RawDeflater {
 public:
  explicit RawDeflater(std::string* out) : out_(out) {
    result_ = deflateInit2(&stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    ready_ = result_ == Z_OK;
  }
  ~RawDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;

  bool ready() const { return ready_; }
  // The most output `length` bytes of input can take.
  size_t Bound(size_t length) { return deflateBound(&stream_, static_cast<uLong>(length)); }
  bool Put(const void* bytes, size_t length) {
    crc_ = crc32(crc_, static_cast<const Bytef*>(bytes), static_cast<uInt>(length));
    taken_ += length;
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    stream_.avail_in = static_cast<uInt>(length);
    while (stream_.avail_in > 0) {
      if (!Step(Z_NO_FLUSH)) return false;
    }
    return true;
  }
  bool Finish() {
    while (result_ != Z_STREAM_END) {
      if (!Step(Z_FINISH)) return false;
    }
    return true;
  }
  int result() const { return result_; }
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }
  uint64_t taken() const { return taken_; }

 private:
  bool Step(int flush) {
    unsigned char chunk[kDeflateChunk];
    stream_.next_out = chunk;
    stream_.avail_out = sizeof(chunk);
    result_ = deflate(&stream_, flush);
    if (result_ != Z_OK && result_ != Z_STREAM_END) return false;
    out_->append(reinterpret_cast<char*>(chunk), sizeof(chunk) - stream_.avail_out);
    return true;
  }

  std::string* out_;
  z_stream stream_ = {};
  int result_ = Z_OK;
  bool ready_ = false;
  uLong crc_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace

bool ZipWriter::AddMemoryEntry(const std::string& name, const void* bytes, size_t length) {
  if (length > 0 && bytes == nullptr) {
    Log(BR_LOG_MODULE, L"add zip. no data, [%s]", Utf8ToWide(name).c_str());
    return false;
  }
  return AddEntry(name, length, [bytes, length](const PieceSink& put) { return put(bytes, length); });
}

bool ZipWriter::AddEntry(const std::string& name, size_t length, const PieceSource& source) {
  if (name.size() > 0xFFFF) {
    Log(BR_LOG_MODULE, L"add zip. name too long (%lu bytes)", static_cast<unsigned long>(name.size()));
    return false;
  }
  if (entryCount_ >= kMaxEntries) {
    Log(BR_LOG_MODULE, L"add zip. too many entries, [%s]", Utf8ToWide(name).c_str());
    return false;
  }
  const size_t start = local_.size();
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
    const uint16_t nameLength = static_cast<uint16_t>(entryName.size());

    RawDeflater deflater(&local_);
    if (length > 0 && !deflater.ready()) {
      Log(BR_LOG_MODULE, L"add zip. deflate fail [%d], [%s]", deflater.result(), Utf8ToWide(name).c_str());
      return false;
    }
    // The data are compressed straight into the local part, and the room for them and
    // for the whole central directory is taken now: neither this entry nor the finished
    // archive ever needs a second copy of the package.
    const size_t room = kLocalHeaderSize + entryName.size() + (length > 0 ? deflater.Bound(length) : 0) +
                        central_.size() + kCentralHeaderSize + entryName.size() + kEndRecordSize;
    local_.reserve(start + room);
    Put32(&local_, kLocalSignature);
    Put16(&local_, kVersion);
    Put16(&local_, flags);
    Put16(&local_, 0);  // method, set below
    Put16(&local_, 0);  // time
    Put16(&local_, kDosDate);
    Put32(&local_, 0);  // CRC-32, set below
    Put32(&local_, 0);  // compressed size, set below
    Put32(&local_, 0);  // uncompressed size, set below
    Put16(&local_, nameLength);
    Put16(&local_, 0);  // extra field
    local_ += entryName;
    const size_t dataStart = local_.size();

    uint16_t method = 0;
    if (length > 0) {
      const bool read = source([&deflater](const void* piece, size_t n) { return deflater.Put(piece, n); });
      if (!read || !deflater.Finish()) {
        // Nothing of a failed entry stays: the archive is as it was.
        local_.resize(start);
        if (read || deflater.result() != Z_OK) {
          Log(BR_LOG_MODULE, L"add zip. deflate fail [%d], [%s]", deflater.result(), Utf8ToWide(name).c_str());
        }
        return false;
      }
      // Data that came out empty after all (a file cut short meanwhile) are stored empty.
      if (deflater.taken() == 0) {
        local_.resize(dataStart);
      } else {
        method = 8;
      }
    }
    const uint32_t crc = method == 8 ? deflater.crc() : 0;
    const uint32_t compressed = static_cast<uint32_t>(local_.size() - dataStart);
    const uint32_t size = static_cast<uint32_t>(deflater.taken());
    Set16(&local_, start + kLocalMethodAt, method);
    Set32(&local_, start + kLocalCrcAt, crc);
    Set32(&local_, start + kLocalCompressedAt, compressed);
    Set32(&local_, start + kLocalSizeAt, size);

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
    Put32(&centralEntry, compressed);
    Put32(&centralEntry, size);
    Put16(&centralEntry, nameLength);
    Put16(&centralEntry, 0);  // extra field
    Put16(&centralEntry, 0);  // comment
    Put16(&centralEntry, 0);  // disk number
    Put16(&centralEntry, 0);  // internal attributes
    Put32(&centralEntry, isFolder ? 0x10 : 0);
    Put32(&centralEntry, static_cast<uint32_t>(start));
    centralEntry += entryName;
    central_ += centralEntry;
    ++entryCount_;
    return true;
  } catch (const std::exception&) {
    if (local_.size() > start) local_.resize(start);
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
  // The entry's sizes are 32-bit, and what fits in memory less.
  if (fileSize > 0x7FFFFFFF) {
    Log(BR_LOG_MODULE, L"add zip. file too large to read, [%s]", path.c_str());
    return false;
  }
  if (fileSize == 0) {
    Log(BR_LOG_MODULE, L"add zip. empty file not added, [%s]", path.c_str());
    return true;
  }
  // Read a piece at a time into the compressor, so the file is never held whole.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadPiece]);
  if (!buffer) {
    Log(BR_LOG_MODULE, L"add zip. no memory for %lu bytes, [%s]", static_cast<unsigned long>(kReadPiece),
        path.c_str());
    return false;
  }
  bool readFailed = false;
  const size_t wanted = static_cast<size_t>(fileSize);
  const bool added = AddEntry(name, wanted, [&](const PieceSink& put) {
    // The size taken at the start is what is read: a file that grows meanwhile is cut
    // there, one that shrinks ends where it ends.
    for (size_t done = 0; done < wanted;) {
      const DWORD ask = static_cast<DWORD>(wanted - done < kReadPiece ? wanted - done : kReadPiece);
      DWORD got = 0;
      if (!ReadFile(file.get(), buffer.get(), ask, &got, nullptr)) {
        Log(BR_LOG_MODULE, L"add zip. read file fail err [%lu], [%s]", GetLastError(), path.c_str());
        readFailed = true;
        return false;
      }
      if (got == 0) break;
      if (!put(buffer.get(), got)) return false;
      done += got;
    }
    return true;
  });
  if (readFailed) return false;
  if (added) Log(BR_LOG_MODULE, L"add zip success. [%s]", path.c_str());
  return true;
}

bool ZipWriter::FinishArchive(std::string* out) {
  if (out == nullptr || entryCount_ == 0) return false;
  try {
    // Each entry took the room for the directory behind it, so the archive is finished
    // where it stands, without a copy.
    const uint32_t centralOffset = static_cast<uint32_t>(local_.size());
    local_.reserve(local_.size() + central_.size() + kEndRecordSize);
    local_ += central_;
    Put32(&local_, kEndSignature);
    Put16(&local_, 0);  // this disk
    Put16(&local_, 0);  // disk of the central directory
    Put16(&local_, static_cast<uint16_t>(entryCount_));
    Put16(&local_, static_cast<uint16_t>(entryCount_));
    Put32(&local_, static_cast<uint32_t>(central_.size()));
    Put32(&local_, centralOffset);
    Put16(&local_, 0);  // comment
    out->swap(local_);
  } catch (const std::exception&) {
    Log(BR_LOG_MODULE, L"add zip. out of memory for the archive of %lu entries",
        static_cast<unsigned long>(entryCount_));
    return false;
  }
  std::string().swap(local_);
  std::string().swap(central_);
  entryCount_ = 0;
  return true;
}
