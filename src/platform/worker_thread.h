// A joinable thread on the platform's own thread interface. Unlike
// std::thread it starts without allocating: the body and its argument stay in
// this object, which must outlive the thread. On Windows the thread holds a
// reference on the library while it runs (Windows: its module; POSIX: a
// dlopen of its shared object), so that FreeLibrary or dlclose never unloads
// the code under it.
#pragma once

#include <cstdint>

namespace zarqo {

class WorkerThread {
 public:
  using Body = void (*)(void* argument);

  WorkerThread() = default;
  ~WorkerThread();  // detaches a thread that was neither joined nor detached
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts body(argument) on a new thread of normal priority and default
  // stack size. False when no thread could be started or one is still held.
  bool Start(Body body, void* argument);
  bool Joinable() const { return joinable_; }
  // Waits for the thread to end and releases it.
  void Join();
  // Lets the thread run on by itself; its resources go when it ends.
  void Detach();
  // As the library unloads: makes sure the thread runs none of the library's
  // code once it is gone. Where the thread holds the library loaded for as
  // long as it runs (Windows), only lets it go; elsewhere waits for it, unless
  // called on the thread itself.
  void ReleaseForUnload();
  // As the library begins to end, before the thread is told to stop: the
  // reference the thread would give back as it ends is dropped unreturned
  // (POSIX). Otherwise a thread that ends at once could give back the last
  // reference while the library's own teardown still runs, and unload the
  // code under it. Nothing to do where the thread gives its reference back
  // only once it no longer runs (Windows).
  void DropModuleReference();

  // Run by the new thread.
  void Run() { body_(argument_); }
  // The reference on the library's module the thread holds while it runs
  // (Windows); null elsewhere.
  void* ModuleReference() const { return module_; }
  // Hands over the reference and leaves none (POSIX: the thread gives it back
  // as it ends, unless the library's end took it first).
  void* TakeModuleReference();

 private:
  Body body_ = nullptr;
  void* argument_ = nullptr;
  uintptr_t handle_ = 0;  // the platform's handle, as an integer
  void* module_ = nullptr;
  bool joinable_ = false;
};

}  // namespace zarqo
