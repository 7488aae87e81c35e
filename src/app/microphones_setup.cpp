/*
 * Starts the singers' microphones, or reports that they are off when taps is null. For a start it
 * joins the slot table and the settings into a nickname lookup and passes that on with the taps, a
 * print function and the status text.
 */
#include "app/microphones_setup.h"

#include <mutex>
#include <utility>

#include "base/console.h"
#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "singer/slots.h"

namespace corvella {
namespace {

constexpr const char* kMicrophonesKey = "microphones";

}  // namespace

bool microphones_enabled(SettingsStore& store) {
  std::lock_guard lock(store.mutex());
  return store.switch_is_on(kMicrophonesKey);
}

AppMicrophones start_app_microphones(std::shared_ptr<VoiceTaps> taps,
                                     std::shared_ptr<SlotTable> slots, SettingsStore& store,
                                     std::shared_ptr<SharedText> status) {
  if (!taps) {
    std::string line = microphones_off_line("\"microphones\" is false in settings.json");
    status->set(line);
    return {nullptr, std::move(line)};
  }
  // Shares ownership of the slot table but only refers to store, which must outlive this lookup.
  // The phone is read at each call, so a slot's new phone brings its own nickname.
  auto nickname = [slots, &store](std::size_t index) -> std::string {
    const std::uint64_t phone = (*slots)[index].phone_id.load(std::memory_order_acquire);
    if (phone == 0) return {};
    std::lock_guard lock(store.mutex());
    const auto nick = store.get(nick_key(phone));
    // The stored value may be another JSON type; that counts as no nickname.
    return nick && nick->is_string() ? nick->get<std::string>() : std::string();
  };
  StartedMicrophones started = start_microphones({
      .taps = std::move(taps),
      .nickname = std::move(nickname),
      .print = [](const std::string& line) { print_out(line + "\n"); },
      .status = std::move(status),
  });
  return {std::move(started.handle), std::move(started.line)};
}

}  // namespace corvella
