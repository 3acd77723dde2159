/*
 * Checks ZipWriter by building archives in memory and parsing them again with a small reader of
 * its own, which compares the local and central headers field by field and inflates the data with
 * zlib. The tests cover entry names, empty and refused entries, reuse of a writer after it has
 * finished, and entries read from files. Internal mode is a process-wide switch that decides
 * whether the file size limit applies, so the file tests reset it before and after each run.
 */
#include "packaging/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/internal_mode.h"
#include "support/test_util.h"

namespace {

// Little-endian, and without a bounds check: the caller must know that both bytes exist.
uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
uint32_t Get32(const std::string& s, size_t at) { return Get16(s, at) | (uint32_t(Get16(s, at + 2)) << 16); }

struct Entry {
  std::string name;
  uint16_t method, flags;
  uint32_t crc, compressed, size, externalAttributes;
  std::string data;  // inflated
};

// A strict reader of exactly the layout the writer promises; fails the test on any
// field that differs between the two headers or from the fixed values.
std::vector<Entry> ReadArchive(const std::string& zip) {
  std::vector<Entry> entries;
  EXPECT_GE(zip.size(), 22u);
  if (zip.size() < 22) return entries;
  // The writer adds no archive comment, so the end record is exactly the last 22 bytes.
  size_t end = zip.size() - 22;
  EXPECT_EQ(Get32(zip, end), 0x06054B50u);
  uint16_t count = Get16(zip, end + 8);
  EXPECT_EQ(Get16(zip, end + 10), count);
  uint32_t centralSize = Get32(zip, end + 12), centralOffset = Get32(zip, end + 16);
  // The central directory must run right up to the end record, with no gap and no overlap.
  EXPECT_EQ(size_t(centralOffset) + centralSize, end);
  size_t c = centralOffset;
  for (uint16_t i = 0; i < count; ++i) {
    EXPECT_EQ(Get32(zip, c), 0x02014B50u);
    Entry e;
    e.method = Get16(zip, c + 10);
    e.flags = Get16(zip, c + 8);
    // The date field has one fixed value whatever the source of the entry.
    EXPECT_EQ(Get16(zip, c + 14), 0x0021);
    e.crc = Get32(zip, c + 16);
    e.compressed = Get32(zip, c + 20);
    e.size = Get32(zip, c + 24);
    uint16_t nameLength = Get16(zip, c + 28);
    e.externalAttributes = Get32(zip, c + 38);
    uint32_t local = Get32(zip, c + 42);
    e.name = zip.substr(c + 46, nameLength);
    // Moves past the fixed 46 bytes and the name. An extra field or comment would put the next
    // signature check off its mark.
    c += 46 + nameLength;

    EXPECT_EQ(Get32(zip, local), 0x04034B50u);
    EXPECT_EQ(Get16(zip, local + 6), e.flags);
    EXPECT_EQ(Get16(zip, local + 8), e.method);
    EXPECT_EQ(Get32(zip, local + 14), e.crc);
    EXPECT_EQ(Get32(zip, local + 18), e.compressed);
    EXPECT_EQ(Get32(zip, local + 22), e.size);
    EXPECT_EQ(zip.substr(local + 30, Get16(zip, local + 26)), e.name);
    std::string stored = zip.substr(local + 30 + nameLength, e.compressed);
    if (e.method == 8) {
      z_stream s = {};
      // Zip entries hold raw deflate data, which the negative window bits ask for.
      inflateInit2(&s, -15);
      e.data.resize(e.size);
      s.next_in = reinterpret_cast<Bytef*>(&stored[0]);
      s.avail_in = static_cast<uInt>(stored.size());
      s.next_out = reinterpret_cast<Bytef*>(&e.data[0]);
      s.avail_out = static_cast<uInt>(e.data.size());
      EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << e.name;
      // Together with Z_STREAM_END this shows that the data inflates to exactly the declared size,
      // neither more nor less.
      EXPECT_EQ(s.avail_out, 0u);
      inflateEnd(&s);
    } else {
      e.data = stored;
    }
    // The checksum covers the inflated content, so it is checked the same way for stored and
    // deflated entries.
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())), e.crc);
    entries.push_back(e);
  }
  EXPECT_EQ(c, end);
  return entries;
}

// In each block of 64 bytes the first 40 are zero and the rest are random values from 0 to 15, so
// the data compresses well without being uniform. The same seed gives the same bytes on each run.
std::string DumpLikeBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (i % 64 < 40) ? 0 : static_cast<char>(rng() % 16);
  return s;
}

TEST(ZipWriter, OneEntryLengthFormula) {
  ZipWriter writer;
  std::string data = DumpLikeBytes(10000, 1);
  ASSERT_TRUE(writer.AddMemoryEntry("report.txt", data.data(), data.size()));
  std::string zip;
  ASSERT_TRUE(writer.FinishArchive(&zip));
  const size_t n = strlen("report.txt");
  // The first local header starts at offset 0, so its compressed size is found at byte 18. With a
  // name of 10 bytes the whole archive takes 30 + 10 + c + 46 + 10 + 22, that is c + 118 bytes.
  const size_t c = Get32(zip, 18);
  EXPECT_EQ(zip.size(), 30 + n + c + 46 + n + 22);
  std::vector<Entry> entries = ReadArchive(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[0].data, data);
  EXPECT_EQ(writer.entryCount(), 0u);  // emptied
}

TEST(ZipWriter, NamesEmptyEntriesAndFolders) {
  ZipWriter writer;
  ASSERT_TRUE(writer.AddMemoryEntry("logs\\host\\a.zlg", "abc", 3));
  // A null pointer is accepted as long as the length is 0; the test of refused entries shows that
  // null with a length of 5 is not.
  ASSERT_TRUE(writer.AddMemoryEntry("empty.txt", nullptr, 0));
  ASSERT_TRUE(writer.AddMemoryEntry("dir\\", nullptr, 0));
  ASSERT_TRUE(writer.AddMemoryEntry("\xE6\x97\xA5\xE5\xBF\x97.txt", "x", 1));
  std::string zip;
  ASSERT_TRUE(writer.FinishArchive(&zip));
  std::vector<Entry> e = ReadArchive(zip);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].name, "logs/host/a.zlg");
  EXPECT_EQ(e[0].data, "abc");
  EXPECT_EQ(e[0].externalAttributes, 0u);
  // An empty entry is stored, not deflated, since even an empty deflate stream would take up some
  // bytes.
  EXPECT_EQ(e[1].method, 0);
  EXPECT_EQ(e[1].crc, 0u);
  EXPECT_EQ(e[1].compressed, 0u);
  EXPECT_EQ(e[2].name, "dir/");
  // A name ending in a separator becomes a folder entry, marked by the directory attribute 0x10.
  EXPECT_EQ(e[2].externalAttributes, 0x10u);
  EXPECT_EQ(e[3].name, "\xE6\x97\xA5\xE5\xBF\x97.txt");
  EXPECT_EQ(zip.find('\\'), std::string::npos);  // in neither header
  // The UTF-8 bit (11) only on the name that is not plain ASCII.
  EXPECT_EQ(e[0].flags, 0);
  EXPECT_EQ(e[2].flags, 0);
  EXPECT_EQ(e[3].flags, 0x0800);
}

TEST(ZipWriter, EmptyWriterLeavesOutputUntouched) {
  ZipWriter writer;
  std::string out = "previous";
  EXPECT_FALSE(writer.FinishArchive(&out));
  EXPECT_EQ(out, "previous");
  // After a finished archive the writer starts over.
  ASSERT_TRUE(writer.AddMemoryEntry("a", "1", 1));
  ASSERT_TRUE(writer.FinishArchive(&out));
  EXPECT_FALSE(writer.FinishArchive(&out));
  EXPECT_EQ(ReadArchive(out).size(), 1u);
}

// A refused entry must leave no partial header or data behind. Otherwise the offsets of "second"
// would be wrong and ReadArchive would fail on them.
TEST(ZipWriter, RefusedEntriesLeaveTheArchiveConsistent) {
  ZipWriter writer;
  ASSERT_TRUE(writer.AddMemoryEntry("first", "1", 1));
  EXPECT_FALSE(writer.AddMemoryEntry(std::string(70000, 'n'), "x", 1));  // name too long for 16 bits
  EXPECT_FALSE(writer.AddMemoryEntry("nodata", nullptr, 5));
  ASSERT_TRUE(writer.AddMemoryEntry("second", "2", 1));
  std::string zip;
  ASSERT_TRUE(writer.FinishArchive(&zip));
  std::vector<Entry> e = ReadArchive(zip);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].name, "second");
}

class ZipFileEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = br_test::MakeTempSubdir(L"zipfiles");
    SetInternalMode(false);
  }
  void TearDown() override { SetInternalMode(false); }
  std::wstring Make(const wchar_t* name, const std::string& bytes) {
    std::wstring path = dir_ + name;
    EXPECT_TRUE(br_test::WriteFileBytes(path, bytes));
    return path;
  }
  std::wstring dir_;
};

// The limit is 5 * 1024 * 1024 = 5242880 bytes and is inclusive; one byte more is refused. It is
// applied when a file is added, so the same writer accepts the larger file once internal mode is
// on.
TEST_F(ZipFileEntry, SizeLimitOutsideInternalMode) {
  std::wstring atLimit = Make(L"limit.dmp", DumpLikeBytes(5242880, 2));
  std::wstring overLimit = Make(L"over.dmp", DumpLikeBytes(5242881, 3));
  ZipWriter writer;
  EXPECT_TRUE(writer.AddFileEntry(atLimit, "limit.dmp"));
  EXPECT_FALSE(writer.AddFileEntry(overLimit, "over.dmp"));
  EXPECT_EQ(writer.entryCount(), 1u);

  SetInternalMode(true);
  EXPECT_TRUE(writer.AddFileEntry(overLimit, "over.dmp"));
  std::string zip;
  ASSERT_TRUE(writer.FinishArchive(&zip));
  std::vector<Entry> e = ReadArchive(zip);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].size, 5242880u);
  EXPECT_EQ(e[1].size, 5242881u);
}

// An empty file counts as success but adds no entry, unlike AddMemoryEntry, which stores an empty
// one. A missing file or an empty path is a failure.
TEST_F(ZipFileEntry, MissingAndEmptyFiles) {
  ZipWriter writer;
  EXPECT_FALSE(writer.AddFileEntry(L"", "x"));
  EXPECT_FALSE(writer.AddFileEntry(dir_ + L"missing.txt", "missing.txt"));
  EXPECT_TRUE(writer.AddFileEntry(Make(L"empty.txt", ""), "empty.txt"));  // true, nothing added
  EXPECT_EQ(writer.entryCount(), 0u);
  EXPECT_TRUE(writer.AddFileEntry(Make(L"a.txt", "hello"), "sub\\a.txt"));
  std::string zip;
  ASSERT_TRUE(writer.FinishArchive(&zip));
  std::vector<Entry> e = ReadArchive(zip);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "sub/a.txt");
  EXPECT_EQ(e[0].data, "hello");
}

TEST_F(ZipFileEntry, FileOpenForWritingByAnotherHandleIsRead) {
  std::wstring path = Make(L"live.zlg", "record");
  // Stands in for a log that its host still has open. The handle shares reading and writing, and
  // the opener in AddFileEntry must in turn allow the existing write access, or Windows refuses
  // the open.
  HANDLE writerHandle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writerHandle, INVALID_HANDLE_VALUE);
  ZipWriter writer;
  EXPECT_TRUE(writer.AddFileEntry(path, "live.zlg"));
  CloseHandle(writerHandle);
  EXPECT_EQ(writer.entryCount(), 1u);
}

}  // namespace
