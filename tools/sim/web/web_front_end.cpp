#include "web_front_end.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "control.h"
#include "control_commands.h"
#include "guarded_server.h"
#include "web_access.h"
#include "web_assets.h"
#include "web_requests.h"
#include "web_state.h"

namespace zarqo::sim {
namespace {

using Json = nlohmann::json;

constexpr int kListenQueue = 128;
constexpr int kStreamLimit = 8;  // live pages at once; more get 429
// Each open connection holds a worker: with every stream taken and one
// client's connections at their firm limit, half the workers are free.
constexpr size_t kWorkerThreads =
    2 * (kStreamLimit + ConnectionLimits{}.connectionsPerClientInABurst);
constexpr size_t kEventLogLength = 400;  // events a page that lags can catch up on
constexpr size_t kTraceReplay = 200;     // trace lines a newly opened page gets
constexpr auto kStatePoll = std::chrono::milliseconds(100);
constexpr auto kStreamHeartbeat = std::chrono::seconds(5);
constexpr auto kPageGoneCheck = std::chrono::milliseconds(250);

struct Event {
  uint64_t number;
  std::string text;  // as sent: "event: ...\ndata: ...\n\n"
  bool trace;
};

// A page's position in the event log.
struct StreamCursor {
  uint64_t next = 0;
  bool started = false;
};

}  // namespace

struct WebFrontEnd::Server {
  explicit Server(TerminalSimulator& t) : terminal(t), token(NewToken()) {}

  TerminalSimulator& terminal;
  const std::string token;
  GuardedServer http{ConnectionLimits{}};
  std::thread serving;
  std::thread watching;
  std::string address;
  int port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> events;
  uint64_t nextEvent = 1;
  std::string state;  // the last state sent
  std::string link;   // the port the terminal is served on, for the header
  bool stateDirty = true;
  bool stopping = false;
  int streams = 0;

  void Append(const std::string& kind, const std::string& data, bool trace) {
    events.push_back({nextEvent++, "event: " + kind + "\ndata: " + data + "\n\n", trace});
    if (events.size() > kEventLogLength) events.pop_front();
    changed.notify_all();
  }

  // Sends a state event whenever what the page shows has changed: woken by
  // the trace (every frame) and by commands, and polled for the rest.
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      changed.wait_for(lock, kStatePoll, [&] { return stateDirty || stopping; });
      if (stopping) break;
      stateDirty = false;
      const std::string servedOn = link;
      lock.unlock();
      std::string now = StateJson(terminal, servedOn);  // the terminal's lock, never under ours
      lock.lock();
      if (now != state) {
        state = std::move(now);
        Append("state", state, false);
      }
    }
  }

  // The page's files hold no token: whoever can reach the server can fetch
  // them, the token only the tab opened with the address printed.
  static void ServeAsset(const WebAsset& asset, httplib::Response& response) {
    response.set_content(std::string(reinterpret_cast<const char*>(asset.data), asset.size),
                         asset.contentType);
  }

  // The next events for a page; blocks until there are some, the heartbeat
  // is due or the server stops.
  bool StreamNext(StreamCursor& cursor, httplib::DataSink& sink) {
    std::string out;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!cursor.started) {
        // A new page: the state now, then the recent trace.
        cursor.started = true;
        if (!state.empty()) out += "event: state\ndata: " + state + "\n\n";
        size_t traces = 0;
        for (const Event& event : events) traces += event.trace ? 1 : 0;
        size_t skip = traces > kTraceReplay ? traces - kTraceReplay : 0;
        for (const Event& event : events) {
          if (!event.trace) continue;
          if (skip > 0) {
            --skip;
          } else {
            out += event.text;
          }
        }
        cursor.next = nextEvent;
      } else {
        // Waits for the next event or the heartbeat, checking meanwhile that
        // the page is still there: a page that went away must give its
        // place back at once, not at the next write.
        const auto heartbeatAt = std::chrono::steady_clock::now() + kStreamHeartbeat;
        while (!changed.wait_for(lock, kPageGoneCheck, [&] {
          return stopping || nextEvent > cursor.next;
        }) && std::chrono::steady_clock::now() < heartbeatAt) {
          lock.unlock();
          const bool pageGone = sink.is_writable && !sink.is_writable();
          lock.lock();
          if (pageGone) return false;
        }
        if (stopping) {
          lock.unlock();
          sink.done();
          return true;
        }
        if (!events.empty() && events.front().number > cursor.next) {
          // This page fell behind the log: start it again from the state.
          out += "event: state\ndata: " + state + "\n\n";
          cursor.next = events.back().number + 1;
        }
        for (const Event& event : events) {
          if (event.number >= cursor.next) out += event.text;
        }
        cursor.next = nextEvent;
        if (out.empty()) out = ": heartbeat\n\n";
      }
    }
    // A page that went away fails the write; its stream then ends.
    return out.empty() || sink.write(out.data(), out.size());
  }

  // Only the page may hold one of the few streams: a page on another site
  // can open an EventSource here (it cannot read it, but it would take a
  // place), yet it has no token and its browser says it is cross-site.
  bool StreamAllowed(const httplib::Request& request) const {
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return false;
    return SameToken(request.get_param_value("token"), token);
  }

  void Events(const httplib::Request& request, httplib::Response& response) {
    if (!StreamAllowed(request)) {
      return SetText(response, 403, "the event stream is for the page (its token) only");
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (streams >= kStreamLimit) {
        return SetText(response, 429, "too many pages are open on this simulator");
      }
      ++streams;
    }
    GuardedServer::ThisConnectionStreams();
    response.set_header("Cache-Control", "no-store");
    auto cursor = std::make_shared<StreamCursor>();
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](size_t, httplib::DataSink& sink) { return StreamNext(*cursor, sink); },
        [this](bool) {
          std::lock_guard<std::mutex> guard(mutex);
          --streams;
        });
  }

  void Routes() {
    http.set_default_headers({
        {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    http.set_payload_max_length(kCommandBodyLimit);
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    http.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!HostAllowed(request.get_header_value("Host"), address, port)) {
            GuardedServer::CloseAfterThisAnswer();  // nothing more of it is read
            response.set_header("Connection", "close");
            SetText(response, 403, "this simulator does not answer to that Host header");
            return httplib::Server::HandlerResponse::Handled;
          }
          return RefusedBeforeItsBody(request, token, response)
                     ? httplib::Server::HandlerResponse::Handled
                     : httplib::Server::HandlerResponse::Unhandled;
        });
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (response.body.empty()) {
        SetText(response, response.status,
                "request refused (HTTP " + std::to_string(response.status) + ")");
      }
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          SetText(response, 500, "internal error");
        });
    for (const WebAsset& asset : WebAssets()) {
      const std::string path = std::string(asset.path) == "/index.html" ? "/" : asset.path;
      const WebAsset* served = &asset;
      http.Get(path, [served](const httplib::Request&, httplib::Response& response) {
        ServeAsset(*served, response);
      });
    }
    http.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
      std::string servedOn;
      {
        std::lock_guard<std::mutex> guard(mutex);
        servedOn = link;
      }
      response.set_content(StateJson(terminal, servedOn), "application/json");
    });
    http.Get("/api/commands", [](const httplib::Request&, httplib::Response& response) {
      Json commands = Json::array();
      for (const ControlCommand& command : ControlCommands()) {
        commands.push_back({{"name", command.name}, {"arguments", command.arguments}});
      }
      Json cards = Json::array();
      for (const TestCard& card : TestCards()) cards.push_back(card.name);
      const Json json = {{"commands", commands}, {"testCards", cards}};
      response.set_content(json.dump(-1, ' ', false, Json::error_handler_t::replace),
                           "application/json");
    });
    http.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) {
      Events(request, response);
    });
    http.Post("/api/command", [this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
      std::string body;
      if (!ReadCommandBody(reader, body, response)) return;
      if (RunCommand(terminal, request, token, body, response)) {
        std::lock_guard<std::mutex> guard(mutex);
        stateDirty = true;
        changed.notify_all();
      }
    });
  }
};

WebFrontEnd::WebFrontEnd(TerminalSimulator& terminal)
    : server_(std::make_unique<Server>(terminal)) {}

WebFrontEnd::~WebFrontEnd() {
  Stop();
}

bool WebFrontEnd::Start(const std::string& address, int port, std::string* why) {
  Server& s = *server_;
  s.Routes();
  s.address = address;
  // cpp-httplib listens with a queue of 5 connections: under a burst (a
  // browser's preconnects beside clients trickling their heads) a loaded
  // machine drops SYNs and the page waits seconds for the retries. Listening
  // again on the bound socket sets a longer queue.
  socket_t bound = INVALID_SOCKET;
  s.http.set_socket_options([&bound](socket_t sock) {
    httplib::default_socket_options(sock);
    bound = sock;
  });
  s.port = port == 0 ? s.http.bind_to_any_port(address)
                     : (s.http.bind_to_port(address, port) ? port : -1);
  if (s.port <= 0) {
    if (why != nullptr) *why = "cannot listen on " + HostPart(address) + ":" + std::to_string(port);
    return false;
  }
  if (bound != INVALID_SOCKET) ::listen(bound, kListenQueue);
  s.watching = std::thread([&s] { s.Watch(); });
  s.serving = std::thread([&s] { s.http.listen_after_bind(); });
  return true;
}

void WebFrontEnd::Stop() {
  Server& s = *server_;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.stopping = true;
    s.changed.notify_all();
  }
  if (s.watching.joinable()) s.watching.join();
  if (s.serving.joinable()) {
    s.http.stop();
    s.serving.join();
  }
}

int WebFrontEnd::Port() const {
  return server_->port;
}

std::string WebFrontEnd::Url() const {
  const std::string host = IsWildcard(server_->address) ? "127.0.0.1" : server_->address;
  // The token in the fragment, which the browser never sends: the page keeps
  // it in its tab.
  return "http://" + HostPart(host) + ":" + std::to_string(server_->port) +
         "/#token=" + server_->token;
}

void WebFrontEnd::AddTraceLine(const std::string& line) {
  Server& s = *server_;
  const Json json = {{"line", line}};
  std::lock_guard<std::mutex> guard(s.mutex);
  s.Append("trace", json.dump(-1, ' ', false, Json::error_handler_t::replace), true);
  s.stateDirty = true;
}

void WebFrontEnd::SetLink(const std::string& link) {
  std::lock_guard<std::mutex> guard(server_->mutex);
  server_->link = link;
  server_->stateDirty = true;
  server_->changed.notify_all();
}

void WebFrontEnd::StateChanged() {
  std::lock_guard<std::mutex> guard(server_->mutex);
  server_->stateDirty = true;
  server_->changed.notify_all();
}

}  // namespace zarqo::sim
