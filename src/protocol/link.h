// The operations the transaction engine, the session and the listener need
// from a link to the terminal. SerialLink and HidLink implement it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarqo {

// Everything a link may need to open; each link takes the fields it uses.
struct OpenRequest {
  int comPort = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

class Link {
 public:
  virtual ~Link() = default;

  // 1 when open; 0 when the device cannot be opened; the serial link also
  // answers 99 for an argument it refuses.
  virtual int Open(const OpenRequest& request) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // True when every byte went out.
  virtual bool WriteFrame(const uint8_t* bytes, size_t length) = 0;

  // The longest the writes that follow may take; the engine sets it to the
  // command timeout before each command. Links whose writes carry a limit of
  // their own (HID reports) keep theirs.
  virtual void SetWriteTimeLimit(unsigned milliseconds) { (void)milliseconds; }

  // Reads what the terminal sends within the link's own wait into the start of
  // buffer, never more than capacity bytes. 0 or less means nothing came.
  virtual int ReadChunk(uint8_t* buffer, size_t capacity) = 0;

  // Drops, without waiting, what the terminal sent that nobody has read: a
  // reply that came after its transaction gave up would otherwise be taken
  // as the answer to the next command. Called before each command is written.
  virtual void DiscardPending() {}

  // How long the engine pauses between writing a frame and the first read.
  virtual unsigned PauseAfterWriteMs() const = 0;

  // The engine's result when the polling passes run out after some bytes came.
  virtual int PartialReplyResult() const = 0;
};

}  // namespace zarqo
