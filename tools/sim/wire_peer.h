// What sits behind a transport's host side: the simulated terminal, a
// replayed recording or the tap's real device. The transport feeds it the
// host's bytes and gives it a way to answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "line_model.h"

namespace zarqo::sim {

using Sender = std::function<void(const uint8_t* bytes, size_t count)>;

class WirePeer {
 public:
  virtual ~WirePeer() = default;
  // Set by the transport before bytes flow; calls to it never overlap.
  virtual void SetSender(Sender sender) = 0;
  // Closes the transport's end at once, for a peer that hangs up.
  virtual void SetHangup(std::function<void()> hangup) = 0;
  // Bytes from the host, in any pieces.
  virtual void Receive(const uint8_t* bytes, size_t count) = 0;
  // How the transport paces what the peer sends. Peers that forward a real
  // device's bytes (or replay them with their own timing) are not paced.
  virtual LineModel Line() const {
    LineModel line;
    line.paced = false;
    return line;
  }
};

}  // namespace zarqo::sim
