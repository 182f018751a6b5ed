// Device information and settings: identity, clock, idle time, display,
// beeper, sleep, reboot and Bluetooth address.
#pragma once

#include <cstdint>

#include "session/session.h"

namespace zarqo {

// No capacity is passed with the output pointer, here or in the other getters, so the caller must
// supply a large enough buffer.
int GetFirmwareVersion(DeviceSession& session, char* version);
int GetSerialNumber(DeviceSession& session, char* serialNumber);
int SetSerialNumber(DeviceSession& session, const char* serialNumber);
int GetModelNumber(DeviceSession& session, char* modelNumber);
int EnterSleepMode(DeviceSession& session);
int SetIdleTimeForSleep(DeviceSession& session, int idleTime);
int GetDateTime(DeviceSession& session, char* dateTime);
int SetDateTime(DeviceSession& session, const char* dateTime);
int DisplayMessage(DeviceSession& session, const char* message);
// A raw pointer carries no size, so entryCount must match what entries really holds.
int BeeperControl(DeviceSession& session, const uint8_t* entries, int entryCount);
int RebootDevice(DeviceSession& session);
// Unlike BeeperControl there is no count, so the caller cannot announce a shorter address.
int SetBluetoothAddress(DeviceSession& session, const uint8_t* address);

}  // namespace zarqo
