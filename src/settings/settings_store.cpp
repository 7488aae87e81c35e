#include "settings/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <exception>
#include <string_view>
#include <utility>

#include "base/console.h"
#include "base/file_replacement.h"
#include "base/regular_file.h"
#include "settings_file.h"

namespace corvella {
namespace {

using nlohmann::json;

// Hand-edited files nest a few levels at most; the cap keeps a hostile file from building an
// arbitrarily deep tree that the recursive writer would later have to descend.
constexpr int kMaxNesting = 128;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Each number beyond the double range costs one more parse of the whole text; this many bytes
// parsed in all bounds the work a hostile file can cause (two passes of the largest file).
constexpr std::size_t kParseBudget = 2 * settings_file::kMaxBytes;

// The reader's error for a number that does not fit a double: the parse stops there.
constexpr int kNumberOverflow = 406;

// Builds the map with the library's own DOM builder, limits the nesting and notes where a
// number beyond the double range stopped the parse.
class SettingsSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit SettingsSax(json& result) : json_sax_dom_parser(result, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t length) {
    return deeper() && json_sax_dom_parser::start_object(length);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t length) {
    return deeper() && json_sax_dom_parser::start_array(length);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    if (error.id == kNumberOverflow && token.size() <= position) {
      overflow_ = Overflow{position - token.size(), token};
    }
    return false;
  }

  struct Overflow {
    std::size_t start;
    std::string token;
  };
  const std::optional<Overflow>& overflow() const { return overflow_; }

 private:
  bool deeper() { return ++depth_ <= kMaxNesting; }

  int depth_ = 0;
  std::optional<Overflow> overflow_;
};

// The file's map, or nothing for anything but a single well-formed JSON object. A number
// beyond the double range is read as null, an out-of-range value its reader ignores (using the
// key's default), and the rest of the file still loads: the number is overwritten in the text
// with "null" and spaces (it is at least five characters long) and the text parsed again.
std::optional<json> parse_settings(std::string text) {
  // The file is one object with nothing but white space around it; a byte-order mark is
  // neither, and a NUL byte is never part of JSON text (the reader would take it for the end).
  if (text.starts_with(kUtf8ByteOrderMark) || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::size_t budget = kParseBudget;
  while (budget >= text.size()) {
    budget -= text.size();
    json parsed;
    SettingsSax sax(parsed);
    if (json::sax_parse(text, &sax, json::input_format_t::json, /*strict=*/true,
                        /*ignore_comments=*/false)) {
      if (parsed.is_object()) return parsed;
      return std::nullopt;
    }
    const auto& overflow = sax.overflow();
    const std::size_t length = overflow ? overflow->token.size() : 0;
    if (length < 4 || text.compare(overflow->start, length, overflow->token) != 0) {
      return std::nullopt;
    }
    text.replace(overflow->start, 4, "null");
    text.replace(overflow->start + 4, length - 4, length - 4, ' ');
  }
  return std::nullopt;
}

// Unreadable files set aside before a save: settings.json.bad, then settings.json.bad.2 and on.
// A copy is never replaced, so the first one the user lost keeps their oldest settings.
constexpr int kKeptCopies = 9;

std::filesystem::path kept_copy_path(const std::filesystem::path& path, int copy) {
  std::string kept = path.string() + ".bad";
  if (copy > 1) kept += "." + std::to_string(copy);
  return kept;
}

// Renames `from` to `to` unless something is at `to` already (errno EEXIST then).
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: a hard link refuses an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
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
      entries_(load()) {
  last_save_ = clock_();
}

json SettingsStore::load() {
  using Outcome = RegularRead::Outcome;
  RegularRead file = read_regular(path_, settings_file::kMaxBytes);
  switch (file.outcome) {
    case Outcome::missing:
    case Outcome::not_regular:
      // Nothing of the user's to keep; the first save replaces it.
      return json::object();
    case Outcome::too_large:
      print_err("Settings file " + path_.string() + " is larger than 16 MiB and was not read\n");
      keep_before_save_ = true;
      return json::object();
    case Outcome::unreadable:
      keep_before_save_ = true;
      return json::object();
    case Outcome::read:
      break;
  }
  try {
    if (std::optional<json> parsed = parse_settings(std::move(file.bytes))) {
      return std::move(*parsed);
    }
  } catch (const std::exception&) {
    // Out of memory while reading: the same as any file that cannot be read.
  }
  keep_before_save_ = true;
  return json::object();
}

std::optional<nlohmann::json> SettingsStore::get(const std::string& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

bool SettingsStore::switch_is_on(const std::string& key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() || !found->is_boolean() || found->get<bool>();
}

void SettingsStore::set(const std::string& key, nlohmann::json value) {
  entries_[key] = std::move(value);
  dirty_ = true;
}

void SettingsStore::erase(const std::string& key) {
  if (entries_.erase(key) != 0) dirty_ = true;
}

void SettingsStore::save(bool force) {
  if (!dirty_) return;
  const auto now = clock_();
  if (!force && (now < last_save_ || less_than_a_second(now - last_save_))) return;
  try {
    settings_file::create_directories_quietly(path_.parent_path());
    const std::string text = serialise();
    if (text.size() > settings_file::kMaxBytes) {
      // The next start would refuse to read it and lose every setting: keep the file as it is.
      if (!said_too_large_) {
        print_err("Settings are larger than 16 MiB and were not saved to " + path_.string() + "\n");
        said_too_large_ = true;
      }
    } else {
      FileReplacement replacement(path_, temp_path_, FileMode::masked(0666));
      if (replacement.write(text) && keep_unread_file() && replacement.commit()) {
        dirty_ = false;
      }
    }
  } catch (const std::exception&) {
    // Out of memory while serialising: the map stays dirty and the next attempt retries.
  }
  last_save_ = now;
}

bool SettingsStore::keep_unread_file() {
  if (!keep_before_save_) return true;
  for (int copy = 1; copy <= kKeptCopies; ++copy) {
    const std::filesystem::path kept = kept_copy_path(path_, copy);
    if (rename_without_replacing(path_, kept)) {
      print_err("Settings file " + path_.string() + " could not be read; kept it as " +
                kept.string() + "\n");
      keep_before_save_ = false;
      return true;
    }
    if (errno == ENOENT) {  // gone meanwhile: nothing left to keep
      keep_before_save_ = false;
      return true;
    }
    if (errno != EEXIST) return false;  // never replace it while it cannot be kept
  }
  if (!said_copies_full_) {
    print_err("Settings file " + path_.string() + " could not be read and " +
              std::to_string(kKeptCopies) +
              " earlier copies are kept beside it; settings are not saved over it\n");
    said_copies_full_ = true;
  }
  return false;
}

std::string SettingsStore::serialise() const {
  // Text typed by the user is expected to be UTF-8; a stray invalid byte becomes U+FFFD rather
  // than making the whole file unwritable.
  return entries_.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

}  // namespace corvella
