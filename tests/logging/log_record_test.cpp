/*
 * Checks the binary log record format from both sides: entries are encoded and decoded again, a
 * record built by hand is compared byte for byte with the encoder's output, and damaged or
 * truncated records are given to the decoder. A record is a 168-byte header followed by the
 * function, module and message texts, the extra data and zero padding to a multiple of 4. The
 * header holds the total size and the offset of each variable part, which the tests read or
 * overwrite directly. Most cases start from one sample entry and change only the fields they are
 * about.
 */
#include "logging/log_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "encoding/guarded_buffer.h"

namespace {

using br::LogEntry;

// Copies the bytes instead of casting the pointer, so any offset works whatever its alignment. The
// caller must keep off + 4 within the string.
uint32_t U32At(const std::string& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
uint16_t U16At(const std::string& b, size_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}

// The tick has its top bit set and the time needs more than 32 bits, so a signed or narrowed field
// would show up in the comparisons.
LogEntry SampleEntry() {
  LogEntry e;
  e.level = 2;
  e.processId = 0x1234;
  e.threadId = 0x5678;
  e.tick = 0x9ABCDEF0;
  e.time = 0x0000000165A0BC00LL;
  e.runId = 0xCAFEBABE;
  e.processTick = 0x11223344;
  e.moduleAddress = L"0x400000";
  e.sourceFile = L"file";
  e.function = L"func";
  e.module = L"bugreport";
  e.message = L"hello";
  return e;
}

// Leaves out sourceFile, because encoding cuts it to a bare file name. Callers compare that field
// themselves.
void ExpectSameEntry(const LogEntry& want, const LogEntry& got) {
  EXPECT_EQ(want.level, got.level);
  EXPECT_EQ(want.processId, got.processId);
  EXPECT_EQ(want.threadId, got.threadId);
  EXPECT_EQ(want.tick, got.tick);
  EXPECT_EQ(want.time, got.time);
  EXPECT_EQ(want.runId, got.runId);
  EXPECT_EQ(want.processTick, got.processTick);
  EXPECT_EQ(want.moduleAddress, got.moduleAddress);
  EXPECT_EQ(want.function, got.function);
  EXPECT_EQ(want.module, got.module);
  EXPECT_EQ(want.message, got.message);
  EXPECT_EQ(want.extra, got.extra);
}

// Texts around the 64-unit wrap of the table, odd extra lengths (padding), non-ASCII
// and the fixed-width fields at and beyond their limits.
TEST(LogRecord, RoundTrip) {
  struct Case {
    const char* name;
    std::wstring module, message, function, sourceIn, sourceOut, addressIn, addressOut;
    std::string extra;
  } cases[] = {
      {"plain", L"bugreport", L"CMD3 sent, len=42", L"func", L"file", L"file", L"0x400000",
       L"0x400000", ""},
      {"empty texts", L"", L"", L"", L"", L"", L"", L"", ""},
      {"chinese and surrogates", L"模块", L"发送失败 \U0001F600 end", L"函数", L"a.cpp", L"a.cpp",
       L"0x10000000", L"0x10000000", ""},
      {"63 units", L"m", std::wstring(63, L'x'), L"func", L"", L"", L"", L"", ""},
      {"64 units", std::wstring(64, L'm'), std::wstring(64, L'y'), L"func", L"", L"", L"", L"", ""},
      {"65 units", L"m", std::wstring(65, L'z'), std::wstring(130, L'f'), L"", L"", L"", L"", ""},
      {"odd extra", L"m", L"msg", L"func", L"", L"", L"", L"", std::string("\x01\x00\x02", 3)},
      {"extra of 4", L"m", L"msg", L"func", L"", L"", L"", L"", "abcd"},
      {"source path cut to name", L"m", L"", L"f", L"C:\\src\\dir/report_driver.cpp",
       L"report_driver.cpp", L"", L"", ""},
      {"fixed fields at limit", L"m", L"", L"f", std::wstring(40, L's'), std::wstring(31, L's'),
       std::wstring(25, L'A'), std::wstring(19, L'A'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry in = SampleEntry();
    in.module = c.module;
    in.message = c.message;
    in.function = c.function;
    in.sourceFile = c.sourceIn;
    in.moduleAddress = c.addressIn;
    in.extra = c.extra;
    std::string bytes = br::EncodeLogRecord(in);
    ASSERT_FALSE(bytes.empty());
    // The 9 is three 2-byte terminators plus 3 for rounding up to a multiple of 4. For "odd extra"
    // the sum is 3 + 2 * (4 + 1 + 3) + 9 = 28, which gives 196 bytes in all.
    size_t expectSize = 168 + ((c.extra.size() +
                                2 * (c.function.size() + c.module.size() + c.message.size()) + 9) &
                               ~size_t{3});
    EXPECT_EQ(expectSize, bytes.size());
    EXPECT_EQ(bytes.size(), U32At(bytes, 0));
    EXPECT_EQ(0u, bytes.size() % 4);
    // Offset 56 holds where the function text starts, which is directly after the header.
    EXPECT_EQ(168, U16At(bytes, 56));
    // Nothing the layout leaves open is anything but zero.
    EXPECT_EQ(0u, U32At(bytes, 8));
    EXPECT_EQ(0u, U32At(bytes, 28));
    EXPECT_EQ(0u, U32At(bytes, 40) | U32At(bytes, 44));
    // Offset 62 holds where the extra data starts, so everything behind its last byte is padding.
    for (size_t i = U16At(bytes, 62) + c.extra.size(); i < bytes.size(); ++i)
      EXPECT_EQ(0, bytes[i]) << "padding at " << i;

    LogEntry out;
    size_t used = 0;
    ASSERT_TRUE(br::DecodeLogRecord(bytes.data(), bytes.size(), &out, &used));
    EXPECT_EQ(bytes.size(), used);
    // Only the two fixed-width fields may differ from the input: the source loses its folders and
    // keeps at most 31 units, the address at most 19.
    LogEntry want = in;
    want.sourceFile = c.sourceOut;
    want.moduleAddress = c.addressOut;
    ExpectSameEntry(want, out);
    EXPECT_EQ(c.sourceOut, out.sourceFile);
  }
}

// Built byte by byte from the layout, independently of the encoder: a record of
// function "func", module "ab", an empty message and no extra data.
TEST(LogRecord, HandBuiltFixture) {
  // Module and message units are XORed with this table, starting again at index 0 for each text.
  // The function name is stored plain.
  const uint16_t* t = br::kLogScrambleTable;
  // 168 header bytes, 10 for "func", 6 for "ab" and 2 for the empty message reach 186, and padding
  // makes it 188. The offsets written at 56 to 62 are these running sums.
  std::string b(188, '\0');
  auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); };
  auto put16 = [&](size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); };
  put32(0, 188);
  put32(4, 2);
  put32(12, 0x1234);
  put32(16, 0x5678);
  put32(20, 0x9ABCDEF0);
  // The 64-bit time is stored low half first: 0x165A0BC00 becomes 0x65A0BC00 here and 1 at offset
  // 36.
  put32(32, 0x65A0BC00);
  put32(36, 0x1);
  put32(48, 0xCAFEBABE);
  put32(52, 0x11223344);
  put16(56, 168);
  put16(58, 178);
  put16(60, 184);
  put16(62, 186);
  // The address field has 40 bytes from 64 and the source field 64 bytes from 104, room for 19 and
  // 31 units plus a terminator.
  const char* addr = "0x400000";
  for (int i = 0; addr[i]; ++i) put16(64 + 2 * i, addr[i]);
  const char* file = "file";
  for (int i = 0; file[i]; ++i) put16(104 + 2 * i, file[i]);
  const char* func = "func";
  for (int i = 0; func[i]; ++i) put16(168 + 2 * i, func[i]);
  put16(178, 'a' ^ t[0]);
  put16(180, 'b' ^ t[1]);
  put16(182, t[2]);  // the module's terminator
  put16(184, t[0]);  // the empty message is just its terminator

  LogEntry e = SampleEntry();
  e.module = L"ab";
  e.message = L"";
  EXPECT_EQ(b, br::EncodeLogRecord(e));
  LogEntry out;
  ASSERT_TRUE(br::DecodeLogRecord(b.data(), b.size(), &out, nullptr));
  ExpectSameEntry(e, out);
  EXPECT_EQ(L"file", out.sourceFile);
}

// A line that would make a record of 65536 bytes or more is cut so that a reader with a
// 65535-byte limit still takes it; the terminator stays, surrogate pairs stay whole.
TEST(LogRecord, OversizedTextsAreCut) {
  struct Case {
    const char* name;
    size_t moduleLen, messageLen;
    bool surrogateAtCut;
  } cases[] = {
      {"message just fits", 9, (65532 - 168 - 2 * (4 + 9 + 3)) / 2, false},
      {"message one unit too long", 9, (65532 - 168 - 2 * (4 + 9 + 3)) / 2 + 1, false},
      {"message far too long", 9, 200000, false},
      {"pair at the cut", 9, 40000, true},
      {"module far too long", 70000, 10, false},
  };
  // 65532 is the largest multiple of 4 within the limit. Taking off the header, "func", the 9-unit
  // module and three terminators leaves 65332 bytes, or 32666 message units.
  const size_t fitting = (65532 - 168 - 2 * (4 + 9 + 3)) / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry in = SampleEntry();
    in.module = std::wstring(c.moduleLen, L'm');
    in.message = std::wstring(c.messageLen, L'x');
    // The high half lands on the last unit that fits and the low half just behind it, so the cut
    // must drop both and keep 32665 units.
    if (c.surrogateAtCut) {
      in.message[fitting - 1] = static_cast<wchar_t>(0xD83D);
      in.message[fitting] = static_cast<wchar_t>(0xDE00);
    }
    std::string bytes = br::EncodeLogRecord(in);
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), 65532u);
    LogEntry out;
    ASSERT_TRUE(br::DecodeLogRecord(bytes.data(), bytes.size(), &out, nullptr));
    // The texts are prefixes, ended by their own terminator inside the record.
    EXPECT_EQ(in.module.substr(0, out.module.size()), out.module);
    EXPECT_EQ(in.message.substr(0, out.message.size()), out.message);
    // The extra data must start right behind the message's 2-byte terminator, which shows that the
    // terminator survived the cut.
    size_t messageEnd = U16At(bytes, 60) + 2 * out.message.size();
    EXPECT_EQ(U16At(bytes, 62), messageEnd + 2);
    if (c.moduleLen < 100) {
      EXPECT_EQ(in.module, out.module);
      EXPECT_EQ(std::min(c.messageLen, c.surrogateAtCut ? fitting - 1 : fitting),
                out.message.size());
    } else {
      // An overlong module uses up the room, so even the short message of 10 units is dropped.
      EXPECT_TRUE(out.message.empty());
      EXPECT_GT(out.module.size(), 30000u);
    }
  }
  LogEntry huge = SampleEntry();
  huge.extra.assign(70000, 'e');
  EXPECT_TRUE(br::EncodeLogRecord(huge).empty()) << "extra data cannot be cut";
}

// Ways a record in a foreign file can be wrong; each is refused.
TEST(LogRecord, DecoderRefusesBrokenRecords) {
  // This record is 212 bytes long with its extra offset at 210, so an extra length of 16 would end
  // at 226. Added in 32 bits, 0xFFFFFFF0 would wrap to 194 and seem to fit.
  const std::string good = br::EncodeLogRecord(SampleEntry());
  struct Case {
    const char* name;
    size_t offset;
    int width;
    uint32_t value;
  } cases[] = {
      {"size below header", 0, 4, 167},
      {"size zero", 0, 4, 0},
      {"size above 65535", 0, 4, 65536},
      {"size beyond buffer", 0, 4, static_cast<uint32_t>(good.size() + 4)},
      {"function offset in header", 56, 2, 100},
      {"function offset at end", 56, 2, static_cast<uint32_t>(good.size())},
      {"module offset past end", 58, 2, 0xFFFF},
      {"message offset at end", 60, 2, static_cast<uint32_t>(good.size())},
      {"message offset zero", 60, 2, 0},
      {"extra offset past end", 62, 2, static_cast<uint32_t>(good.size() + 2)},
      {"extra length past end", 24, 4, 16},
      {"extra length huge", 24, 4, 0xFFFFFFF0u},
  };
  // The untouched record must pass, so each refusal below comes from the one field changed. It
  // also shows that both output pointers may be null.
  ASSERT_TRUE(br::DecodeLogRecord(good.data(), good.size(), nullptr, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    // Copies the low bytes of the value, which relies on little-endian order for the 2-byte
    // fields.
    std::memcpy(&bad[c.offset], &c.value, c.width);
    LogEntry out;
    EXPECT_FALSE(br::DecodeLogRecord(bad.data(), bad.size(), &out, nullptr));
  }
  EXPECT_FALSE(br::DecodeLogRecord(nullptr, 1000, nullptr, nullptr));
}

// Every readable byte ends exactly at an unreadable page, so a single read past the
// given size faults the test instead of passing unseen.
TEST(LogRecord, DecoderStaysInsideTheBuffer) {
  br_test::GuardedBuffer guard;
  ASSERT_TRUE(guard.ok());
  LogEntry e = SampleEntry();
  e.message = L"a message long enough to matter";
  const std::string good = br::EncodeLogRecord(e);
  // Starts at 0, so empty input and a partial header are covered as well as a full header whose
  // size field exceeds the bytes given.
  for (size_t n = 0; n < good.size(); ++n) {
    const char* p = guard.Place(good.substr(0, n));
    EXPECT_FALSE(br::DecodeLogRecord(p, n, nullptr, nullptr)) << "prefix of " << n;
  }
  // Texts without terminator run to the record's end and no further.
  std::string open = good;
  // Overwrites the texts but not the header, so the offsets stay valid while the function text has
  // no zero unit left to stop at.
  for (size_t i = 168; i < open.size(); ++i) open[i] = '\x41';
  LogEntry out;
  ASSERT_TRUE(br::DecodeLogRecord(guard.Place(open), open.size(), &out, nullptr));
  EXPECT_EQ((open.size() - 168) / 2, out.function.size());

  // Two good records, then garbage: a reader loop takes the two and stops cleanly.
  std::mt19937 rng(7);
  // The generator has a fixed seed, so a failing round can be repeated.
  for (int round = 0; round < 200; ++round) {
    std::string stream = good + good;
    size_t garbage = rng() % 600;
    for (size_t i = 0; i < garbage; ++i) stream.push_back(static_cast<char>(rng()));
    // On odd rounds the garbage opens with a believable size field, which takes the decoder past
    // its first checks when enough bytes follow.
    if (round % 2) std::memcpy(&stream[2 * good.size()], &good[0], std::min<size_t>(4, garbage));
    const char* p = guard.Place(stream);
    size_t pos = 0, records = 0, used = 0;
    while (br::DecodeLogRecord(p + pos, stream.size() - pos, &out, &used)) {
      // A step of at least one header guarantees that the loop moves forward and ends.
      ASSERT_GE(used, 168u);
      pos += used;
      ++records;
    }
    // Random bytes may happen to form a valid record, so more than two is allowed.
    EXPECT_GE(records, 2u);
    EXPECT_LE(pos, stream.size());
  }
}

}  // namespace
