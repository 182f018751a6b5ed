// What the page shows of the terminal, as JSON: only what the terminal's own
// screen and lights would show. No PIN digits, keys or card data are part of
// it.
#pragma once

#include <string>

#include "terminal.h"

namespace zarqo::sim {

// link: the port the page's terminal is served on.
std::string StateJson(const TerminalSimulator& terminal, const std::string& link);

}  // namespace zarqo::sim
