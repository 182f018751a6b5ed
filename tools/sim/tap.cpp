#include "tap.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "terminal_parts.h"
#include "wire_trace.h"

namespace zarqo::sim {
namespace {

constexpr size_t kNoiseVisibleBytes = 4;
constexpr int kQuietPollMs = 50;  // how often pending bytes are looked at again

std::string Milliseconds(double seconds) {
  return std::to_string(static_cast<long long>(seconds * 1000 + 0.5)) + " ms";
}

// A frame from the terminal with all but its first `visible` bytes masked,
// named by its reply code.
std::string MaskedLine(const char* direction, const Bytes& payload, size_t visible) {
  if (visible >= payload.size()) return TraceLine(direction, payload);
  if (visible == 0) return TraceLine(direction, Bytes{});
  std::string code = "ACK";
  if (payload[0] == kNak) {
    char status[16];
    std::snprintf(status, sizeof status, "NAK %02X%02X", payload[1], payload[2]);
    code = status;
  }
  return std::string(direction) + " " + MaskedHex(payload, visible) + " [" + code + "]";
}

// A reply as the simulator's trace shows it where the masking lets it.
std::string ReplyLine(const Bytes& command, const Bytes& reply, size_t visible) {
  if (visible >= reply.size() || visible == ReplyVisibleBytes(command, reply)) {
    return ReplyTraceLine(command, reply);
  }
  return MaskedLine("->", reply, visible);
}

}  // namespace

Tap::Tap(TapOptions options, Printer print)
    : options_(std::move(options)), print_(std::move(print)), pty_(*this) {}

Tap::~Tap() {
  Stop();
}

bool Tap::Start(std::string* error) {
  if (started_) return true;
  deviceFd_ = OpenSerialDevice(options_.devicePath, options_.line, error);
  if (deviceFd_ < 0) return false;
  if (!options_.recordPath.empty()) {
    // The recording may hold test-card data: readable by its owner only, in
    // a file of its own.
    const int fd = CreateRecordingFile(options_.recordPath, recordTemporary_);
    record_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (record_ == nullptr) {
      *error = "cannot write " + options_.recordPath + ": " + std::strerror(errno);
      if (fd >= 0) {
        close(fd);
        unlink(recordTemporary_.c_str());
      }
      recordTemporary_.clear();
      close(deviceFd_);
      deviceFd_ = -1;
      return false;
    }
  }
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0 || !pty_.Start()) {
    *error = std::string("cannot make the pseudo-terminal: ") + std::strerror(errno);
    Stop();
    return false;
  }
  if (record_ != nullptr) {
    if (rename(recordTemporary_.c_str(), options_.recordPath.c_str()) != 0) {
      *error = "cannot write " + options_.recordPath + ": " + std::strerror(errno);
      Stop();
      return false;
    }
    recordTemporary_.clear();
  }
  start_ = std::chrono::steady_clock::now();
  started_ = true;
  deviceReader_ = std::thread([this] { DeviceLoop(); });
  return true;
}

void Tap::Stop() {
  stopping_ = true;
  if (wakePipe_[1] >= 0) (void)!write(wakePipe_[1], "x", 1);
  if (deviceReader_.joinable()) deviceReader_.join();
  pty_.Stop();  // gives up the COM port
  if (started_) {
    const double now = Now();
    Flush(now, true);
  }
  for (int* fd : {&deviceFd_, &wakePipe_[0], &wakePipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (record_ != nullptr) std::fclose(record_);
  record_ = nullptr;
  if (!recordTemporary_.empty()) unlink(recordTemporary_.c_str());  // never put in place
  recordTemporary_.clear();
  started_ = false;
}

bool Tap::WaitUntilDeviceGone(unsigned timeoutMs) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  return gone_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return !endReason_.empty(); });
}

std::string Tap::EndReason() const {
  std::lock_guard<std::mutex> guard(stateMutex_);
  return endReason_;
}

void Tap::SetSender(Sender sender) {
  std::lock_guard<std::mutex> guard(sendMutex_);
  toHost_ = std::move(sender);
}

void Tap::SetHangup(std::function<void()>) {}

// The library's bytes: scanned first, then on to the device. The device may
// answer as soon as it has them, and its reply is scanned on the other
// thread: a command scanned after the write could come after its own reply
// and the reply be taken for the previous command's.
void Tap::Receive(const uint8_t* bytes, size_t count) {
  Scan(true, bytes, count);
  if (!WriteToDevice(bytes, count)) DeviceGone("cannot write to " + options_.devicePath);
}

void Tap::DeviceLoop() {
  uint8_t buffer[4096];
  while (!stopping_) {
    pollfd entries[2] = {{deviceFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int ready = poll(entries, 2, kQuietPollMs);
    if (ready < 0 && errno != EINTR) return DeviceGone(std::strerror(errno));
    if (entries[1].revents != 0) return;
    if (ready > 0 && (entries[0].revents & POLLIN)) {
      const ssize_t got = read(deviceFd_, buffer, sizeof buffer);
      if (got > 0) {
        {
          std::lock_guard<std::mutex> guard(sendMutex_);
          if (toHost_) toHost_(buffer, static_cast<size_t>(got));
        }
        Scan(false, buffer, static_cast<size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return DeviceGone(options_.devicePath + " hung up (unplugged or closed)");
      }
    } else if (ready > 0) {
      return DeviceGone(options_.devicePath + " hung up (unplugged or closed)");
    }
    const double now = Now();
    Flush(now, false);
  }
}

bool Tap::WriteToDevice(const uint8_t* bytes, size_t count) {
  size_t written = 0;
  while (written < count && !stopping_) {
    const ssize_t put = write(deviceFd_, bytes + written, count - written);
    if (put > 0) {
      written += static_cast<size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{deviceFd_, POLLOUT, 0};
      if (poll(&entry, 1, 1000) == 0) return false;  // the device takes nothing
    } else {
      return false;
    }
  }
  return true;
}

void Tap::DeviceGone(const std::string& reason) {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (endReason_.empty()) endReason_ = reason;
  gone_.notify_all();
}

double Tap::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// The scanners and the decoding state are shared by the two forwarding
// threads; one lock keeps them and the printed lines in order.
void Tap::Scan(bool toTerminal, const uint8_t* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(showMutex_);
  // The library writing again means the terminal's unframed bytes before it
  // (a swipe) are whole: they are shown first, in the order they passed.
  if (toTerminal) Show(false, fromTerminal_.FlushUnframed());
  WireScanner& scanner = toTerminal ? fromHost_ : fromTerminal_;
  Show(toTerminal, scanner.Add(bytes, count, Now()));
}

void Tap::Flush(double now, bool everything) {
  std::lock_guard<std::mutex> guard(showMutex_);
  Show(true, fromHost_.Flush(now, everything));
  Show(false, fromTerminal_.Flush(now, everything));
}

void Tap::Show(bool toTerminal, const std::vector<WirePiece>& pieces) {
  for (const WirePiece& piece : pieces) {
    if (piece.kind == WirePiece::Kind::kFrame) {
      ShowFrame(toTerminal, piece);
    } else {
      ShowOther(toTerminal, piece);
    }
  }
}

void Tap::ShowFrame(bool toTerminal, const WirePiece& piece) {
  const Bytes& payload = piece.bytes;
  RecordedEvent event;
  event.toTerminal = toTerminal;
  event.bytes = payload;
  std::string line;
  size_t visible = payload.size();
  if (toTerminal) {
    event.type = RecordedEvent::Type::kCommand;
    const char* name = CommandNameOf(payload);
    event.name = name ? name : "";
    line = TraceLine("<-", payload);
    visible = TraceVisibleBytes(payload);
    awaitingReply_ = true;
    lastCommand_ = payload;
    masking_.CommandSent(payload);
  } else {
    const bool entryResult = masking_.EntryPossible() && payload[0] == kAck;
    visible = masking_.FrameFromTerminal(payload);
    if (awaitingReply_) {
      event.type = RecordedEvent::Type::kReply;
      line = ReplyLine(lastCommand_, payload, visible);
      awaitingReply_ = false;
    } else {
      event.type = RecordedEvent::Type::kMessage;
      line = entryResult ? EntryResultTraceLine(payload) : MaskedLine("=>", payload, visible);
    }
    event.answer = AnswerOf(payload);
  }
  if (piece.pieces > 1) {
    line += " (in " + std::to_string(piece.pieces) + " reads over " +
            Milliseconds(piece.lastSeconds - piece.firstSeconds) + ")";
  }
  if (visible < payload.size() && !options_.unmaskedForTestCards) {
    event.bytes.resize(visible);
    event.masked = true;
  }
  Emit(piece, line, std::move(event));
}

void Tap::ShowOther(bool toTerminal, const WirePiece& piece) {
  RecordedEvent event;
  event.toTerminal = toTerminal;
  event.bytes = piece.bytes;
  std::string line;
  size_t visible = piece.bytes.size();
  if (piece.kind == WirePiece::Kind::kMessage && !toTerminal) {
    event.type = RecordedEvent::Type::kRaw;
    line = TraceLine("=>", Bytes{});
    visible = 0;
  } else {
    event.type = RecordedEvent::Type::kNoise;
    // While card data may come, a swipe that is not quite a message is
    // still a swipe: nothing of it shows.
    const bool cardData = !toTerminal && masking_.CardDataPossible();
    visible = cardData ? 0 : std::min(piece.bytes.size(), kNoiseVisibleBytes);
    line = std::string(toTerminal ? "<- " : "-> ") + "?? " + std::to_string(piece.bytes.size()) +
           " bytes that are no frame" +
           (cardData ? std::string(" <masked>")
                     : ": " + HexOf(Bytes(piece.bytes.begin(), piece.bytes.begin() + visible)) +
                           (visible < piece.bytes.size() ? "..." : ""));
  }
  if (piece.pieces > 1) {
    line += " (in " + std::to_string(piece.pieces) + " reads over " +
            Milliseconds(piece.lastSeconds - piece.firstSeconds) + ")";
  }
  if (visible < piece.bytes.size() && !options_.unmaskedForTestCards) {
    event.bytes.resize(visible);
    event.masked = true;
  }
  Emit(piece, line, std::move(event));
}

void Tap::Emit(const WirePiece& piece, const std::string& line, RecordedEvent event) {
  event.seconds = piece.lastSeconds;
  event.length = piece.bytes.size();
  event.pieces = piece.pieces;
  char time[32];
  std::snprintf(time, sizeof time, "%9.3f ", piece.lastSeconds);
  if (print_) print_(time + line);
  if (record_ != nullptr) {
    std::fprintf(record_, "%s\n", RecordLine(event).c_str());
    std::fflush(record_);
  }
}

}  // namespace zarqo::sim
