// A COM number for a test: the symlink COMn in ZARQO_TEST_COM_DIR pointing at
// a device (or at a path that does not exist, for a missing port), claimed so
// that tests in parallel processes never share a number. Released (the link
// removed) on destruction.
#pragma once

#include <string>

#include "com_claim.h"

namespace zarqo::test {

class ComPort {
 public:
  // Claims the lowest free number in 1..100 for target; number() is 0 when
  // none is free.
  explicit ComPort(const std::string& target);
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  int number() const { return number_; }
  const std::string& linkPath() const { return claim_.linkPath(); }
  // The device goes (the link removed, the number kept) and comes back.
  void Unlink() { claim_.Unlink(); }
  bool Relink(const std::string& target) { return claim_.Relink(target); }

 private:
  sim::ComClaim claim_;
  int number_ = 0;
};

// The folder of the COM symlinks (a claim creates it when missing).
std::string ComDirectory();

}  // namespace zarqo::test
