// Lines on standard output and standard error, each written in one piece, so that readers on a
// pipe see whole lines in order whatever thread wrote them.
//
// Until start_console_printer() runs, print_out/print_err write at once (the command line,
// offline processing). After it, they only queue the line for one printing thread, so that no
// thread of the live program ever waits for a terminal or pipe that stops reading: when the
// reader falls behind, lines beyond the queue's bound are dropped and counted, and the count
// is printed once the stream has drained.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>


#include "base/wake_event.h"

namespace corvella {

// Makes standard output line-buffered even on a pipe, so stdio users elsewhere keep line order.
void make_stdout_line_buffered();

// `text` must already end with its line feed.
void print_out(std::string_view text);
void print_err(std::string_view text);

// From now on print_out/print_err hand their lines to the printing thread.
void start_console_printer();
// Waits until every line queued so far is written (or found unwritable): before the process
// ends. Returns at once while lines are written directly.
void flush_console();
// The same, giving up after `limit`: lets a line go out before a writer that bypasses the
// queue (stdio) writes its own, without waiting for a reader that has stopped. True when all
// is out.
bool flush_console(std::chrono::milliseconds limit);

enum class ConsoleStream { out, err };

// The printing thread and its two bounded queues, writing to any pair of descriptors.
class LinePrinter {
 public:
  LinePrinter(int out_fd, int err_fd, std::size_t max_queued_lines);
  ~LinePrinter();
  LinePrinter(const LinePrinter&) = delete;
  LinePrinter& operator=(const LinePrinter&) = delete;

  // Queues a line (with its line feed); never waits for the descriptor.
  void print(ConsoleStream stream, std::string_view text);
  // Waits until every line queued before the call has been written or discarded (at most
  // `limit`, when given); true when they have.
  bool flush(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct Queue {
    int fd = -1;
    std::deque<std::string> lines;
    std::uint64_t dropped = 0;
    // The line being written and how much of it is out; owned by the printing thread.
    std::string current;
    std::size_t written = 0;
    bool busy = false;     // `current` holds a line not yet finished
    bool counted = false;  // `current` is a queued line (not the notice of dropped ones)
  };

  void run();
  bool take_next(Queue& queue);
  void write_some(Queue& queue);
  void finish_line(Queue& queue);

  std::size_t max_queued_lines_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  Queue out_;
  Queue err_;
  std::uint64_t queued_total_ = 0;    // lines accepted, under mutex_
  std::uint64_t finished_total_ = 0;  // lines written or discarded, under mutex_
  bool stopping_ = false;
  WakeEvent wake_;
  std::thread thread_;
};

}  // namespace corvella
