/*
 * Opens a serial device for exclusive use and puts it in raw mode with the requested line
 * settings. OpenSerialDevice runs the checks in order and returns a descriptor the caller must
 * close. ParseFraming and SupportedBaud let a caller check user input beforehand.
 */
#include "serial_device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace zarqo::sim {
namespace {

// B0 marks an unsupported rate. As a real setting it means hang up, so rates should pass
// SupportedBaud before they reach Configure.
speed_t SpeedOf(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      return B0;
  }
}

tcflag_t SizeOf(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

bool Configure(int fd, const LineSettings& settings) {
  termios tio;
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  cfsetispeed(&tio, SpeedOf(settings.baud));
  cfsetospeed(&tio, SpeedOf(settings.baud));
  // Cleared first because the device keeps its previous user's flags, and the size bits are OR-ed
  // in below.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= SizeOf(settings.dataBits) | CLOCAL | CREAD;
  // 'E' sets PARENB alone; 'O' adds PARODD.
  if (settings.parity != 'N') tio.c_cflag |= PARENB | (settings.parity == 'O' ? PARODD : 0);
  if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once with whatever has arrived.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  // DTR and RTS on, as the library sets them; a pty has no modem lines.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIS, &lines);
  return true;
}

}  // namespace

// Nothing is stored until all three characters pass, so a bad text leaves settings untouched.
// "7E2" gives 7, 'E' and 2.
bool ParseFraming(const std::string& text, LineSettings& settings) {
  if (text.size() != 3 || text[0] < '5' || text[0] > '8') return false;
  if (text[1] != 'N' && text[1] != 'E' && text[1] != 'O') return false;
  if (text[2] != '1' && text[2] != '2') return false;
  settings.dataBits = text[0] - '0';
  settings.parity = text[1];
  settings.stopBits = text[2] - '0';
  return true;
}

bool SupportedBaud(int baud) {
  return SpeedOf(baud) != B0;
}

int OpenSerialDevice(const std::string& path, const LineSettings& settings, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // The lock is taken before Configure, so a device another program has locked keeps its settings.
  // It lasts as long as the descriptor stays open.
  if (!isatty(fd)) {
    *error = path + " is not a serial device";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = path + " is in use by another program";
  } else if (!Configure(fd, settings)) {
    *error = "cannot set the line settings of " + path + ": " + std::strerror(errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace zarqo::sim
