// A raw pseudo-terminal pair for link tests: the test plays the terminal on
// the master; the slave path is what a SerialLink opens (through a ComPort).
#pragma once

#include <string>

namespace zarqo::test {

struct PtyPair {
  PtyPair();  // check ok()
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master >= 0; }
  void CloseMaster();
  // Writes all bytes to the master; false on failure.
  bool WriteMaster(const void* bytes, size_t count);
  // Reads what the master has within timeoutMs.
  std::string ReadMaster(size_t count, int timeoutMs);
  // Plays a terminal that stops reading: fills the line towards the master
  // until it takes no more, so that the next write on the slave side blocks.
  bool StopReading();
  // Reads and drops everything the master has.
  void DrainMaster();

  int master = -1;
  int slave = -1;  // held open so the master never sees EIO before the link opens
  std::string slavePath;
};

// Open file descriptors of this process.
int OpenFdCount();

}  // namespace zarqo::test
