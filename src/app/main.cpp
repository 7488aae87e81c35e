#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/console.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = corvella::run_program(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here (a thread that cannot start, memory).
    corvella::print_err(std::string("corvella: ") + error.what() + "\n");
  }
  // The receiver and statistics threads are still running and are never joined: leave
  // without running static destructors under them, once every line is out.
  corvella::flush_console();
  std::fflush(nullptr);
  std::_Exit(status);
}
