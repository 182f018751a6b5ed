#include "web_requests.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "control_commands.h"
#include "guarded_server.h"
#include "web_access.h"

namespace zarqo::sim {
namespace {

using Json = nlohmann::json;

constexpr size_t kBodyLimit = kCommandBodyLimit;
constexpr size_t kArgumentsLimit = 1024;  // characters after the command name
constexpr const char* kTokenHeader = "X-Zarqo-Token";

void SetJson(httplib::Response& response, int status, const Json& json) {
  response.status = status;
  response.set_content(json.dump(-1, ' ', false, Json::error_handler_t::replace),
                       "application/json");
}

// The command refused: false, for RunCommand's callers.
bool Refuse(httplib::Response& response, int status, const std::string& why) {
  SetJson(response, status, {{"ok", false}, {"error", why}});
  return false;
}

}  // namespace

void SetText(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

void SetError(httplib::Response& response, int status, const std::string& error) {
  SetJson(response, status, {{"ok", false}, {"error", error}});
}

// Refused with the connection ended, before a byte of the body is read
// (it would be read as the next request otherwise).
void RefuseBody(httplib::Response& response, int status, const std::string& why) {
  GuardedServer::CloseAfterThisAnswer();
  response.set_header("Connection", "close");
  SetError(response, status, why);
}

// A body is read only for a command from the page (its token), and only
// as far as a command can go: a request without the token, or whose body
// says it is longer, is answered before any of it is read. A chunked
// command body is cut off at the limit as it comes (ReadCommandBody).
bool RefusedBeforeItsBody(const httplib::Request& request, const std::string& token,
                          httplib::Response& response) {
  const bool chunked = request.has_header("Transfer-Encoding");
  const std::string lengthText = request.get_header_value("Content-Length");
  const unsigned long long length = std::strtoull(lengthText.c_str(), nullptr, 10);
  if (!chunked && length == 0) return false;
  const bool command = request.method == "POST" && request.path == "/api/command";
  if (command && !SameToken(request.get_header_value(kTokenHeader), token)) {
    RefuseBody(response, 403, "missing or wrong " + std::string(kTokenHeader) + " header");
    return true;
  }
  if (length > kBodyLimit || (chunked && !command)) {
    RefuseBody(response, 413, "a request body is at most " + std::to_string(kBodyLimit) + " bytes");
    return true;
  }
  return false;
}

bool ReadCommandBody(const httplib::ContentReader& reader, std::string& body,
                     httplib::Response& response) {
  bool tooLong = false;
  reader([&](const char* data, size_t length) {
    tooLong = body.size() + length > kBodyLimit;
    if (!tooLong) body.append(data, length);
    return !tooLong;
  });
  if (tooLong) {
    RefuseBody(response, 413, "a request body is at most " + std::to_string(kBodyLimit) + " bytes");
  }
  return !tooLong;
}

bool RunCommand(TerminalSimulator& terminal, const httplib::Request& request,
                const std::string& token, const std::string& text, httplib::Response& response) {
  if (!SameToken(request.get_header_value(kTokenHeader), token)) {
    return Refuse(response, 403, "missing or wrong " + std::string(kTokenHeader) + " header");
  }
  const std::string type = request.get_header_value("Content-Type");
  if (type.compare(0, 16, "application/json") != 0) {
    return Refuse(response, 415, "send the command as application/json");
  }
  const Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("command") ||
      !body["command"].is_string() ||
      (body.contains("arguments") && !body["arguments"].is_string())) {
    return Refuse(response, 400,
                  "expected JSON {\"command\": NAME, \"arguments\": TEXT (optional)}");
  }
  const std::string name = body["command"];
  const std::string arguments = body.value("arguments", "");
  const ControlCommand* command = FindControlCommand(name);
  if (command == nullptr) return Refuse(response, 400, "unknown command: " + name);
  if (arguments.size() > kArgumentsLimit) return Refuse(response, 400, "arguments too long");
  for (unsigned char c : arguments) {
    if (c < 0x20 || c == 0x7F) return Refuse(response, 400, "control characters in arguments");
  }
  const ControlArguments parsed = ControlArgumentsOf(name + " " + arguments);
  if (parsed.words.empty() || parsed.words[0] != name) {
    return Refuse(response, 400, "unknown command: " + name);
  }
  if (name == "quit" || name == "exit") {
    return Refuse(response, 403, "only the control channel ends the simulator");
  }
  const ControlResult result = command->run(terminal, parsed);
  if (!result.ok) {
    SetError(response, 400, result.message);
  } else {
    SetJson(response, 200, {{"ok", true}, {"message", result.message}});
  }
  return true;
}

}  // namespace zarqo::sim
