#include "guarded_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zarqo::sim {
namespace {

using Clock = std::chrono::steady_clock;

// How long to wait, at most, until deadline; polled in slices so that a
// server that stops is noticed.
int SliceUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // With 250 ms left this gives 100, with 40 left 40, and after the deadline 0, which makes poll a
  // mere look.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
}

void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  // For any other address family text is still all zeros, so ip becomes empty and port keeps the
  // caller's value.
  ip = text;
}

// The worker's own connection, for the handlers that mark it.
thread_local GuardedServer::Connection* tCurrent = nullptr;
thread_local std::mutex* tMutex = nullptr;
thread_local bool tCloseAfterAnswer = false;

// A socket stream whose reads end at the request's deadline and at its byte
// limit, and whose first write (the response) lifts the deadline.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits) : sock_(sock), limits_(limits) {}

  void StartRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    requestRead_ = 0;
  }

  // Waits for the next request's first byte until deadline.
  bool WaitForRequest(Clock::time_point deadline, const httplib::Server& server) {
    // Bytes of a next request that came along with the previous one sit in buffer_, where poll
    // cannot see them.
    if (start_ < end_) return true;
    while (server.is_running()) {
      pollfd entry{sock_, POLLIN, 0};
      const int ready = poll(&entry, 1, SliceUntil(deadline));
      // Also true when the peer has closed or Admit has shut the socket down; the read that
      // follows then reports the end.
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  }

  bool is_readable() const override { return start_ < end_ || Wait(POLLIN, ReadDeadline()); }
  // A peer that closed its end takes nothing more: an event stream whose page
  // went away ends at its next check rather than at its next write.
  bool is_writable() const override {
    return !PeerClosed() && Wait(POLLOUT, Clock::now() + limits_.ioTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    // A request longer than any the page sends ends its connection, however
    // its body is encoded.
    if (requestRead_ >= limits_.requestBytes) return -1;
    size = std::min(size, limits_.requestBytes - requestRead_);
    if (start_ == end_) {
      ssize_t got = -1;
      do {
        if (!Wait(POLLIN, ReadDeadline())) return -1;
        got = recv(sock_, buffer_, sizeof buffer_, 0);
      } while (got < 0 && (errno == EINTR || errno == EAGAIN));
      if (got <= 0) return got;
      start_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const size_t count = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, count);
    start_ += count;
    requestRead_ += count;
    return static_cast<ssize_t>(count);
  }

  // May send only part of the bytes; the caller must pass the rest again.
  ssize_t write(const char* ptr, size_t size) override {
    deadline_ = Clock::time_point::max();  // the request is in; the answer is under way
    for (;;) {
      if (!is_writable()) return -1;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
      // default ends the process.
      const ssize_t sent = send(sock_, ptr, size, MSG_NOSIGNAL);
      if (sent >= 0 || (errno != EINTR && errno != EAGAIN)) return sent;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      AddressOf(address, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      AddressOf(address, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  // The sooner of two ends: with 3 s left for the request and an ioTimeout of 5 s, a read waits 3
  // s. A client that trickles bytes renews the ioTimeout but never moves deadline_.
  Clock::time_point ReadDeadline() const {
    return std::min(deadline_, Clock::now() + limits_.ioTimeout);
  }
  bool PeerClosed() const {
    pollfd entry{sock_, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  bool Wait(short events, Clock::time_point deadline) const {
    for (;;) {
      pollfd entry{sock_, events, 0};
      // Worked out afresh on each pass, so a signal does not prolong the wait. Less than a
      // millisecond left rounds to 0 and counts as expired.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  socket_t sock_;
  const ConnectionLimits& limits_;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
  size_t requestRead_ = 0;
};

}  // namespace

void GuardedServer::ThisConnectionStreams() {
  if (tCurrent == nullptr) return;
  std::lock_guard<std::mutex> guard(*tMutex);
  tCurrent->stream = true;
}

void GuardedServer::CloseAfterThisAnswer() {
  tCloseAfterAnswer = true;
}

void GuardedServer::Admit(std::list<Connection>::iterator& entry, socket_t sock,
                          const std::string& client) {
  std::lock_guard<std::mutex> guard(mutex_);
  int open = 0;
  auto oldest = MakingWay(client, open);
  if (oldest == connections_.end() && open >= limits_.connectionsPerClientInABurst) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->client != client || it->stream) continue;
      if (oldest == connections_.end() || it->since < oldest->since) oldest = it;
    }
  }
  if (open >= limits_.connectionsPerClient && oldest != connections_.end()) {
    // Its worker sees the connection end and forgets it; the descriptor
    // stays its own until then, so it is never a reused number. Made a
    // stream here, it is not counted again meanwhile.
    shutdown(oldest->socket, SHUT_RDWR);
    oldest->stream = true;
  }
  entry =
      connections_.insert(connections_.end(), Connection{sock, client, false, false, Clock::now()});
}

std::list<GuardedServer::Connection>::iterator GuardedServer::MakingWay(const std::string& client,
                                                                        int& open) {
  const auto now = Clock::now();
  // 0: a slow request, 1: idle long, 2: neither; the earliest first.
  const auto rank = [&](const Connection& c) {
    if (c.busy) return c.since < now - limits_.slowRequest ? 0 : 2;
    return c.since < now - limits_.longIdle ? 1 : 2;
  };
  auto chosen = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->client != client || it->stream) continue;
    ++open;
    if (rank(*it) == 2) continue;
    if (chosen == connections_.end() || rank(*it) < rank(*chosen) ||
        (rank(*it) == rank(*chosen) && it->since < chosen->since)) {
      chosen = it;
    }
  }
  return chosen;
}

void GuardedServer::Mark(std::list<Connection>::iterator entry, bool busy) {
  std::lock_guard<std::mutex> guard(mutex_);
  entry->busy = busy;
  entry->since = Clock::now();
}

void GuardedServer::Forget(std::list<Connection>::iterator entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  connections_.erase(entry);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock, limits_);
  std::string client;
  int port = 0;
  stream.get_remote_ip_and_port(client, port);
  std::list<Connection>::iterator entry;
  bool ok = false;
  Admit(entry, sock, client);
  tCurrent = &*entry;
  tMutex = &mutex_;
  for (int count = limits_.requestsPerConnection; count > 0 && is_running(); --count) {
    const auto now = Clock::now();
    const auto deadline = now + limits_.requestDeadline;
    const bool first = count == limits_.requestsPerConnection;
    if (!stream.WaitForRequest(first ? deadline : now + limits_.idleKeepAlive, *this)) break;
    // Under way from its first byte: it makes way only once slow, or when
    // nothing else can.
    Mark(entry, true);
    stream.StartRequest(first ? deadline : Clock::now() + limits_.requestDeadline);
    bool closed = false;
    tCloseAfterAnswer = false;
    ok = process_request(stream, count == 1, closed, nullptr);
    Mark(entry, false);
    if (!ok || closed || tCloseAfterAnswer) break;
  }
  tCurrent = nullptr;
  tMutex = nullptr;
  Forget(entry);
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

}  // namespace zarqo::sim
