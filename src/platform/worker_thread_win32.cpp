#include <windows.h>

#include "platform/worker_thread.h"

namespace zarqo {
namespace {

HANDLE HandleOf(uintptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// A reference on the module that holds this code, so that FreeLibrary by the
// application cannot unload the library under a thread that still runs it.
HMODULE ReferenceOwnModule() {
  HMODULE module = nullptr;
  const auto* ownAddress = reinterpret_cast<LPCWSTR>(&ReferenceOwnModule);
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, ownAddress, &module)) {
    return nullptr;
  }
  return module;
}

// The thread gives its reference back as it exits: FreeLibraryAndExitThread
// never returns into the module, which may be unloaded by that very call.
DWORD WINAPI Trampoline(LPVOID self) {
  auto* thread = static_cast<WorkerThread*>(self);
  const auto module = static_cast<HMODULE>(thread->ModuleReference());
  thread->Run();
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

void* WorkerThread::TakeModuleReference() {
  void* module = module_;
  module_ = nullptr;
  return module;
}

WorkerThread::~WorkerThread() {
  if (joinable_) Detach();
}

bool WorkerThread::Start(Body body, void* argument) {
  if (joinable_ || body == nullptr) return false;
  body_ = body;
  argument_ = argument;
  // Taken here rather than by the new thread, so that no FreeLibrary can come
  // between the thread's start and its reference.
  const HMODULE module = ReferenceOwnModule();
  if (module == nullptr) return false;
  module_ = module;
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, this, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(module);
    module_ = nullptr;
    return false;
  }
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

// Never waits: a thread still running holds the module, so this runs (inside
// DllMain, under the loader lock) only once the thread has stopped running
// the library's code, or at process exit when it no longer runs at all.
// Waiting here for a thread that is exiting would deadlock on the loader lock.
void WorkerThread::ReleaseForUnload() {
  Detach();
}

void WorkerThread::DropModuleReference() {}

}  // namespace zarqo
