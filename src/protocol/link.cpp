#include "protocol/link.h"

#include <cstring>

#include "crypto/bignat.h"

namespace zarqo {

Link::~Link() {
  SecureFill(held_, 0, sizeof held_);
}

void Link::HoldBack(const uint8_t* bytes, size_t count) {
  const size_t kept = count < sizeof held_ ? count : sizeof held_;
  std::memcpy(held_, bytes, kept);
  heldCount_ = kept;
  heldIsWhole_ = LastReadEndedMessage();
}

int Link::ReadChunk(uint8_t* buffer, size_t capacity) {
  if (heldCount_ == 0) return ReadFromTerminal(buffer, capacity);
  const size_t given = heldCount_ < capacity ? heldCount_ : capacity;
  std::memcpy(buffer, held_, given);
  SecureFill(held_, 0, heldCount_);
  heldCount_ = 0;
  if (heldIsWhole_ || given == capacity) return static_cast<int>(given);
  // The rest of the message; a read that fails still hands over what was held.
  const int more = ReadFromTerminal(buffer + given, capacity - given);
  return static_cast<int>(given) + (more > 0 ? more : 0);
}

bool Link::DiscardPending(unsigned limitMs) {
  SecureFill(held_, 0, heldCount_);
  heldCount_ = 0;
  return DropUnread(limitMs);
}

}  // namespace zarqo
