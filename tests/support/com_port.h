// A COM number for a pseudo-terminal: the symlink COMn in ZARQO_TEST_COM_DIR
// pointing at the device, claimed so that tests in parallel processes never
// share a number. Released (the link removed) on destruction.
#pragma once

#include <string>

namespace zarqo::test {

class ComPort {
 public:
  // Claims the lowest free number in 1..100 for target; number() is 0 when
  // none is free. Links whose target is gone are taken over.
  explicit ComPort(const std::string& target);
  ~ComPort();
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  int number() const { return number_; }
  const std::string& linkPath() const { return linkPath_; }

 private:
  int number_ = 0;
  std::string target_;
  std::string linkPath_;
};

// The folder of the COM symlinks, created if missing.
std::string ComDirectory();

}  // namespace zarqo::test
