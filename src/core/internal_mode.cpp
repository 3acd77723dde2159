/*
 * One atomic flag, off at first use, holds the switch; the release store pairs with the acquire
 * load.
 */
#include "core/internal_mode.h"

#include <atomic>

namespace {

std::atomic<bool>& InternalModeFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

bool IsInternalMode() { return InternalModeFlag().load(std::memory_order_acquire); }

void SetInternalMode(bool on) { InternalModeFlag().store(on, std::memory_order_release); }
