#include "events/listener.h"

#include "session/session.h"

namespace zarqo {

// A listener that never runs: starting it reports failure, waiting returns at once, and
// dispatching a message reaches no callback.
EventListener::~EventListener() = default;
bool EventListener::Start() { return false; }
void EventListener::WaitUntilStopped(unsigned) {}
bool EventListener::OnListenerThread() const { return false; }
bool EventListener::Running() const { return false; }
void EventListener::Body() {}
void EventListener::Dispatch(const uint8_t*, int) {}
// The result is fixed and the message is never read, so a null pointer or zero length changes
// nothing.
int ClassifyMsrMessage(const uint8_t*, int) { return 4; }
int ClassifyPinPadMessage(const uint8_t*, int) { return 0; }

}  // namespace zarqo
