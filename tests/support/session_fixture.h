// A session on two scripted links and a virtual clock, for the operations'
// tests. Nothing here sleeps.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "session/session.h"
#include "support/scripted_link.h"

namespace zarqo::test {

class SessionFixture : public ::testing::Test {
 protected:
  VirtualClock clock;
  ScriptedLink serial{ScriptedLink::Kind::kSerial, clock};
  ScriptedLink hid{ScriptedLink::Kind::kHid, clock};
  DeviceSession session{serial, hid, clock, 0x1D5F, 0x0100};

  // Opens the session over HID (the start-up beep answered) and forgets the
  // beep, so that tests see only their own commands.
  void OpenOverHid() {
    hid.AnswerFrame({0x06});
    ASSERT_EQ(session.Open(ZARQO_LINK_HID, 1), 1);
    hid.written.clear();
  }

  // The payload of every frame written so far, as hex.
  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& frame : hid.written) commands.push_back(PayloadHex(frame));
    for (const auto& frame : serial.written) commands.push_back(PayloadHex(frame));
    return commands;
  }
  std::string LastCommand() const {
    const auto all = Commands();
    return all.empty() ? std::string() : all.back();
  }

  static std::string PayloadHex(const Bytes& frame) {
    if (frame.size() < 6) return "?";
    return ToHex(Bytes(frame.begin() + 3, frame.end() - 3));
  }
};

}  // namespace zarqo::test
