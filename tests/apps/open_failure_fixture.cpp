// The causes of a failed open (tests/support/open_failure_causes.h) for the
// tests of the bindings in other languages, so that they meet the same rows:
//
//   open_failure_fixture --list   one line per cause: NAME, 1 when an
//                                 ordinary user must open, the text said
//   open_failure_fixture NAME     arranges it; prints the COM port number
//                                 (0 when it could not) and the group to
//                                 join (or -), then holds it until its
//                                 standard input ends
#include <cstdio>
#include <cstring>
#include <string>

#include "support/open_failure_causes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: open_failure_fixture --list | NAME\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    for (const zarqo::test::OpenFailureCause& cause : zarqo::test::OpenFailureCauses()) {
      std::printf("%s\t%d\t%s\n", cause.name.c_str(), cause.asOrdinaryUser ? 1 : 0,
                  cause.said.c_str());
    }
    return 0;
  }
  const auto arranged = zarqo::test::ArrangeOpenFailure(argv[1]);
  const std::string group = arranged->groupToJoin();
  std::printf("%d\t%s\n", arranged->port(), group.empty() ? "-" : group.c_str());
  std::fflush(stdout);
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return arranged->port() > 0 ? 0 : 1;
}
