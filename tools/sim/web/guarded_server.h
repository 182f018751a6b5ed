// The page's HTTP server with limits on what one client can hold, so that a
// slow or greedy client never starves the page: a request (head and body)
// must arrive within a total deadline, however slowly its bytes trickle in,
// and each client address has at most a few connections waiting for a
// request (idle, or with a head still coming), the oldest of them making way
// for a new connection. Connections that are being answered are bounded
// elsewhere: the event streams by their limit, the rest by the deadline.
#pragma once

#include <httplib.h>

#include <chrono>
#include <list>
#include <mutex>
#include <string>

namespace zarqo::sim {

struct ConnectionLimits {
  std::chrono::milliseconds requestDeadline{3000};  // from the first byte's wait to the last
  std::chrono::milliseconds idleKeepAlive{2000};    // between requests on one connection
  std::chrono::milliseconds ioTimeout{5000};        // one read or write of a response
  int waitingPerClient = 16;                        // a browser opens at most 6 to one host
  int requestsPerConnection = 100;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits) : limits_(limits) {}

  struct Connection {
    socket_t socket;
    std::string client;
    bool waiting;  // for the head of a request: may make way for a new one
  };

 private:
  // Replaces httplib's own keep-alive loop (which bounds each read, never a
  // whole request) with one on a stream that enforces the limits.
  bool process_and_close_socket(socket_t sock) override;

  // Registers a new connection, ending its client's oldest waiting one when
  // the client has as many waiting as it may.
  void Admit(std::list<Connection>::iterator& entry, socket_t sock, const std::string& client);
  void SetWaiting(std::list<Connection>::iterator entry, bool waiting);
  void Forget(std::list<Connection>::iterator entry);

  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace zarqo::sim
