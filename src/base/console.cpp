#include "base/console.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

namespace corvella {

namespace {

// Room for a burst of lines while the reader is briefly away (a terminal being scrolled, a
// slow pipe), small enough that a reader that never comes back costs little memory.
constexpr std::size_t kMaxQueuedLines = 512;

std::atomic<LinePrinter*> console_printer{nullptr};

void write_whole(std::FILE* stream, std::string_view text) {
  // One fwrite holds the stream's lock for the whole line, so lines from several threads
  // never interleave; the flush hands it to the pipe before the next line is built.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void print_line(ConsoleStream stream, std::string_view text) {
  if (LinePrinter* printer = console_printer.load(std::memory_order_acquire)) {
    printer->print(stream, text);
  } else {
    write_whole(stream == ConsoleStream::out ? stdout : stderr, text);
  }
}

std::string dropped_notice(ConsoleStream stream, std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped while standard " +
         (stream == ConsoleStream::out ? "output" : "error") + " was not read in time\n";
}

}  // namespace

void make_stdout_line_buffered() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void print_out(std::string_view text) { print_line(ConsoleStream::out, text); }

void print_err(std::string_view text) { print_line(ConsoleStream::err, text); }

void start_console_printer() {
  // Lines printed before now went out directly and stdio holds none of them.
  std::fflush(nullptr);
  // Never destroyed: detached threads may print until the process ends.
  static LinePrinter* const printer =
      new LinePrinter(STDOUT_FILENO, STDERR_FILENO, kMaxQueuedLines);
  console_printer.store(printer, std::memory_order_release);
}

void flush_console() {
  if (LinePrinter* printer = console_printer.load(std::memory_order_acquire)) printer->flush();
}

bool flush_console(std::chrono::milliseconds limit) {
  LinePrinter* printer = console_printer.load(std::memory_order_acquire);
  return printer == nullptr || printer->flush(limit);
}

// ---- LinePrinter ----------------------------------------------------------------------------

LinePrinter::LinePrinter(int out_fd, int err_fd, std::size_t max_queued_lines)
    : max_queued_lines_(max_queued_lines) {
  out_.fd = out_fd;
  err_.fd = err_fd;
  thread_ = std::thread([this] { run(); });
}

LinePrinter::~LinePrinter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.raise();
  thread_.join();
}

void LinePrinter::print(ConsoleStream stream, std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    Queue& queue = stream == ConsoleStream::out ? out_ : err_;
    if (stopping_) return;
    if (queue.lines.size() >= max_queued_lines_) {
      ++queue.dropped;
      return;
    }
    queue.lines.emplace_back(text);
    ++queued_total_;
  }
  wake_.raise();
}

bool LinePrinter::flush(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_total_;
  auto done = [&] { return finished_total_ >= target || stopping_; };
  if (!limit) {
    flushed_.wait(lock, done);
    return true;
  }
  return flushed_.wait_for(lock, *limit, done);
}

// Under mutex_: makes the next line of `queue` current, or the notice of dropped lines once
// everything queued has gone out. False when there is nothing to write.
bool LinePrinter::take_next(Queue& queue) {
  if (!queue.lines.empty()) {
    queue.current = std::move(queue.lines.front());
    queue.lines.pop_front();
    queue.counted = true;
  } else if (queue.dropped > 0) {
    queue.current = dropped_notice(&queue == &out_ ? ConsoleStream::out : ConsoleStream::err,
                                   queue.dropped);
    queue.dropped = 0;
    queue.counted = false;
  } else {
    return false;
  }
  queue.written = 0;
  queue.busy = true;
  return true;
}

// Called once poll() said the descriptor takes data: at most PIPE_BUF bytes, which a pipe
// with room accepts without blocking.
void LinePrinter::write_some(Queue& queue) {
  const std::size_t left = queue.current.size() - queue.written;
  const std::size_t chunk = left < PIPE_BUF ? left : PIPE_BUF;
  const ssize_t written = ::write(queue.fd, queue.current.data() + queue.written, chunk);
  if (written < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    finish_line(queue);  // the reader is gone or the descriptor is unusable: the line is lost
    return;
  }
  queue.written += static_cast<std::size_t>(written);
  if (queue.written >= queue.current.size()) finish_line(queue);
}

void LinePrinter::finish_line(Queue& queue) {
  std::lock_guard lock(mutex_);
  if (queue.counted) ++finished_total_;
  queue.current.clear();
  queue.busy = false;
  flushed_.notify_all();
}

void LinePrinter::run() {
  for (;;) {
    std::array<pollfd, 3> fds{};
    std::array<Queue*, 2> polled{};
    nfds_t count = 1;
    fds[0] = pollfd{wake_.fd(), POLLIN, 0};
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        flushed_.notify_all();
        return;
      }
      for (Queue* queue : {&out_, &err_}) {
        if (queue->busy || take_next(*queue)) {
          polled[count - 1] = queue;
          fds[count++] = pollfd{queue->fd, POLLOUT, 0};
        }
      }
    }
    if (::poll(fds.data(), count, -1) < 0) continue;
    if (fds[0].revents & POLLIN) wake_.clear();
    for (nfds_t i = 1; i < count; ++i) {
      // An error or hang-up is found out by the write itself.
      if (fds[i].revents != 0) write_some(*polled[i - 1]);
    }
  }
}

}  // namespace corvella
