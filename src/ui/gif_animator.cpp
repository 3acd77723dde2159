#include "ui/gif_animator.h"

#include <objidl.h>
#include <process.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <vector>

#include <gdiplus.h>

#include "logging/log.h"
#include "resources/resource.h"

namespace gp = Gdiplus::DllExports;

namespace {

// {6AEDBD6D-3FB5-418A-83A6-7F45229DC872}: frames of an animation. Spelled out here
// rather than taken from the import library, which not every toolchain defines.
constexpr GUID kFrameDimensionTime = {
    0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};
constexpr PROPID kPropertyTagFrameDelay = 0x5100;

// Copies the resource into a movable global block and makes a stream that frees the
// block when it is released. Null when any step fails.
IStream* StreamOverResource(HMODULE module) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(IDR_BR_PROGRESS_GIF), L"GIF");
  if (!resource) return nullptr;
  const DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes || size == 0) return nullptr;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return nullptr;
  void* target = GlobalLock(block);
  if (!target) {
    GlobalFree(block);
    return nullptr;
  }
  std::memcpy(target, bytes, size);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream)) || !stream) {
    GlobalFree(block);
    return nullptr;
  }
  return stream;
}

}  // namespace

// What the animation thread reads. Shared between the animator and its thread, so a
// thread that outlives the animator (it did not stop in time) never reads freed
// memory; the last owner disposes of the image.
struct CGifAnimator::State {
  IStream* stream = nullptr;
  Gdiplus::GpImage* image = nullptr;
  br::ScopedKernelHandle stopEvent;
  HWND window = nullptr;
  UINT width = 0;
  UINT height = 0;
  UINT frameCount = 0;
  std::vector<UINT32> delays;  // hundredths of a second, one per frame when given
  int x = 0;
  int y = 0;
  int cx = -1;
  int cy = -1;

  ~State() {
    if (image) gp::GdipDisposeImage(image);
    if (stream) stream->Release();  // frees the global block
  }

  UINT DelayOf(UINT frame) const { return frame < delays.size() ? delays[frame] : 0; }
};

namespace {

// Reads the frame count along the first frame dimension and the frame delays.
void ReadFrameInfo(CGifAnimator::State& s) {
  UINT dimensions = 0;
  if (gp::GdipImageGetFrameDimensionsCount(s.image, &dimensions) != Gdiplus::Ok ||
      dimensions == 0) {
    return;
  }
  std::vector<GUID> ids(dimensions);
  if (gp::GdipImageGetFrameDimensionsList(s.image, ids.data(), dimensions) != Gdiplus::Ok) return;
  UINT frames = 0;
  if (gp::GdipImageGetFrameCount(s.image, &ids[0], &frames) != Gdiplus::Ok) return;
  s.frameCount = frames;

  UINT size = 0;
  if (gp::GdipGetPropertyItemSize(s.image, kPropertyTagFrameDelay, &size) != Gdiplus::Ok ||
      size < sizeof(Gdiplus::PropertyItem)) {
    return;  // no delays: every frame gets the floor
  }
  auto* item = static_cast<Gdiplus::PropertyItem*>(std::malloc(size));
  if (!item) return;
  if (gp::GdipGetPropertyItem(s.image, kPropertyTagFrameDelay, size, item) == Gdiplus::Ok &&
      item->value) {
    // The values live in the same block; read no further than it reaches.
    const char* begin = reinterpret_cast<const char*>(item);
    const char* values = static_cast<const char*>(item->value);
    if (values >= begin + sizeof(Gdiplus::PropertyItem) && values <= begin + size) {
      size_t available = static_cast<size_t>(begin + size - values);
      size_t count = std::min<size_t>(item->length, available) / sizeof(UINT32);
      s.delays.resize(count);
      if (count) std::memcpy(s.delays.data(), values, count * sizeof(UINT32));
    }
  }
  std::free(item);
}

unsigned __stdcall AnimationThread(void* argument) {
  std::unique_ptr<std::shared_ptr<CGifAnimator::State>> hold(
      static_cast<std::shared_ptr<CGifAnimator::State>*>(argument));
  CGifAnimator::State& s = **hold;
  const INT width = s.cx < 0 ? static_cast<INT>(s.width) : s.cx;
  const INT height = s.cy < 0 ? static_cast<INT>(s.height) : s.cy;
  UINT frame = 0;
  for (;;) {
    // A window already gone gives no device context: nothing is drawn, and the
    // thread goes on to its wait, where the stop arrives.
    if (HDC dc = GetDC(s.window)) {
      Gdiplus::GpGraphics* graphics = nullptr;
      if (gp::GdipCreateFromHDC(dc, &graphics) == Gdiplus::Ok) {
        gp::GdipDrawImageRectI(graphics, s.image, s.x, s.y, width, height);
        gp::GdipDeleteGraphics(graphics);
      }
      ReleaseDC(s.window, dc);
    }
    if (WaitForSingleObject(s.stopEvent.get(), CGifAnimator::FrameWaitMs(s.DelayOf(frame))) !=
        WAIT_TIMEOUT) {
      break;
    }
    frame = (frame + 1) % s.frameCount;
    gp::GdipImageSelectActiveFrame(s.image, &kFrameDimensionTime, frame);
  }
  return 0;
}

}  // namespace

CGifAnimator::CGifAnimator(HMODULE module) : state_(std::make_shared<State>()) {
  if (!module) module = GetModuleHandleW(nullptr);
  state_->stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state_->stream = StreamOverResource(module);
  if (!state_->stream) return;
  Gdiplus::GpStatus status = gp::GdipLoadImageFromStreamICM(state_->stream, &state_->image);
  if (status != Gdiplus::Ok || !state_->image) {
    state_->image = nullptr;
    Log(BR_LOG_MODULE, L"GIF could not be decoded (status %d)", static_cast<int>(status));
    return;
  }
  gp::GdipGetImageWidth(state_->image, &state_->width);
  gp::GdipGetImageHeight(state_->image, &state_->height);
  ReadFrameInfo(*state_);
}

CGifAnimator::~CGifAnimator() {
  if (!thread_) return;
  SetEvent(state_->stopEvent.get());
  if (WaitForSingleObject(thread_.get(), kJoinWaitMs) != WAIT_OBJECT_0) {
    Log(BR_LOG_MODULE, L"GIF animation thread did not stop within %lu ms",
        static_cast<unsigned long>(kJoinWaitMs));
  }
}

void CGifAnimator::Start(HWND window, int x, int y, int width) {
  State& s = *state_;
  s.cy = -1;
  s.window = window;
  s.x = x;
  s.y = y;
  s.cx = width;
  if (!IsInitialized()) {
    Log(BR_LOG_MODULE, L"GIF not initialized");
    return;
  }
  // A still image (or one that did not decode) is not drawn at all.
  if (s.frameCount < 2 || thread_) return;
  // Without a window GetDC would hand out the whole screen.
  if (!window || !s.stopEvent) {
    Log(BR_LOG_MODULE, L"GIF animation has no window or stop event");
    return;
  }
  auto* hold = new std::shared_ptr<State>(state_);
  uintptr_t thread = _beginthreadex(nullptr, 0, AnimationThread, hold, CREATE_SUSPENDED, nullptr);
  if (thread == 0) {
    delete hold;
    Log(BR_LOG_MODULE, L"Couldn't start a GIF animation thread\n");
    return;
  }
  thread_.reset(reinterpret_cast<HANDLE>(thread));
  ResumeThread(thread_.get());
}

bool CGifAnimator::IsInitialized() const { return state_->stream != nullptr; }
UINT CGifAnimator::GetWidth() const { return state_->width; }
UINT CGifAnimator::GetHeight() const { return state_->height; }
UINT CGifAnimator::GetFrameCount() const { return state_->frameCount; }
UINT CGifAnimator::GetFrameDelay(UINT frame) const { return state_->DelayOf(frame); }

DWORD CGifAnimator::FrameWaitMs(UINT delay) {
  const ULONGLONG ms = static_cast<ULONGLONG>(delay) * 10;
  if (ms < 100) return 100;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}
