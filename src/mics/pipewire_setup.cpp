/*
 * Gives all callers one mutex, built thread-safely on first use.
 */
#include "mics/pipewire_setup.h"

namespace corvella {

std::timed_mutex& pipewire_setup_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

}  // namespace corvella
