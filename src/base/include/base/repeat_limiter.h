// Keeps a message that repeats from flooding the log: each distinct text is shown at most
// once per interval; the repeats held back meanwhile are shown as one line with their count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella {

class RepeatLimiter {
 public:
  explicit RepeatLimiter(double interval_s = 1.0) : interval_s_(interval_s) {}

  // The line to show for `text` seen at `now_s`: the text itself the first time; nothing
  // while the same text was shown less than an interval ago (the repeat is held back); once
  // the interval is over, the text with the count of repeats it stands for.
  std::optional<std::string> offer(std::string_view text, double now_s);

  // Lines for the held-back repeats whose interval is over at `now_s`.
  std::vector<std::string> due(double now_s);

  // When due() next has something to show, or nothing while no repeat is held back.
  std::optional<double> next_due() const;

 private:
  struct Entry {
    std::string text;
    double shown_at = 0.0;
    std::uint64_t held = 0;
  };
  // Beyond this many distinct texts inside one interval, new texts are shown unlimited.
  static constexpr std::size_t kMaxEntries = 16;

  std::string summary(const Entry& entry, std::uint64_t count) const;

  double interval_s_;
  std::vector<Entry> entries_;
};

}  // namespace corvella
