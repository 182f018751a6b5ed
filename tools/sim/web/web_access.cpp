/*
 * Supports the web server's access checks on plain strings, with no state kept between calls. One
 * token is made per server and later compared with what each request presents, while the Host
 * check ties the request to the address and port in use. Addresses are held without brackets after
 * parsing, and HostPart puts them back wherever one is compared with a header or printed.
 */
#include "web_access.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <random>

#include "web_front_end.h"

namespace zarqo::sim {
namespace {

// Sixteen bytes hold either family's binary form. IPv6 counts only in brackets, as a Host header
// writes it.
bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), address) == 1;
}

}  // namespace

std::string NewToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 8; ++i) {
    char word[9];
    // Zero padding keeps each word at 8 digits, so the token is 64 characters long; the ninth byte
    // is the terminator.
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
    token += word;
  }
  return token;
}

bool SameToken(const std::string& given, const std::string& token) {
  // Starting from the lengths rejects a longer input whose beginning matches; positions missing
  // from a shorter one are compared as 0.
  unsigned difference = given.size() ^ token.size();
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(token[i]) ^
                  static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  }
  return difference == 0;
}

bool IsWildcard(const std::string& address) {
  return address == "0.0.0.0" || address == "::";
}

std::string HostPart(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool HostAllowed(const std::string& host, const std::string& address, int port) {
  const std::string suffix = ":" + std::to_string(port);
  // With port 8080, "localhost:8080" leaves "localhost"; a bare ":8080" or a missing port is
  // refused.
  if (host.size() <= suffix.size() ||
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string name = host.substr(0, host.size() - suffix.size());
  if (name == HostPart(address)) return true;
  const bool loopback = address == "127.0.0.1" || address == "::1" || address == "localhost";
  if ((loopback || IsWildcard(address)) &&
      (name == "localhost" || name == "127.0.0.1" || name == "[::1]")) {
    return true;
  }
  // Listening on every address: any address literal, never a name that
  // DNS could point here.
  return IsWildcard(address) && IsIpLiteral(name);
}

bool ParseWebAddress(const std::string& text, std::string& address, int& port) {
  std::string portText = text;
  address = "127.0.0.1";
  // The last colon separates the port, so "[::1]:8080" gives "::1" and 8080. Text without a colon
  // is all port.
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    unsigned char binary[16];
    if (inet_pton(AF_INET, address.c_str(), binary) != 1 &&
        inet_pton(AF_INET6, address.c_str(), binary) != 1 && address != "localhost") {
      return false;
    }
  }
  // Five digits at most keep stoi from overflowing; 99999 gets through here and fails the range
  // check below.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(portText);
  return port <= 65535;
}

}  // namespace zarqo::sim
