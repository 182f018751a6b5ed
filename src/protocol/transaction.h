// One command to the terminal and its reply: frame, write, then read the link
// until a complete reply frame has come (by its length field) or the call's
// one deadline, about 1.05 x the command timeout, has passed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/bignat.h"
#include "protocol/clock.h"
#include "protocol/codec.h"
#include "protocol/command_text.h"
#include "protocol/link.h"

namespace zarqo {

// The reply payload (or the raw bytes when no complete frame came), followed
// by a NUL. One byte more than the accumulation, so a raw copy of a full
// accumulation still has room for its NUL.
//
// It may carry card data or a PAN: cleared when it goes, after the copy-out.
struct Reply {
  Reply() = default;
  ~Reply() { SecureFill(bytes, 0, sizeof bytes); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  uint8_t bytes[kBufferSize + 1];
  uint32_t length = 0;
};

// The engine's own results; the exported operations pass them on unchanged.
constexpr int kEngineWriteFailed = 1;
constexpr int kEngineTimeOut = 2;
constexpr int kEngineCannotFrame = 5;

// The command timeout in milliseconds, without overflow.
unsigned TimeoutMs(int timeoutSeconds);

// Polling passes for a timeout: 5 per second, computed without overflow.
int64_t PollingPasses(int timeoutSeconds);

// link is the active link, or null when none is open (result 2, nothing
// written). Results: 0 complete reply, 1 write failed (or, as the link says,
// partial reply), 2 no link or nothing complete in time, 5 cannot be framed.
// The call has one deadline, about 1.05 x the timeout from its start, for
// the purge, the write and the reply. What the terminal sent before the
// command was written is dropped; bytes after the reply frame are held back
// in the link for its next read. After a call that timed out, the next one
// first waits for that call's reply and drops it (up to the timeout after
// the time-out, before its own deadline begins), so that a late reply never
// answers it.
int Transact(Link* link, int timeoutSeconds, Clock& clock, const CommandText& text, Reply& reply);

}  // namespace zarqo
