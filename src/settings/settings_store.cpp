#include "settings/settings_store.h"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "settings_file.h"

namespace corvella {
namespace {

using nlohmann::json;

// Hand-edited files nest a few levels at most; the cap keeps a hostile file from building an
// arbitrarily deep tree that the recursive writer would later have to descend.
constexpr int kMaxNesting = 128;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

struct NestingTooDeep {};

// `depth` counts the containers around the one being opened, so the top-level object is at 0.
bool reject_deep_nesting(int depth, json::parse_event_t event, json& /*parsed*/) {
  const bool opens_container =
      event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
  if (opens_container && depth >= kMaxNesting) throw NestingTooDeep{};
  return true;
}

// The file's map, or an empty one for anything but a single well-formed JSON object.
json parse_settings(std::string_view text) {
  // The file is one object with nothing but white space around it; a byte-order mark is neither.
  if (text.starts_with(kUtf8ByteOrderMark)) return json::object();
  try {
    json parsed = json::parse(text, reject_deep_nesting, /*allow_exceptions=*/true,
                              /*ignore_comments=*/false);
    if (parsed.is_object()) return parsed;
  } catch (...) {
    // Malformed, too deep or not valid UTF-8: the store starts empty.
  }
  return json::object();
}

json load_entries(const std::filesystem::path& path) {
  const std::optional<std::string> text = settings_file::read_all(path);
  if (!text) return json::object();
  return parse_settings(*text);
}

// The monotonic time since the last attempt is taken in single precision, as seconds plus
// nanoseconds, so an interval a few nanoseconds short of a second already counts as one.
bool less_than_a_second(std::chrono::steady_clock::duration elapsed) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(nanos);
  const float seconds =
      static_cast<float>(whole.count()) + static_cast<float>((nanos - whole).count()) / 1e9f;
  return seconds < 1.0f;
}

// Holds the process-wide store without ever running its destructor: threads that live until
// the process ends (receiver, window) may still reach it while static destructors run.
union ImmortalStore {
  explicit ImmortalStore(std::filesystem::path path) : store(std::move(path)) {}
  ~ImmortalStore() {}
  SettingsStore store;
};

}  // namespace

SettingsStore& SettingsStore::instance() {
  static ImmortalStore holder(default_path(process_environment));
  return holder.store;
}

std::filesystem::path SettingsStore::default_path(const EnvLookup& env) {
  const auto non_empty = [&env](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  std::filesystem::path config_dir;
  if (const auto xdg = non_empty("XDG_CONFIG_HOME")) {
    config_dir = *xdg;
  } else if (const auto home = non_empty("HOME")) {
    config_dir = std::filesystem::path(*home) / ".config";
  } else {
    config_dir = ".";
  }
  return config_dir / "corvella" / "settings.json";
}

SettingsStore::SettingsStore(std::filesystem::path path, Clock clock)
    : path_(std::move(path)),
      temp_path_(std::filesystem::path(path_).replace_extension("tmp")),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      entries_(load_entries(path_)) {
  last_save_ = clock_();
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

void SettingsStore::set(const std::string& key, nlohmann::json value) {
  entries_[key] = std::move(value);
  dirty_ = true;
}

void SettingsStore::save(bool force) {
  if (!dirty_) return;
  const auto now = clock_();
  if (!force && (now < last_save_ || less_than_a_second(now - last_save_))) return;
  try {
    settings_file::create_directories_quietly(path_.parent_path());
    if (settings_file::replace_via_temp(temp_path_, path_, serialise())) dirty_ = false;
  } catch (const std::exception&) {
    // Out of memory while serialising: the map stays dirty and the next attempt retries.
  }
  last_save_ = now;
}

std::string SettingsStore::serialise() const {
  // Text typed by the user is expected to be UTF-8; a stray invalid byte becomes U+FFFD rather
  // than making the whole file unwritable.
  return entries_.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

}  // namespace corvella
