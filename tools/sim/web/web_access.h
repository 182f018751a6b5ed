// Who may use the page: the token that only the page's own tab holds (it
// comes with the address the simulator prints, never with the page), and the
// Host header that a DNS name pointed here by another site cannot give.
#pragma once

#include <string>

namespace zarqo::sim {

// 256 random bits as hex.
std::string NewToken();
// Compares without an early exit, so response times do not reveal a prefix.
bool SameToken(const std::string& given, const std::string& token);
bool IsWildcard(const std::string& address);
// The address as a URL or Host header writes it (IPv6 in brackets).
std::string HostPart(const std::string& address);
// Whether a request's Host header names the address the server listens on,
// with its port.
bool HostAllowed(const std::string& host, const std::string& address, int port);

}  // namespace zarqo::sim
