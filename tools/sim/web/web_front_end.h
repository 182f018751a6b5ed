// The simulator's web page: an HTTP server (cpp-httplib) that shows the
// terminal as a person sees it and lets them press it. State and the wire
// trace reach the page as server-sent events; the page's actions come back as
// JSON requests, each one control command of the table in control_commands.h.
//
// Safe by default: it binds to 127.0.0.1 unless told otherwise, answers only
// requests whose Host header names an address it listens on (DNS
// rebinding), runs commands only for requests carrying the token of the
// address it prints (in the fragment, which the browser never sends: the
// page keeps it in its tab, and nothing the server answers holds it; another
// site cannot set the header without a preflight), and sends a
// Content-Security-Policy of default-src 'self' with every response.
// The event stream, too, is the page's only (its token), and no client can
// hold the server's workers (guarded_server.h).
#pragma once

#include <memory>
#include <string>

#include "terminal.h"

namespace zarqo::sim {

// "[ADDRESS:]PORT" (an IPv6 address in brackets); the address defaults to
// 127.0.0.1 and port 0 picks a free port. False when it does not parse.
bool ParseWebAddress(const std::string& text, std::string& address, int& port);

class WebFrontEnd {
 public:
  explicit WebFrontEnd(TerminalSimulator& terminal);
  ~WebFrontEnd();  // stops serving
  WebFrontEnd(const WebFrontEnd&) = delete;
  WebFrontEnd& operator=(const WebFrontEnd&) = delete;

  // Binds and serves from threads of its own. False, with the reason, when
  // the address cannot be bound.
  bool Start(const std::string& address, int port, std::string* why = nullptr);
  void Stop();
  int Port() const;
  // The page's address with its token, for the person who started the
  // simulator to open: print it to them only.
  std::string Url() const;

  // A line of the terminal's trace (already masked there), for the page's
  // trace view. Safe from inside the trace callback.
  void AddTraceLine(const std::string& line);
  // The port the terminal is served on ("COM5 (build/dev/com/COM5)", "USB
  // HID"), shown in the page's header.
  void SetLink(const std::string& link);
  // Something outside the page changed the terminal (a control command on
  // stdin): the page is brought up to date now rather than at the next poll.
  void StateChanged();

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace zarqo::sim
