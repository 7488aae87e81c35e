// Runs the settings store at a path given on the command line, one command per input line:
//   set KEY JSON     stores the JSON value under KEY
//   fill KEY BYTES   stores a string of BYTES letters under KEY
//   save             a forced save; prints "saved" or "dirty"
//   churn            saves for ever, a new counter "n" and a new letter in "fill" (1 MiB)
//                    each time
// and prints "ready" once the store is loaded.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "settings/settings_store.h"

int main(int argc, char** argv) {
  using corvella::SettingsStore;
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_driver PATH\n");
    return 2;
  }
  SettingsStore store(argv[1]);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    std::string key;
    words >> command >> key;
    const std::lock_guard lock(store.mutex());
    if (command == "set") {
      std::string value;
      std::getline(words >> std::ws, value);
      store.set(key, nlohmann::json::parse(value));
    } else if (command == "fill") {
      std::size_t bytes = 0;
      words >> bytes;
      store.set(key, std::string(bytes, 'x'));
    } else if (command == "save") {
      store.save(true);
      std::printf("%s\n", store.dirty() ? "dirty" : "saved");
      std::fflush(stdout);
    } else if (command == "churn") {
      for (long n = 0;; ++n) {
        store.set("n", n);
        store.set("fill", std::string(std::size_t{1} << 20, static_cast<char>('a' + n % 26)));
        store.save(true);
      }
    }
  }
  return 0;
}
