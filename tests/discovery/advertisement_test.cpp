#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "discovery/discovery.h"

namespace corvella {
namespace {

// Points libdbus at a system bus that does not exist, and restores the setting afterwards.
class NoSystemBus {
 public:
  NoSystemBus() {
    if (const char* value = std::getenv(kVariable)) saved_ = value;
    ::setenv(kVariable, "unix:path=/nonexistent/corvella-test/system_bus_socket", 1);
  }
  ~NoSystemBus() {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }

 private:
  static constexpr const char* kVariable = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> saved_;
};

TEST(Advertising, WithoutResponderPrintsOneLineAndKeepsTrying) {
  const NoSystemBus no_bus;
  testing::internal::CaptureStdout();
  AdvertisementHandle handle = start_advertising("Anna's Laptop");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Bonjour advertising failed (Daemon not running); phones can still connect by IP\n");
  // The handle follows the daemon, to advertise once it appears.
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(is_advertised(*handle));
  // Withdrawing what never came up is quick and silent.
  testing::internal::CaptureStdout();
  const auto before = std::chrono::steady_clock::now();
  stop_advertising(std::move(handle), "Anna's Laptop");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Advertising, NameThatCanNeverBeAdvertisedGivesNoHandle) {
  const NoSystemBus no_bus;
  testing::internal::CaptureStdout();
  AdvertisementHandle handle = start_advertising(std::string(64, 'x'));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Bonjour advertising failed (Invalid service name); phones can still connect by IP\n");
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace corvella
