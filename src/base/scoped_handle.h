// Move-only owners for every kind of Windows handle the reporter opens.
//
// Each kind has its own empty value and its own close call; mixing them up is the
// classic leak or double close, so each gets a distinct type. A failed close is not
// fatal for a crash reporter: the handle is simply forgotten.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <utility>

namespace br {

template <typename Traits>
class ScopedGeneric {
 public:
  using Handle = typename Traits::Handle;

  ScopedGeneric() = default;
  explicit ScopedGeneric(Handle h) : handle_(h) {}
  ~ScopedGeneric() { reset(); }

  ScopedGeneric(ScopedGeneric&& other) noexcept : handle_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != Traits::Empty(); }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  Handle release() {
    Handle h = handle_;
    handle_ = Traits::Empty();
    return h;
  }

  void reset(Handle h = Traits::Empty()) {
    if (valid()) Traits::Close(handle_);
    handle_ = h;
  }

  // For out-parameters of the API: closes what is held and hands out the slot.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::Empty();
};

struct KernelHandleTraits {  // processes, threads, events, mappings: empty is null
  using Handle = HANDLE;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::CloseHandle(h); }
};

struct FileHandleTraits {  // CreateFile, CreateToolhelp32Snapshot: empty is INVALID_HANDLE_VALUE
  using Handle = HANDLE;
  static Handle Empty() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};

struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle Empty() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::FindClose(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::RegCloseKey(h); }
};

struct InternetHandleTraits {
  using Handle = HINTERNET;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::InternetCloseHandle(h); }
};

struct LibraryTraits {
  using Handle = HMODULE;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::FreeLibrary(h); }
};

struct GdiObjectTraits {
  using Handle = HGDIOBJ;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::DeleteObject(h); }
};

struct LocalMemoryTraits {  // buffers the API allocates with LocalAlloc
  using Handle = HLOCAL;
  static Handle Empty() { return nullptr; }
  static void Close(Handle h) { ::LocalFree(h); }
};

using ScopedKernelHandle = ScopedGeneric<KernelHandleTraits>;
using ScopedFileHandle = ScopedGeneric<FileHandleTraits>;
using ScopedFindHandle = ScopedGeneric<FindHandleTraits>;
using ScopedRegKey = ScopedGeneric<RegKeyTraits>;
using ScopedInternetHandle = ScopedGeneric<InternetHandleTraits>;
using ScopedLibrary = ScopedGeneric<LibraryTraits>;
using ScopedGdiObject = ScopedGeneric<GdiObjectTraits>;
using ScopedLocalMemory = ScopedGeneric<LocalMemoryTraits>;

}  // namespace br
