// Opens the terminal on a COM port, reads its firmware version and waits up
// to 60 seconds for one card swipe, with the C++ layer of zarqo.hpp.
//
//   read_version_and_swipe_cpp 3      (COM3)
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "zarqo/zarqo.hpp"

// Card data is never shown whole: the PAN (the first run of 12 to 19
// digits) as its first 6 and last 4 digits, nothing else of the track.
std::string MaskedPan(const std::string& track) {
  for (size_t start = 0; start < track.size(); ++start) {
    size_t end = start;
    while (end < track.size() && track[end] >= '0' && track[end] <= '9') ++end;
    if (end - start >= 12 && end - start <= 19) {
      std::string pan = track.substr(start, end - start);
      for (size_t i = 6; i + 4 < pan.size(); ++i) pan[i] = '*';
      return pan;
    }
    if (end > start) start = end;
  }
  return "(no PAN)";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " COM-PORT-NUMBER\n";
    return 2;
  }
  std::error_code result;
  zarqo::Session session = zarqo::Session::OpenSerial(std::atoi(argv[1]), result);
  if (result) {
    std::cerr << "cannot open COM" << argv[1] << ": " << result.message() << "\n";
    return 1;
  }

  std::string version;
  if ((result = session.FirmwareVersion(version))) {
    std::cerr << "firmware version: " << result.value() << " " << result.message() << "\n";
    return 1;
  }
  std::cout << "firmware: " << version << "\n";

  // The handler runs on the library's listener thread; the data is copied.
  std::mutex mutex;
  std::condition_variable arrived;
  std::string swipe;
  bool swiped = false;
  zarqo::Session::OnSwipe([&](MsrEventKind, const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    if (swiped) return;
    swipe.assign(reinterpret_cast<const char*>(data), length);
    swiped = true;
    arrived.notify_one();
  });
  if ((result = session.EnableSwipes())) {
    std::cerr << "enable MSR: " << result.value() << " " << result.message() << "\n";
    return 1;
  }
  std::cout << "swipe a card..." << std::endl;
  {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return swiped; });
  }
  session.DisableSwipes();
  zarqo::Session::OnSwipe(nullptr);  // before the captured locals go away

  if (!swiped) {
    std::cout << "no card was swiped\n";
    return 1;
  }
  std::cout << "swipe: " << swipe.size() << " bytes, PAN " << MaskedPan(swipe) << "\n";
  // No copy of the card data is left behind.
  for (char& c : swipe) static_cast<volatile char&>(c) = 0;
  return 0;  // the session closes here
}
