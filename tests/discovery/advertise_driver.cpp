// Starts the DNS-SD advertisement like the live program and withdraws it on request.
//
// Prints "name: ", "label: " and "address: " lines, then (unless --no-advertise) starts
// advertising and prints "advertising" or "not advertising" (the advertisement goes on
// following the daemon and prints its own lines). It then waits for a "stop" line or the end
// of standard input, withdraws, and prints "stopped in <ms> ms".
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "discovery/discovery.h"

#if defined(__SANITIZE_THREAD__)
// libdbus takes its bus lock and a connection's lock in one order while connecting and in the
// other while closing, both on the calling thread; ThreadSanitizer reports that cycle although
// one thread cannot deadlock with itself.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libdbus-1.so\n";
}
#endif

int main(int argc, char** argv) {
  using namespace corvella;
  const bool advertise = !(argc > 1 && std::string_view(argv[1]) == "--no-advertise");
  const std::string name = instance_name();
  std::printf("name: %s\nlabel: %s\naddress: %s\n", name.c_str(), host_label(name).c_str(),
              address_text(local_address()).c_str());
  std::fflush(stdout);
  if (!advertise) return 0;

  AdvertisementHandle handle = start_advertising(name);
  std::printf("%s\n", handle && is_advertised(*handle) ? "advertising" : "not advertising");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
  }
  const auto before = std::chrono::steady_clock::now();
  stop_advertising(std::move(handle), name);
  const auto elapsed = std::chrono::steady_clock::now() - before;
  std::printf("stopped in %lld ms\n", static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}
