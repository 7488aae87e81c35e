#include "mics/pipewire_setup.h"

#include <thread>

namespace corvella {

std::mutex& pipewire_setup_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool lock_pipewire_setup_within(std::unique_lock<std::mutex>& lock,
                                std::chrono::milliseconds wait) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace corvella
