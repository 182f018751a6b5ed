#include <windows.h>

#include "platform/worker_thread.h"

namespace zarqo {
namespace {

DWORD WINAPI Trampoline(LPVOID self) {
  static_cast<WorkerThread*>(self)->Run();
  return 0;
}

HANDLE HandleOf(uintptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

WorkerThread::~WorkerThread() {
  if (joinable_) Detach();
}

bool WorkerThread::Start(Body body, void* argument) {
  if (joinable_ || body == nullptr) return false;
  body_ = body;
  argument_ = argument;
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, this, 0, nullptr);
  if (thread == nullptr) return false;
  handle_ = reinterpret_cast<uintptr_t>(thread);
  joinable_ = true;
  return true;
}

void WorkerThread::Join() {
  if (!joinable_) return;
  WaitForSingleObject(HandleOf(handle_), INFINITE);
  CloseHandle(HandleOf(handle_));
  joinable_ = false;
}

void WorkerThread::Detach() {
  if (!joinable_) return;
  CloseHandle(HandleOf(handle_));
  joinable_ = false;
}

}  // namespace zarqo
