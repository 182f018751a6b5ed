// What the page may send: a control command as JSON, from the page (its
// token) and no longer than a command can be. Bodies are refused before they
// are read when they come without the token or say they are longer, and cut
// off at the limit as they come (chunked); the connection then ends, as the
// rest of the body would be read as the next request.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

#include "terminal.h"

namespace zarqo::sim {

constexpr size_t kCommandBodyLimit = 4096;  // a command line is far shorter

void SetText(httplib::Response& response, int status, const std::string& text);
// {"ok": false, "error": ...}
void SetError(httplib::Response& response, int status, const std::string& error);
// The refusal, with the connection ended once it is out.
void RefuseBody(httplib::Response& response, int status, const std::string& why);

// Before the body is read: true, with the answer set, when it may not be.
bool RefusedBeforeItsBody(const httplib::Request& request, const std::string& token,
                          httplib::Response& response);
// Reads a command's body up to the limit: false, with the answer set, past it.
bool ReadCommandBody(const httplib::ContentReader& reader, std::string& body,
                     httplib::Response& response);
// Checks and runs the command the body holds and sets the answer; true when
// it ran (the terminal may have changed).
bool RunCommand(TerminalSimulator& terminal, const httplib::Request& request,
                const std::string& token, const std::string& body, httplib::Response& response);

}  // namespace zarqo::sim
