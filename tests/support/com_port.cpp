#include "support/com_port.h"

#include <sys/stat.h>

namespace zarqo::test {

std::string ComDirectory() {
  std::string directory = ZARQO_TEST_COM_DIR;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  for (size_t at = directory.find('/', 1); at != std::string::npos;
       at = directory.find('/', at + 1)) {
    mkdir(directory.substr(0, at).c_str(), 0755);
  }
  mkdir(directory.c_str(), 0755);
  return directory;
}

ComPort::ComPort(const std::string& target) {
  const std::string directory = ComDirectory();
  number_ = sim::ClaimFreeComPort(
      claim_, [&](int n) { return directory + "/COM" + std::to_string(n); }, target);
}

}  // namespace zarqo::test
