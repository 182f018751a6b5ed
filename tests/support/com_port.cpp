/*
 * Claims a COM symlink in the configured folder, whose trailing slashes are cut first so that
 * joined paths get one separator; a lone "/" stays.
 */
#include "support/com_port.h"

namespace zarqo::test {

std::string ComDirectory() {
  std::string directory = ZARQO_TEST_COM_DIR;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

ComPort::ComPort(const std::string& target) {
  const std::string directory = ComDirectory();
  number_ = sim::ClaimFreeComPort(
      claim_, [&](int n) { return directory + "/COM" + std::to_string(n); }, target);
}

}  // namespace zarqo::test
