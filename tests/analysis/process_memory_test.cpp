// The page cache answers like ReadProcessMemory and reads each page once.
#include "analysis/process_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(ProcessPageCache, SameBytesOneRealReadPerPage) {
  std::vector<uint8_t> data(0x3000 + 64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  size_t real = 0;
  br::ReadMemoryFunc counting = [&real](HANDLE p, LPCVOID a, LPVOID b, SIZE_T s, SIZE_T* n) {
    ++real;
    return ::ReadProcessMemory(p, a, b, s, n);
  };
  br::ProcessPageCache cache(::GetCurrentProcess(), counting);
  br::ReadMemoryFunc read = cache.AsReadMemory();
  const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data.data()));
  // Every 4-byte read across the buffer, straddling page edges included.
  for (size_t off = 0; off + 4 <= data.size(); off += 3) {
    uint32_t value = 0, expected = 0;
    SIZE_T got = 0;
    ASSERT_TRUE(br::ReadTargetMemory(read, ::GetCurrentProcess(), start + off, &value, 4, &got));
    ASSERT_EQ(got, 4u);
    std::memcpy(&expected, data.data() + off, 4);
    ASSERT_EQ(value, expected) << off;
  }
  EXPECT_EQ(real, cache.RealReads());
  EXPECT_LE(real, 5u);  // the buffer touches at most five pages

  // A large read crossing several pages.
  std::vector<uint8_t> copy(data.size());
  SIZE_T got = 0;
  EXPECT_TRUE(read(::GetCurrentProcess(), data.data(), copy.data(), copy.size(), &got));
  EXPECT_EQ(got, copy.size());
  EXPECT_EQ(copy, data);
}

TEST(ProcessPageCache, UnreadablePagesFailAndPartialReadsCount) {
  br::ProcessPageCache cache(::GetCurrentProcess());
  uint8_t buffer[8] = {};
  SIZE_T got = 99;
  EXPECT_FALSE(cache.Read(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(0x10), buffer, 4, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PARTIAL_COPY));
  // Reading up to the top of the address space stops there.
  EXPECT_FALSE(cache.Read(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(0xFFFFFFFC), buffer, 8, &got));
  // A read that begins in readable memory and runs into memory no one mapped.
  br::ReadMemoryFunc pageTwoMissing = [](HANDLE, LPCVOID a, LPVOID b, SIZE_T s, SIZE_T* n) {
    const bool first = reinterpret_cast<uintptr_t>(a) == 0x10000;
    if (first) std::memset(b, 0xAB, s);
    *n = first ? s : 0;
    return first ? TRUE : FALSE;
  };
  br::ProcessPageCache split(::GetCurrentProcess(), pageTwoMissing);
  std::memset(buffer, 0, sizeof(buffer));
  EXPECT_FALSE(split.Read(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(0x10FFC), buffer, 8, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(buffer[3], 0xAB);
  EXPECT_EQ(buffer[4], 0);
  EXPECT_EQ(split.RealReads(), 2u);
  EXPECT_FALSE(split.Read(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(0x11000), buffer, 4, &got));
  EXPECT_EQ(split.RealReads(), 2u);  // the failed page is remembered too
}

}  // namespace
