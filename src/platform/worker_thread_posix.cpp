#include <dlfcn.h>
#include <pthread.h>

#include <cstring>

#include "platform/worker_thread.h"

namespace zarqo {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the handle");

pthread_t HandleOf(uintptr_t handle) {
  pthread_t thread;
  std::memcpy(&thread, &handle, sizeof thread);
  return thread;
}

// A reference on the shared object that holds this code, so that dlclose by
// the application (also from inside a callback, on the thread itself) cannot
// unmap the library under a thread that still runs it. Null when the code is
// not in a shared object of its own (a program linked with it statically).
void* ReferenceOwnLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ReferenceOwnLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  void* program = dlopen(nullptr, RTLD_NOW);
  const bool isProgram = self != nullptr && self == program;
  if (program != nullptr) dlclose(program);
  if (isProgram) {
    dlclose(self);
    return nullptr;
  }
  return self;
}

void* TakeReference(void** module) {
  return __atomic_exchange_n(module, nullptr, __ATOMIC_ACQ_REL);
}

}  // namespace

// Runs the body; returns the reference the thread must give back as it ends.
extern "C" __attribute__((visibility("hidden"))) void* zarqo_worker_run(void* self) {
  auto* thread = static_cast<WorkerThread*>(self);
  thread->Run();
  return thread->TakeModuleReference();
}

void* WorkerThread::TakeModuleReference() {
  return TakeReference(&module_);
}

}  // namespace zarqo

// The thread's entry. It gives its reference on the library back as its very
// last step, and that dlclose may unmap the library: so the call is a jump
// whose return goes straight to the thread library's own code, never back
// into ours (Windows has FreeLibraryAndExitThread for this).
#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .type zarqo_worker_entry, @function
zarqo_worker_entry:
    .cfi_startproc
    endbr64
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    call zarqo_worker_run
    popq %rbx
    .cfi_adjust_cfa_offset -8
    testq %rax, %rax
    jz 1f
    movq %rax, %rdi
    jmp *dlclose@GOTPCREL(%rip)
1:
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size zarqo_worker_entry, .-zarqo_worker_entry
)");
extern "C" void* zarqo_worker_entry(void* self);
#define ZARQO_WORKER_ENTRY zarqo_worker_entry
#else
// Elsewhere the reference is kept: the library stays loaded once a listener
// ran, which is safe, if not tidy.
extern "C" void* zarqo_worker_keep(void* self) {
  auto* thread = static_cast<zarqo::WorkerThread*>(self);
  thread->Run();
  return nullptr;
}
#define ZARQO_WORKER_ENTRY zarqo_worker_keep
#endif

namespace zarqo {

WorkerThread::~WorkerThread() {
  if (joinable_) Detach();
}

bool WorkerThread::Start(Body body, void* argument) {
  if (joinable_ || body == nullptr) return false;
  body_ = body;
  argument_ = argument;
  // Taken here rather than by the new thread, so that no dlclose can come
  // between the thread's start and its reference.
  void* module = ReferenceOwnLibrary();
  __atomic_store_n(&module_, module, __ATOMIC_RELEASE);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, ZARQO_WORKER_ENTRY, this) != 0) {
    void* reference = TakeModuleReference();
    if (reference != nullptr) dlclose(reference);
    return false;
  }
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

// The library is ending (the process exits, or the last reference went): the
// thread's reference is dropped unreturned, as the loader is already taking
// the library away, and the thread is waited for unless this runs on it.
void WorkerThread::DropModuleReference() {
  (void)TakeModuleReference();
}

void WorkerThread::ReleaseForUnload() {
  DropModuleReference();
  if (joinable_ && pthread_equal(HandleOf(handle_), pthread_self())) {
    Detach();
    return;
  }
  Join();
}

}  // namespace zarqo
