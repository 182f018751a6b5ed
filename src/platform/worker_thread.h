// A joinable thread on the platform's own thread interface. Unlike
// std::thread it starts without allocating: the body and its argument stay in
// this object, which must outlive the thread.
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

  // Run by the new thread.
  void Run() { body_(argument_); }

 private:
  Body body_ = nullptr;
  void* argument_ = nullptr;
  uintptr_t handle_ = 0;  // the platform's handle, as an integer
  bool joinable_ = false;
};

}  // namespace zarqo
