/*
 * Runs a WorkerThread on pthreads. Start launches Trampoline with the object itself as argument,
 * and Trampoline calls Run on it. The pthread_t is kept as an integer, and joinable_ lets Join or
 * Detach release it only once.
 */
#include <pthread.h>

#include <cstring>

#include "platform/worker_thread.h"

namespace zarqo {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the handle");

void* Trampoline(void* self) {
  static_cast<WorkerThread*>(self)->Run();
  return nullptr;
}

pthread_t HandleOf(uintptr_t handle) {
  pthread_t thread;
  std::memcpy(&thread, &handle, sizeof thread);
  return thread;
}

}  // namespace

WorkerThread::~WorkerThread() {
  if (joinable_) Detach();
}

bool WorkerThread::Start(Body body, void* argument) {
  if (joinable_ || body == nullptr) return false;
  body_ = body;
  argument_ = argument;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Trampoline, this) != 0) return false;
  // The copy below may be narrower than handle_, so the other bytes are zeroed first.
  handle_ = 0;
  std::memcpy(&handle_, &thread, sizeof thread);
  joinable_ = true;
  return true;
}

void WorkerThread::Join() {
  if (!joinable_) return;
  pthread_join(HandleOf(handle_), nullptr);
  joinable_ = false;
}

void WorkerThread::Detach() {
  if (!joinable_) return;
  pthread_detach(HandleOf(handle_));
  joinable_ = false;
}

void WorkerThread::ReleaseForUnload() {
  // A thread cannot join itself, so one that calls this is detached.
  if (joinable_ && pthread_equal(HandleOf(handle_), pthread_self())) {
    Detach();
    return;
  }
  Join();
}

}  // namespace zarqo
