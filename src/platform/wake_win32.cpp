#include <windows.h>

#include <cstdint>

#include "platform/wake.h"

namespace zarqo {
namespace {

HANDLE EventOf(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

Wake::Wake() {
  // Manual reset: it stays signalled for every wait until the listener
  // lowers it.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) handle_ = reinterpret_cast<intptr_t>(event);
}

Wake::~Wake() {
  if (handle_ != kNoWakeHandle) CloseHandle(EventOf(handle_));
}

void Wake::Raise() {
  if (handle_ != kNoWakeHandle) SetEvent(EventOf(handle_));
}

void Wake::Lower() {
  if (handle_ != kNoWakeHandle) ResetEvent(EventOf(handle_));
}

void Wake::Wait(unsigned limitMs) {
  if (handle_ != kNoWakeHandle) WaitForSingleObject(EventOf(handle_), limitMs);
}

}  // namespace zarqo
