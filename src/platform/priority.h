#pragma once

// Background mode for a thread: the agent's long work (hashing, downloads, installs) yields the
// processor and the disk to the game and anything else the user runs. Twins: priority_win.cpp
// (the thread's background processing mode) and priority_posix.cpp (the thread's nice value and
// I/O scheduling class).
//
// Best effort throughout: a system call that fails (an old kernel, a system that refuses) is
// ignored, the work runs at the priority it has, and nothing is reported. The bookkeeping that
// InBackground() reads does not depend on the system calls succeeding.

namespace crv::platform {

// While an object constructed with `on` true lives, the calling thread runs in background mode
// for the processor and disk I/O; its destructor returns the thread to where it was. With `on`
// false it does nothing, so a caller can decide at run time without a branch around its work.
//
// Windows: THREAD_MODE_BACKGROUND_BEGIN / _END, which also lower the thread's memory priority.
// Linux: nice 19 and the I/O class idle for this thread only; the destructor sets back the nice
// value and I/O priority read on entry. A thread without the privilege to raise its priority
// (RLIMIT_NICE 0, as for most users) may not be allowed to set its nice value back: it then
// stays at nice 19 for its remaining life, harmless for the agent's worker threads, while its
// I/O priority, which needs no privilege to restore, still returns.
//
// Scopes nest: only the outermost one that is on changes the thread, and only it returns it.
// A scope must end on the thread that made it (the state is the thread's own), in the reverse
// order of construction, as an automatic variable does.
class BackgroundScope {
 public:
  explicit BackgroundScope(bool on);
  ~BackgroundScope();
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  // The platform's half, given by the twin: puts the calling thread into background mode, and
  // returns it to the state saved on entry. Called once each by the outermost scope that is on.
  static void Enter();
  static void Leave();

  bool on_;
};

// Whether the calling thread is inside a BackgroundScope that is on. A new thread does not
// inherit the mode on Windows, and starts outside any scope everywhere: a thread that starts a
// helper for its work reads this first and passes it on, so the helper opens a scope of its own
// with the same answer.
bool InBackground();

}  // namespace crv::platform
