// One user of the system's symbol engine at a time.
//
// DbgHelp's functions, MiniDumpWriteDump among them, are single-threaded: two threads
// inside them at once corrupt its state. Every use in this program holds the engine's
// one turn. The turn belongs to no thread: a dump that is given up at its time limit
// keeps it on its own thread until the system's call returns, and whoever comes next
// waits for it (within its own limit) or goes without the engine. Safe from any thread.
#pragma once

#include <windows.h>

namespace br {

// Takes the engine's turn, waiting at most `waitMs`; false (nothing held) when another
// user still has it then or the turn cannot be made (one log line for the latter).
bool AcquireSymbolEngine(DWORD waitMs);
// Gives the turn back; only after a successful AcquireSymbolEngine, from any thread.
void ReleaseSymbolEngine();

// The turn for the life of a scope.
class SymbolEngineTurn {
 public:
  explicit SymbolEngineTurn(DWORD waitMs) : held_(AcquireSymbolEngine(waitMs)) {}
  ~SymbolEngineTurn() {
    if (held_) ReleaseSymbolEngine();
  }
  SymbolEngineTurn(const SymbolEngineTurn&) = delete;
  SymbolEngineTurn& operator=(const SymbolEngineTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

// A turn already taken that goes back at the end of the scope unless it was handed
// off to the thread that will give it back.
class SymbolEngineHandOff {
 public:
  SymbolEngineHandOff() = default;
  ~SymbolEngineHandOff() {
    if (!handedOff_) ReleaseSymbolEngine();
  }
  SymbolEngineHandOff(const SymbolEngineHandOff&) = delete;
  SymbolEngineHandOff& operator=(const SymbolEngineHandOff&) = delete;
  void HandOff() { handedOff_ = true; }

 private:
  bool handedOff_ = false;
};

}  // namespace br
