/*
 * Lets a text through once per interval and counts its repeats in between. A count held by offer()
 * comes out with the next repeat after the interval or through due(), whichever is first;
 * next_due() gives the earliest time at which due() has something to return.
 */
#include "base/repeat_limiter.h"

#include <algorithm>

namespace corvella {

std::string RepeatLimiter::summary(const Entry& entry, std::uint64_t count) const {
  return entry.text + " (repeated " + std::to_string(count) + " more times)";
}

std::optional<std::string> RepeatLimiter::offer(std::string_view text, double now_s) {
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.text == text; });
  if (entry == entries_.end()) {
    // Texts shown long enough ago with nothing held back no longer limit anything.
    std::erase_if(entries_, [&](const Entry& e) {
      // An entry with held repeats stays, however old, so that its count is still reported.
      return e.held == 0 && now_s - e.shown_at >= interval_s_;
    });
    // With a full table the text is still shown but not remembered, so its next repeat counts as
    // new.
    if (entries_.size() < kMaxEntries) entries_.push_back(Entry{std::string(text), now_s, 0});
    return std::string(text);
  }
  if (now_s - entry->shown_at < interval_s_) {
    ++entry->held;
    return std::nullopt;
  }
  const std::uint64_t held = entry->held;
  entry->shown_at = now_s;
  entry->held = 0;
  // The present offer is counted too: with 3 held, the line says 4 more times.
  return held == 0 ? entry->text : summary(*entry, held + 1);
}

std::vector<std::string> RepeatLimiter::due(double now_s) {
  std::vector<std::string> lines;
  for (Entry& entry : entries_) {
    if (entry.held > 0 && now_s - entry.shown_at >= interval_s_) {
      lines.push_back(summary(entry, entry.held));
      // A summary counts as a showing and starts a new interval.
      entry.shown_at = now_s;
      entry.held = 0;
    }
  }
  return lines;
}

std::optional<double> RepeatLimiter::next_due() const {
  std::optional<double> next;
  for (const Entry& entry : entries_) {
    if (entry.held == 0) continue;
    const double at = entry.shown_at + interval_s_;
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace corvella
