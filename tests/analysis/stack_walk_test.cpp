// The walker's rules over instruction bytes and over a crafted stack laid out in this
// process's own memory (so VirtualQueryEx and the symbol engine answer for real), and
// one walk of a live thread of this process through a known call chain.
#include "analysis/stack_walk.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "support/test_util.h"

namespace {

using br::StackBounds;

// ---- Instruction forms ------------------------------------------------------------

struct CallCase {
  const char* what;
  std::vector<uint8_t> bytes;  // the whole instruction
  // For opcode FF the middle three bits of the second byte (ModRM) pick the operation. D0 is 11
  // 010 000, and 2 means call; E0 is 11 100 000, and 4 means jmp; 75 has 6 (push) and 00 has 0
  // (inc). This is why the rows that are no call share the opcode with those that are.
  bool isCall;
};

// Encodings as an assembler writes them.
const CallCase kCallCases[] = {
    {"call rel32", {0xE8, 0x10, 0x20, 0x30, 0x40}, true},
    {"call eax", {0xFF, 0xD0}, true},
    {"call esi", {0xFF, 0xD6}, true},
    {"call [eax]", {0xFF, 0x10}, true},
    {"call [abs32]", {0xFF, 0x15, 0x00, 0x30, 0x40, 0x00}, true},
    {"call [ebp+8] (disp8)", {0xFF, 0x55, 0x08}, true},
    {"call [esi+disp32]", {0xFF, 0x96, 0x00, 0x01, 0x00, 0x00}, true},
    {"call [esp] (SIB)", {0xFF, 0x14, 0x24}, true},
    {"call [esp+8] (SIB disp8)", {0xFF, 0x54, 0x24, 0x08}, true},
    {"call [eax*4+disp32] (FF 14 85)", {0xFF, 0x14, 0x85, 0x00, 0x10, 0x40, 0x00}, true},
    {"call [ebp+eax*4+disp32]", {0xFF, 0x94, 0x85, 0x00, 0x10, 0x00, 0x00}, true},
    {"jmp eax is no call", {0xFF, 0xE0}, false},
    {"jmp [abs32] is no call", {0xFF, 0x25, 0x00, 0x30, 0x40, 0x00}, false},
    {"push [ebp+8] is no call", {0xFF, 0x75, 0x08}, false},
    {"inc [eax] is no call", {0xFF, 0x00}, false},
    {"mov eax, imm32", {0xB8, 0x01, 0x02, 0x03, 0x04}, false},
    {"one byte", {0xC3}, false},
};

TEST(IsCallBefore, RecognisesExactlyTheCallForms) {
  for (const CallCase& c : kCallCases) {
    EXPECT_EQ(br::IsCallBefore(c.bytes.data(), c.bytes.size()), c.isCall) << c.what;
  }
}

// The length is part of the question, because a return address is judged by the bytes that end
// right at it. FF 15 with its four address bytes is a call at length 6; at length 5 or 7 it must
// be refused.
TEST(IsCallBefore, LengthMustMatchTheEncoding) {
  // The same bytes taken one byte too long or too short are not a call ending there.
  for (const CallCase& c : kCallCases) {
    if (!c.isCall) continue;
    std::vector<uint8_t> longer = c.bytes;
    longer.push_back(0x90);
    EXPECT_FALSE(br::IsCallBefore(longer.data(), longer.size())) << c.what;
    // A two-byte form such as FF D0 is left out here, since cutting it leaves just the opcode
    // byte.
    if (c.bytes.size() > 2) {
      EXPECT_FALSE(br::IsCallBefore(c.bytes.data(), c.bytes.size() - 1)) << c.what;
    }
  }
  // ModRM 14 announces a SIB byte, so the decoder has to notice that the span ends before it. The
  // second call passes length 0, where not even the opcode may be looked at.
  const uint8_t sibWithoutSib[] = {0xFF, 0x14};
  EXPECT_FALSE(br::IsCallBefore(sibWithoutSib, 2));
  EXPECT_FALSE(br::IsCallBefore(sibWithoutSib, 0));
}

// ---- A crafted memory image in this process --------------------------------------

// One region of private memory; freed at the end.
class Region {
 public:
  // VirtualAlloc hands out zeroed pages, so a slot no test has written reads as 0 and cannot pass
  // for a return address. A failed allocation leaves base_ null, which ok() reports.
  explicit Region(size_t size, DWORD protect = PAGE_READWRITE)
      : size_(size),
        base_(static_cast<uint8_t*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, protect))) {}
  // MEM_RELEASE requires a size of 0 and gives back the whole reservation made by the constructor.
  ~Region() {
    if (base_) ::VirtualFree(base_, 0, MEM_RELEASE);
  }
  // A copy would release the same pages a second time.
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  // The address as the 32-bit number that STACKFRAME offsets hold. It stays a plain number, so it
  // may outlive the region, which the freed-memory check makes use of.
  uint32_t At(uint32_t offset) const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base_)) + offset;
  }
  uint8_t* Ptr(uint32_t offset) { return base_ + offset; }
  // Offsets count from the start of the region and are not checked; the caller keeps offset + 4
  // within the size.
  void PutDword(uint32_t offset, uint32_t value) { std::memcpy(base_ + offset, &value, 4); }
  void PutBytes(uint32_t offset, const std::vector<uint8_t>& bytes) {
    std::memcpy(base_ + offset, bytes.data(), bytes.size());
  }
  size_t size() const { return size_; }
  bool ok() const { return base_ != nullptr; }

 private:
  size_t size_;
  uint8_t* base_;
};

// Code with a few call sites and their return addresses, and an empty stack.
class CraftedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ptr() and the Put functions write through the base pointer, so both allocations are checked
    // first. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(code.ok() && stack.ok());
    // Above the stack lies a page nobody may read, so reads past the base fail.
    DWORD old = 0;
    ASSERT_TRUE(::VirtualProtect(stack.Ptr(kStackSize), 0x1000, PAGE_NOACCESS, &old));
    // Four call instructions of 5, 6, 7 and 2 bytes. Each return address set below is the site's
    // offset plus that length, for example 0x200 + 6 = 0x206 for r2. The bytes are only read,
    // never run, so their targets do not matter.
    code.PutBytes(0x100, {0xE8, 0x00, 0x00, 0x00, 0x00});
    code.PutBytes(0x200, {0xFF, 0x15, 0x00, 0x30, 0x40, 0x00});
    code.PutBytes(0x300, {0xFF, 0x14, 0x85, 0x00, 0x10, 0x40, 0x00});
    code.PutBytes(0x400, {0xFF, 0xD0});
    r1 = code.At(0x105);
    r2 = code.At(0x206);
    r3 = code.At(0x307);
    r4 = code.At(0x402);
    notReturn = code.At(0x500);  // preceded by zeros
    // The stack grows down: limit is its lowest address and base the first one past its top,
    // 0x10000 higher.
    bounds.limit = stack.At(0);
    bounds.base = stack.At(kStackSize);
  }

  // A cursor before the first step.
  STACKFRAME Start(uint32_t eip, uint32_t ebp) {
    // Zeroing also clears the return address, the parameters and the Reserved words, so nothing
    // from an earlier walk carries over. The first step keeps this eip as AddrPC and fills in the
    // frame's return address; later steps move that return address into AddrPC.
    STACKFRAME f;
    std::memset(&f, 0, sizeof(f));
    f.AddrPC.Offset = eip;
    f.AddrPC.Mode = AddrModeFlat;
    f.AddrFrame.Offset = ebp;
    f.AddrFrame.Mode = AddrModeFlat;
    return f;
  }

  // The tests give a stack pointer with the first step, where a search may have to start from it,
  // and pass 0 afterwards, when the cursor itself says where to go on.
  bool Step(STACKFRAME* f, uint32_t esp) {
    return br::StepFrame(::GetCurrentProcess(), bounds, esp, f, br::ReadMemoryFunc());
  }

  // Frame slot value and the return address above it.
  void PutFrame(uint32_t offset, uint32_t savedFrame, uint32_t returnAddress) {
    // The layout that "push ebp; mov ebp, esp" leaves: the caller's EBP at the frame address, the
    // return address 4 above it and the arguments from 8 above it.
    stack.PutDword(offset, savedFrame);
    stack.PutDword(offset + 4, returnAddress);
  }

  static constexpr uint32_t kStackSize = 0x10000;
  Region code{0x10000};
  // The extra 0x1000 bytes are the page that SetUp makes unreadable; they lie outside the bounds.
  Region stack{kStackSize + 0x1000};
  StackBounds bounds;
  uint32_t r1 = 0, r2 = 0, r3 = 0, r4 = 0, notReturn = 0;
  // Just a value to recognise in AddrPC; no code is placed there.
  const uint32_t eip = 0x00401234;
};

TEST_F(CraftedImage, IsReturnAddressNeedsAllocatedMemoryAndACallBeforeIt) {
  HANDLE self = ::GetCurrentProcess();
  // The four addresses cover each call length in the code region: 5, 6, 7 and 2 bytes.
  for (uint32_t r : {r1, r2, r3, r4}) EXPECT_TRUE(br::IsReturnAddress(r, self, {})) << std::hex << r;
  EXPECT_FALSE(br::IsReturnAddress(notReturn, self, {}));
  EXPECT_FALSE(br::IsReturnAddress(0xFFFF, self, {}));  // below 0x10000, never looked at
  // The seven bytes before the region's start are not readable.
  EXPECT_FALSE(br::IsReturnAddress(code.At(3), self, {}));

  uint32_t freed;
  {
    // The call bytes at 0x100 would make 0x105 a valid return address while the region exists.
    // Leaving the block frees the memory, so the later refusal comes from the memory state and not
    // from the bytes.
    Region gone(0x10000);
    gone.PutBytes(0x100, {0xE8, 0, 0, 0, 0});
    freed = gone.At(0x105);
  }
  EXPECT_FALSE(br::IsReturnAddress(freed, self, {}));
}

TEST_F(CraftedImage, FollowsAPlausibleFramePointerChain) {
  // Frames at 0x100, 0x200 and 0x300, each linked to the next higher one. The loop fills 0x108 to
  // 0x114, the four argument slots of the first frame, with 0x11 to 0x14.
  PutFrame(0x100, stack.At(0x200), r1);
  for (uint32_t i = 0; i < 4; ++i) stack.PutDword(0x108 + 4 * i, 0x11 + i);
  PutFrame(0x200, stack.At(0x300), r2);
  PutFrame(0x300, 0, r3);  // end of the chain, nothing above to find

  STACKFRAME f = Start(eip, stack.At(0x100));
  ASSERT_TRUE(Step(&f, stack.At(0x80)));
  EXPECT_EQ(f.AddrPC.Offset, eip);
  EXPECT_EQ(f.AddrFrame.Offset, stack.At(0x100));
  EXPECT_EQ(f.AddrReturn.Offset, r1);
  EXPECT_EQ(f.Params[0], 0x11u);
  EXPECT_EQ(f.Params[3], 0x14u);
  // A search from 0x80 would also end at frame 0x100, because r1 sits at 0x104. Only this flag
  // shows that the step trusted EBP instead.
  EXPECT_FALSE(br::IsScanning(f));

  ASSERT_TRUE(Step(&f, 0));
  EXPECT_EQ(f.AddrPC.Offset, r1);
  EXPECT_EQ(f.AddrFrame.Offset, stack.At(0x200));
  EXPECT_EQ(f.AddrReturn.Offset, r2);
  EXPECT_FALSE(br::IsScanning(f));

  ASSERT_TRUE(Step(&f, 0));
  EXPECT_EQ(f.AddrPC.Offset, r2);
  EXPECT_EQ(f.AddrFrame.Offset, stack.At(0x300));
  EXPECT_FALSE(br::IsScanning(f));

  EXPECT_FALSE(Step(&f, 0));  // saved frame 0 does not grow: search finds nothing
  // The failing step has still moved the last return address into AddrPC, while frame, return
  // address and parameters are cleared. A caller that looks at the cursor after the false result
  // finds r3 there.
  EXPECT_EQ(f.AddrPC.Offset, r3);
  EXPECT_EQ(f.AddrFrame.Offset, 0u);
  EXPECT_EQ(f.AddrReturn.Offset, 0u);
  EXPECT_EQ(f.Params[0], 0u);
  EXPECT_TRUE(br::IsScanning(f));
}

TEST_F(CraftedImage, WithoutFramePointerSearchesFromEspAndKeepsSearching) {
  stack.PutDword(0x94, notReturn);               // a code-like value that is no return
  // The search finds r1 in the slot at 0xA4 and takes the slot below it, 0xA0, as the frame.
  PutFrame(0xA0, stack.At(0x300), r1);           // a chain link the search must not follow
  PutFrame(0x300, stack.At(0x400), r4);
  PutFrame(0xC0, 0, r2);

  STACKFRAME f = Start(eip, 0x12345678);  // EBP outside the stack
  ASSERT_TRUE(Step(&f, stack.At(0x80)));
  EXPECT_TRUE(br::IsScanning(f));
  EXPECT_EQ(f.AddrPC.Offset, eip);
  EXPECT_EQ(f.AddrFrame.Offset, stack.At(0xA0));
  EXPECT_EQ(f.AddrReturn.Offset, r1);

  // The search resumes above frame 0xA0 and meets r2 at 0xC4, which gives frame 0xC0. Had it
  // followed the saved link, the frame would be 0x300 with r4 as its return address.
  ASSERT_TRUE(Step(&f, 0));
  EXPECT_TRUE(br::IsScanning(f));
  EXPECT_EQ(f.AddrPC.Offset, r1);
  EXPECT_EQ(f.AddrFrame.Offset, stack.At(0xC0));
  EXPECT_EQ(f.AddrReturn.Offset, r2);
}

TEST_F(CraftedImage, SwitchesToSearchingWhenTheChainIsImplausible) {
  struct Case {
    const char* what;
    // Given as an offset from the start of the stack; 0x20000 lies 0x10000 above the base.
    uint32_t savedFrame;     // value at the first frame
    uint32_t savedReturn;    // value at savedFrame + 4 (when it is in the stack)
  };
  const Case cases[] = {
      {"saved frame below the current one", 0x80, 0},
      {"saved frame equal to the current one", 0x200, 0},
      {"saved frame above the stack base", 0x20000, 0},
      {"return slot below 0x10000", 0x300, 0xFFFF},
  };
  for (const Case& c : cases) {
    // The cases write different slots, so leftovers such as the 0xFFFF at 0x304 must not reach
    // another case.
    std::memset(stack.Ptr(0), 0, kStackSize);
    const uint32_t saved = c.savedFrame < 0x10000 ? stack.At(c.savedFrame) : stack.At(0) + c.savedFrame;
    PutFrame(0x200, saved, r1);
    if (c.savedReturn != 0) stack.PutDword(c.savedFrame + 4, c.savedReturn);
    PutFrame(0x240, stack.At(0x400), r2);  // the search finds this one first
    PutFrame(0x400, 0, r3);                // ... and never follows its link to here
    PutFrame(0x280, 0, r4);

    STACKFRAME f = Start(eip, stack.At(0x200));
    // The first step accepts frame 0x200, because EBP itself is plausible. The bad link stored
    // there is judged only by the next step, which is why scanning is still off here.
    ASSERT_TRUE(Step(&f, stack.At(0x80))) << c.what;
    ASSERT_FALSE(br::IsScanning(f)) << c.what;
    // The rejected link starts a search above frame 0x200. It meets r2 at 0x244, so the frame
    // becomes 0x240; the step after it goes on to r4 at 0x284 and gives 0x280, not the linked
    // 0x400.
    ASSERT_TRUE(Step(&f, 0)) << c.what;
    EXPECT_TRUE(br::IsScanning(f)) << c.what;
    EXPECT_EQ(f.AddrPC.Offset, r1) << c.what;
    EXPECT_EQ(f.AddrFrame.Offset, stack.At(0x240)) << c.what;
    ASSERT_TRUE(Step(&f, 0)) << c.what;
    EXPECT_EQ(f.AddrFrame.Offset, stack.At(0x280)) << c.what;
    EXPECT_EQ(f.AddrPC.Offset, r2) << c.what;
  }
}

TEST_F(CraftedImage, EndsAtTheStackBounds) {
  // First step: neither EBP nor ESP inside the bounds.
  STACKFRAME f = Start(eip, 0x1000);
  // EBP is far below the stack and ESP lies 0x100 above its base, so there is no place to begin a
  // search.
  EXPECT_FALSE(Step(&f, bounds.base + 0x100));
  EXPECT_EQ(f.AddrFrame.Offset, 0u);

  // A frame so close to the base that nothing fits above it.
  PutFrame(0xFFF8, 0, r1);
  f = Start(eip, stack.At(0xFFF8));
  // Saved frame and return address fill 0xFFF8 to 0xFFFF, the last eight bytes. The parameters
  // would begin at the base, in the unreadable page, and that must not make the step fail.
  ASSERT_TRUE(Step(&f, 0));
  EXPECT_EQ(f.AddrReturn.Offset, r1);
  EXPECT_EQ(f.Params[0], 0u);  // the slots above the base read as zeros
  EXPECT_FALSE(Step(&f, 0));
  EXPECT_EQ(f.AddrPC.Offset, r1);

  // A later frame outside the bounds stops before anything moves.
  f = Start(eip, stack.At(0x100));
  // Nothing was written at 0x100, so the frame holds zeros. The first step succeeds even with a
  // return address of 0.
  ASSERT_TRUE(Step(&f, 0));
  f.AddrFrame.Offset = bounds.base + 4;
  f.AddrReturn.Offset = r2;
  EXPECT_FALSE(Step(&f, 0));
  // Unlike the end of a chain, a frame outside the bounds leaves AddrPC as it was: r2 is not moved
  // in.
  EXPECT_EQ(f.AddrPC.Offset, eip);
}

TEST(ScanStackForFrame, WildRangesEndWithoutFinding) {
  // Every read fails: the whole address space is passed page by page, not word by word.
  br::ReadMemoryFunc nothing = [](HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T* read) {
    if (read) *read = 0;
    return FALSE;
  };
  // Going by pages takes about a million failing reads for 4 GB; going by words would take about a
  // billion. With the end at 0xFFFFFFFF, the advancing address must not wrap to 0 and start over.
  EXPECT_EQ(br::ScanStackForFrame(0, 0xFFFFFFFF, ::GetCurrentProcess(), nothing), 0u);
  // Starts 16 bytes below the top of the address space, where a step of a whole page would
  // overflow 32 bits.
  EXPECT_EQ(br::ScanStackForFrame(0xFFFFFFF0, 0xFFFFFFFF, ::GetCurrentProcess(), {}), 0u);
  EXPECT_EQ(br::ScanStackForFrame(0x100, 0x104, ::GetCurrentProcess(), {}), 0u);
}

TEST_F(CraftedImage, FramesInMemoryWithoutModuleNameTheRegion) {
  // The last argument, FALSE, keeps the engine from loading this process's modules by itself.
  // SymCleanup ends the session, so that another test can call SymInitialize for the same process
  // handle.
  ASSERT_TRUE(::SymInitialize(::GetCurrentProcess(), nullptr, FALSE));
  STACKFRAME f = Start(r1, 0);
  f.Params[0] = 1;
  f.Params[1] = 0xABCDEF;
  // Both strings start with text, which shows that the line is appended and that the signature is
  // left untouched for a frame without a module.
  std::string callStack = "before\r\n";
  std::string signature = "sig;";
  EXPECT_FALSE(br::AppendFrameLine(::GetCurrentProcess(), f, &callStack, &signature, true));
  char expected[128];
  snprintf(expected, sizeof(expected), "before\r\n0x%08X<unknown module>: (00000001,00ABCDEF,00000000,00000000)\r\n",
           code.At(0));
  EXPECT_EQ(callStack, expected);
  EXPECT_EQ(signature, "sig;");

  std::string name;
  // With no module to name, the base is the start of the allocation that holds the address: r1 is
  // 0x105 into the code region and yields its offset 0. An address outside any allocation, as
  // 0x1234 below, comes back unchanged.
  EXPECT_EQ(br::GetModuleNameAndBase(::GetCurrentProcess(), r1, &name), code.At(0));
  EXPECT_EQ(name, "unknown");
  EXPECT_EQ(br::GetModuleNameAndBase(::GetCurrentProcess(), 0x1234, &name), 0x1234u);
  ::SymCleanup(::GetCurrentProcess());
}

// ---- Module names from the symbol engine ------------------------------------------

std::string ExeFileName() {
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  // Keeps the extension, since the expected lines and signature elements contain the full file
  // name.
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

// Asked for at run time, because the loader may place the executable at a different base on each
// start.
uint32_t ExeBase() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(::GetModuleHandleW(nullptr))); }

TEST(AppendFrameLine, NamesTheModuleAndMarksSearchedFrames) {
  HANDLE self = ::GetCurrentProcess();
  ASSERT_TRUE(::SymInitialize(self, nullptr, FALSE));
  const uint32_t pc = ExeBase() + 0x1A2B;
  STACKFRAME f;
  std::memset(&f, 0, sizeof(f));
  f.AddrPC.Offset = pc;
  f.Params[0] = 0x0012F6C4;
  f.Params[2] = 1;
  std::string callStack, signature;
  EXPECT_TRUE(br::AppendFrameLine(self, f, &callStack, &signature, true));
  f.Reserved[0] = 1;  // found by searching
  // The same frame gives a second line but no second signature element, because the last argument
  // is false. In the calls tested here the result tells whether an element was added.
  EXPECT_FALSE(br::AppendFrameLine(self, f, &callStack, &signature, false));

  char base[16];
  snprintf(base, sizeof(base), "%08X", ExeBase());
  const std::string name = ExeFileName();
  // The prefix is the only difference between the lines: "0x" for a followed frame, "0X" for a
  // searched one. The offset is in plain upper-case hex here, but in eight lower-case digits in
  // the signature.
  EXPECT_EQ(callStack, "0x" + std::string(base) + "[1A2B] " + name + ": (0012F6C4,00000000,00000001,00000000)\r\n" +
                           "0X" + std::string(base) + "[1A2B] " + name + ": (0012F6C4,00000000,00000001,00000000)\r\n");
  EXPECT_EQ(signature, name + "::00001a2b;");

  std::string crashModule;
  EXPECT_EQ(br::GetModuleNameAndBase(self, pc, &crashModule), ExeBase());
  EXPECT_EQ(crashModule, name);
  ::SymCleanup(self);
}

// ---- The TEB and a live walk -------------------------------------------------------

struct ChainState {
  // Both handles are borrowed; the fixture's scoped handles close them. The thread fills in the
  // remaining fields before it signals ready, so they may be read once that wait has returned.
  HANDLE ready;
  HANDLE release;
  uint32_t teb = 0;
  uint32_t returnIntoMiddle = 0;
  uint32_t returnIntoOuter = 0;
};

// noinline gives each function a real call with its own return address, and the kept frame pointer
// links them through EBP. Without either, the walk would not meet the chain the tests expect.
#define KEEP_FRAME __attribute__((noinline, optimize("no-omit-frame-pointer")))

KEEP_FRAME void ChainLeaf(ChainState* s) {
  s->returnIntoMiddle = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  s->teb = reinterpret_cast<uintptr_t>(br_test::CurrentTeb());
  ::SetEvent(s->ready);
  ::WaitForSingleObject(s->release, 30000);
  // A statement after the last call keeps the compiler from turning that call into a jump, which
  // would drop this function's frame from the stack. ChainMiddle needs this most, as its return
  // address is what the tests look for.
  asm volatile("" ::: "memory");
}

KEEP_FRAME void ChainMiddle(ChainState* s) {
  s->returnIntoOuter = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ChainLeaf(s);
  asm volatile("" ::: "memory");
}

KEEP_FRAME DWORD WINAPI ChainOuter(void* p) {
  ChainMiddle(static_cast<ChainState*>(p));
  asm volatile("" ::: "memory");
  return 0;
}

class LiveThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // Manual-reset events stay signalled, so it does not matter whether the waiting side arrives
    // before or after SetEvent.
    state.ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state.release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ready.reset(state.ready);
    release.reset(state.release);
    thread.reset(::CreateThread(nullptr, 0, ChainOuter, &state, 0, &threadId));
    ASSERT_TRUE(thread.valid());
    // From here on the thread is parked in ChainLeaf and its stack holds the whole chain.
    ASSERT_EQ(::WaitForSingleObject(state.ready, 60000), WAIT_OBJECT_0);
  }
  void TearDown() override {
    ::SetEvent(state.release);
    // The thread uses the fixture's state, so it is given time to return before the members are
    // destroyed.
    if (thread) ::WaitForSingleObject(thread.get(), 10000);
  }

  ChainState state;
  br::ScopedKernelHandle ready, release, thread;
  DWORD threadId = 0;
};

TEST_F(LiveThread, FindsTheTebOfAnotherThread) {
  br::ScopedKernelHandle query(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId));
  ASSERT_TRUE(query.valid());
  WORD fs;
  // On 32-bit Windows FS refers to the running thread's TEB. The same selector value serves both
  // lookups below, yet each must give the TEB of the thread whose handle is passed.
  asm("mov %%fs, %0" : "=r"(fs));
  EXPECT_EQ(br::FindThreadTeb(::GetCurrentProcess(), query.get(), fs, {}), state.teb);
  EXPECT_EQ(br::FindThreadTeb(::GetCurrentProcess(), ::GetCurrentThread(), fs, {}),
            reinterpret_cast<uintptr_t>(br_test::CurrentTeb()));
  EXPECT_EQ(br::FindThreadTeb(::GetCurrentProcess(), nullptr, fs, {}), 0u);
}

TEST_F(LiveThread, StackWalkNextRefusesWhatItCannotWalk) {
  STACKFRAME f;
  std::memset(&f, 0, sizeof(f));
  f.AddrFrame.Mode = AddrModeFlat;
  CONTEXT context = {};
  // Each call has one thing wrong: first no context, then no thread handle, and last a frame
  // address mode that is not flat.
  EXPECT_FALSE(br::StackWalkNext(::GetCurrentProcess(), ::GetCurrentThread(), nullptr, {}, &f));
  EXPECT_FALSE(br::StackWalkNext(::GetCurrentProcess(), nullptr, &context, {}, &f));
  f.AddrFrame.Mode = AddrModeReal;
  EXPECT_FALSE(br::StackWalkNext(::GetCurrentProcess(), ::GetCurrentThread(), &context, {}, &f));
}

TEST_F(LiveThread, WalkNamesTheCallChainInOrder) {
  // The context and the stack must belong to the same moment, so the thread stays suspended until
  // the walks are done.
  ASSERT_NE(::SuspendThread(thread.get()), static_cast<DWORD>(-1));
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
  ASSERT_TRUE(::GetThreadContext(thread.get(), &context));

  for (bool cached : {false, true}) {
    // A new cache for each pass, as a cache keeps the pages it has read. The pass without it must
    // meet the same expectations.
    br::ProcessPageCache cache(::GetCurrentProcess());
    br::StackWalkResult walk =
        br::WalkCrashedThread(::GetCurrentProcess(), threadId, context, context.Eip, 50,
                              cached ? cache.AsReadMemory() : br::ReadMemoryFunc());
    const std::string name = ExeFileName();
    char middle[64], outer[64];
    // The text starts at the bracket, leaving out the "0x" or "0X" prefix, so the match does not
    // depend on how the frame was found.
    snprintf(middle, sizeof(middle), "[%X] %s: ", state.returnIntoMiddle - ExeBase(), name.c_str());
    snprintf(outer, sizeof(outer), "[%X] %s: ", state.returnIntoOuter - ExeBase(), name.c_str());
    const size_t atMiddle = walk.callStack.find(middle);
    const size_t atOuter = walk.callStack.find(outer);
    EXPECT_NE(atMiddle, std::string::npos) << walk.callStack;
    EXPECT_NE(atOuter, std::string::npos) << walk.callStack;
    // The callee's caller comes first: the return into ChainMiddle is nearer the top of the stack
    // than the one into ChainOuter.
    EXPECT_LT(atMiddle, atOuter);
    EXPECT_FALSE(walk.crashModule.empty());
    EXPECT_GE(walk.levels, 3);
    // The first 12 identified frames make the signature elements.
    size_t elements = 0;
    // Each element ends with one semicolon, so counting them counts the elements.
    for (char c : walk.signatureSource) elements += c == ';';
    EXPECT_GE(elements, 2u);
    EXPECT_LE(elements, 12u);
    char element[64];
    snprintf(element, sizeof(element), "%s::%08x;", name.c_str(), state.returnIntoMiddle - ExeBase());
    EXPECT_NE(walk.signatureSource.find(element), std::string::npos) << walk.signatureSource;
    if (cached) {
      EXPECT_GT(cache.RealReads(), 0u);
    }
  }
  ::ResumeThread(thread.get());
}

TEST_F(LiveThread, WildFramePointerIsWalkedBySearchingFromEsp) {
  ASSERT_NE(::SuspendThread(thread.get()), static_cast<DWORD>(-1));
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
  ASSERT_TRUE(::GetThreadContext(thread.get(), &context));
  // Only the copied context changes; the thread keeps its real EBP and can be resumed normally.
  context.Ebp = 0x12345678;  // as a function that uses EBP for data leaves it
  br::StackWalkResult walk = br::WalkCrashedThread(::GetCurrentProcess(), threadId, context, context.Eip, 50, {});
  ::ResumeThread(thread.get());
  char middle[64];
  snprintf(middle, sizeof(middle), "[%X] %s: ", state.returnIntoMiddle - ExeBase(), ExeFileName().c_str());
  EXPECT_NE(walk.callStack.find(middle), std::string::npos) << walk.callStack;
  // Every line, the first included, was found by searching.
  for (size_t at = 0; at < walk.callStack.size(); at = walk.callStack.find("\r\n", at) + 2) {
    if (walk.callStack.compare(at, 10, "0x00000000") == 0) continue;  // unknown-module lines keep "0x"
    EXPECT_EQ(walk.callStack.compare(at, 2, "0X"), 0) << walk.callStack.substr(at, 60);
  }
}

TEST_F(LiveThread, ThreadThatCannotBeOpenedGivesAnEmptyWalk) {
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL | CONTEXT_SEGMENTS;
  // This thread's own context merely fills the structure. No stack is walked with it, because the
  // thread id cannot be opened.
  ASSERT_TRUE(::GetThreadContext(::GetCurrentThread(), &context));
  br::StackWalkResult walk = br::WalkCrashedThread(::GetCurrentProcess(), 0xFFFFFFF0, context,
                                                   context.Eip, 50, {});
  EXPECT_EQ(walk.levels, 0);
  EXPECT_TRUE(walk.callStack.empty());
  EXPECT_TRUE(walk.signatureSource.empty());
  // Even the crash module and offset stay empty, although an Eip was passed in.
  EXPECT_TRUE(walk.crashModule.empty());
  EXPECT_TRUE(walk.crashOffset.empty());
}

}  // namespace
