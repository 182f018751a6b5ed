// The page's HTTP server with limits on what one client can hold, so that a
// slow or greedy client never starves the page: a request (head and body)
// must arrive within a total deadline, however slowly its bytes trickle in,
// and may not be longer than a limit, whatever its transfer encoding; each
// client address has at most a few connections open, in whatever phase
// (idle, a head or a body coming, an answer going out). Past that number a
// new one makes another give way: the one whose request has taken longest,
// once longer than a page's ever does, else the one idle longest, once
// longer than a page leaves one unused. A page's requests take a moment, so a slow client's go
// first; and when a burst of new connections finds none that has lasted, they are let in up to a
// second, firm limit (the earliest giving way beyond it) rather than cut the page's connections
// that have just come. The event streams are bounded by their own limit (the handler marks its
// connection as one) and never make way.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>

namespace zarqo::sim {

struct ConnectionLimits {
  std::chrono::milliseconds requestDeadline{3000};  // from the first byte's wait to the last
  std::chrono::milliseconds idleKeepAlive{2000};    // between requests on one connection
  std::chrono::milliseconds ioTimeout{5000};        // one read or write of a response
  int connectionsPerClient = 16;                    // a browser opens at most 6 to one host
  int connectionsPerClientInABurst = 32;            // the firm limit
  std::chrono::milliseconds slowRequest{100};       // longer than a page's requests take
  std::chrono::milliseconds longIdle{1000};         // longer than a page leaves one unused
  int requestsPerConnection = 100;
  size_t requestBytes = 64 * 1024;  // head and body of one request; the page's are far shorter
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits) : limits_(limits) {}

  struct Connection {
    socket_t socket;
    std::string client;
    bool stream;  // an event stream: never makes way
    bool busy;    // a request under way (its first byte came, its answer is not out)
    std::chrono::steady_clock::time_point since;  // its request began, or its last answer went
  };

  // For the handlers, on the worker serving the connection: marks it as an
  // event stream; ends it once the answer is out (its request was refused
  // before its body was read).
  static void ThisConnectionStreams();
  static void CloseAfterThisAnswer();

 private:
  // Replaces httplib's own keep-alive loop (which bounds each read, never a
  // whole request) with one on a stream that enforces the limits.
  bool process_and_close_socket(socket_t sock) override;

  // Registers a new connection, ending the one of its client's (streams
  // aside) that has waited longest for its request, when the client has as
  // many as it may.
  void Admit(std::list<Connection>::iterator& entry, socket_t sock, const std::string& client);
  // A request began to arrive (busy), or its answer went out.
  void Mark(std::list<Connection>::iterator entry, bool busy);
  // Which of a client's connections makes way (counting them in open):
  // end() when none has lasted long enough.
  std::list<Connection>::iterator MakingWay(const std::string& client, int& open);
  void Forget(std::list<Connection>::iterator entry);

  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace zarqo::sim
