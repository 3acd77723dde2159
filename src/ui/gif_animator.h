// The animated progress strip of the full-dump window: the GIF resource "GIF" 134 of a
// module, decoded once with GDI+ and played on a thread of its own, which draws each
// frame straight into a window's device context at a fixed place until stopped.
//
// GDI+ must be started before an animator is made and shut down only after it is
// gone. Construction, Start and destruction belong to one thread (the dialog's); the
// animation thread only reads what Start recorded. Nothing here fails loudly: a
// missing or broken image leaves the animator inert, and Start logs why it shows
// nothing when there is no image.
#pragma once

#include <windows.h>

#include <memory>

#include "base/scoped_handle.h"

class CGifAnimator {
 public:
  // Loads resource "GIF" 134 of `module` (null: the program's own module).
  explicit CGifAnimator(HMODULE module = nullptr);
  // Stops the thread and waits for it (bounded, see kJoinWaitMs); then frees the
  // image. A thread that does not stop in time keeps what it uses alive by itself.
  ~CGifAnimator();
  CGifAnimator(const CGifAnimator&) = delete;
  CGifAnimator& operator=(const CGifAnimator&) = delete;

  // Records where to draw (client pixels of `window`; `width` -1 means the image's
  // own; the height is always the image's own) and starts the animation thread, at
  // most once. Logs "GIF not initialized" when the resource was not loaded; draws
  // nothing, silently, for an image of fewer than two frames.
  void Start(HWND window, int x, int y, int width);

  // The resource was found and a stream made over a copy of it.
  bool IsInitialized() const;
  // The image's own size; 0 when it did not decode.
  UINT GetWidth() const;
  UINT GetHeight() const;
  // Frames along the time dimension; 0 when the image did not decode.
  UINT GetFrameCount() const;
  // Delay of `frame` in hundredths of a second as the image gives it; 0 when the
  // image has no delay for it.
  UINT GetFrameDelay(UINT frame) const;
  // Whether the animation thread was started.
  bool IsRunning() const { return thread_.valid(); }

  // How long a frame of `delay` hundredths stays: ten times the delay, at least
  // 100 ms (so images with zero delays do not spin), and never an endless wait.
  static DWORD FrameWaitMs(UINT delay);

  static constexpr DWORD kJoinWaitMs = 5000;

  struct State;

 private:
  std::shared_ptr<State> state_;
  br::ScopedKernelHandle thread_;
};
