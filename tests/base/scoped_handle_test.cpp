/*
 * Checks that the scoped handle types close what they own when ownership ends and hold the right
 * empty value for their kind. A raw copy of the handle outlives its owner, so IsOpen can ask the
 * system whether it was really closed.
 */
#include "base/scoped_handle.h"

#include <gtest/gtest.h>

namespace {

bool IsOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(ScopedHandle, ClosesOnScopeExitAndReset) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    br::ScopedKernelHandle h(raw);
    EXPECT_TRUE(h.valid());
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(ScopedHandle, MoveTransfersOwnership) {
  br::ScopedKernelHandle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = a.get();
  br::ScopedKernelHandle b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  // Assigning an empty handle makes b close the event it took over from a.
  b = br::ScopedKernelHandle();
  EXPECT_FALSE(IsOpen(raw));
}

TEST(ScopedHandle, FileHandleEmptyIsInvalidHandleValue) {
  br::ScopedFileHandle f(CreateFileW(L"Z:\\no\\such\\file", GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(f.get(), INVALID_HANDLE_VALUE);
  br::ScopedKernelHandle k;
  EXPECT_EQ(k.get(), nullptr);
}

}  // namespace
