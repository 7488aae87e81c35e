// The process-wide store: created once, from the default location, whichever thread comes first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "settings/settings_store.h"
#include "settings_test_support.h"

namespace corvella {
namespace {

// The only test in this binary that touches the process-wide store, which loads exactly once.
TEST(SettingsInstance, RacingFirstUsersShareOneStoreLoadedFromTheConfigDirectory) {
  testing::ScratchDir dir;
  // The file and the variable must be in place before the threads start, because the first call of
  // instance() settles the path and loads the store.
  testing::write_file(dir.path() / "corvella" / "settings.json", R"({"overlay":false})");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);

  constexpr int kThreads = 8;
  std::vector<SettingsStore*> seen(kThreads, nullptr);
  {
    // The jthreads join when this block ends, so all the slots of seen are filled before they are
    // read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&seen, i] {
        SettingsStore& store = SettingsStore::instance();
        const std::lock_guard lock(store.mutex());
        store.set("k" + std::to_string(i), i);
        // Each thread writes its own slot of a vector that doesn't grow, so the slots need no lock
        // of their own.
        seen[static_cast<std::size_t>(i)] = &store;
      });
    }
  }
  const std::set<SettingsStore*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);

  SettingsStore& store = SettingsStore::instance();
  const std::lock_guard lock(store.mutex());
  EXPECT_EQ(store.path(), dir.path() / "corvella" / "settings.json");
  EXPECT_EQ(store.get("overlay"), nlohmann::json(false));
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(store.get("k" + std::to_string(i)), i);
  store.save(true);
  EXPECT_FALSE(store.dirty());
  // The value loaded from the file is saved together with the eight new ones, sorted by key and
  // without a final newline.
  EXPECT_EQ(
      testing::read_file(store.path()),
      "{\n  \"k0\": 0,\n  \"k1\": 1,\n  \"k2\": 2,\n  \"k3\": 3,\n  \"k4\": 4,\n  \"k5\": 5,\n"
      "  \"k6\": 6,\n  \"k7\": 7,\n  \"overlay\": false\n}");
}

}  // namespace
}  // namespace corvella
