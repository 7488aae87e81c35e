// The hand-over of lines and messages between threads: the lock-free queue of the real-time
// side, the limiter of repeated messages and the printing thread of the console.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "base/console.h"
#include "base/repeat_limiter.h"
#include "base/spsc_queue.h"
#include "base/unique_fd.h"

namespace corvella {
namespace {

using Clock = std::chrono::steady_clock;

// All eight slots hold messages, so the queue must tell full from empty without giving one up.
// Three rounds of eight move the indices through the same slots three times.
TEST(SpscQueue, HoldsCapacityMessagesInOrderAndRefusesMore) {
  SpscQueue<int, 8> queue;
  for (int round = 0; round < 3; ++round) {  // the indices wrap around the slots
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.push(round * 100 + i));
    // The refused -1 must leave the stored messages alone: the pops that follow still give the
    // round's eight values, such as 200 to 207 in the last round.
    EXPECT_FALSE(queue.push(-1)) << "full";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(queue.pop(), round * 100 + i);
    EXPECT_EQ(queue.pop(), std::nullopt);
  }
  EXPECT_TRUE(queue.push(7));
  EXPECT_EQ(queue.pop(), 7);
}

TEST(SpscQueue, ProducerAndConsumerThreadsLoseNothingAndKeepOrder) {
  struct Message {
    std::uint64_t sequence;
    char text[24];
  };
  constexpr std::uint64_t kCount = 200000;
  SpscQueue<Message, 64> queue;
  // A plain integer is enough, because the producer alone writes it and the test reads it after
  // join.
  std::uint64_t refused = 0;
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kCount; ++i) {
      Message message{i, {}};
      // Both the letter and its place follow from the sequence number: message 30 has 'e' (30 % 26
      // = 4) at index 6 (30 % 24). The consumer works out the same pair, so a slot read
      // half-written or out of turn shows up.
      message.text[i % sizeof message.text] = static_cast<char>('a' + i % 26);
      // A refused message was not stored, so the same one is offered again until it fits; skipping
      // it would leave a gap in the sequence.
      while (!queue.push(message)) {
        ++refused;
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 0;
  // Mismatches are gathered in one flag instead of being reported up to 200000 times; `expected`
  // moves on with each message popped, right or wrong.
  bool in_order = true;
  while (expected < kCount) {
    if (std::optional<Message> message = queue.pop()) {
      in_order = in_order && message->sequence == expected &&
                 message->text[expected % sizeof message->text] ==
                     static_cast<char>('a' + expected % 26);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  // The consumer took exactly kCount messages, so one delivered twice would leave another behind
  // here.
  EXPECT_EQ(queue.pop(), std::nullopt);
  // The consumer sometimes falls behind: the refusals show the full queue was exercised.
  RecordProperty("refused", static_cast<int>(refused));
}

// The times are passed in as plain seconds, so the test needs no sleeping and the bounds can be
// hit exactly.
TEST(RepeatLimiter, ShowsEachTextAtMostOnceASecondWithTheCountHeldBack) {
  RepeatLimiter limiter(1.0);
  EXPECT_EQ(limiter.offer("underrun", 10.0), "underrun");
  EXPECT_EQ(limiter.next_due(), std::nullopt);
  EXPECT_EQ(limiter.offer("underrun", 10.1), std::nullopt);
  EXPECT_EQ(limiter.offer("other", 10.2), "other") << "a different text is not held back";
  EXPECT_EQ(limiter.offer("underrun", 10.9), std::nullopt);
  // The second runs from the last time the text was shown (10.0 + 1.0), not from the repeats at
  // 10.1 and 10.9.
  EXPECT_EQ(limiter.next_due(), 11.0);
  EXPECT_TRUE(limiter.due(10.99).empty());
  // Showing the count starts a new second at 11.0, which is why the offer at 11.5 below is held
  // back again.
  EXPECT_EQ(limiter.due(11.0), std::vector<std::string>{"underrun (repeated 2 more times)"});
  EXPECT_EQ(limiter.next_due(), std::nullopt);
  // Held back again, then shown together with the next one once the second is over.
  EXPECT_EQ(limiter.offer("underrun", 11.5), std::nullopt);
  // The count of 2 is made of the offer held back at 11.5 and this one itself, so a line with a
  // count stands for exactly that many offers.
  EXPECT_EQ(limiter.offer("underrun", 12.2), "underrun (repeated 2 more times)");
  // A text quiet for a second is shown plainly again.
  EXPECT_EQ(limiter.offer("underrun", 13.3), "underrun");
}

TEST(RepeatLimiter, TwoAlternatingFloodsGiveAboutOneLineASecondEachAndKeepTheirCounts) {
  RepeatLimiter limiter(1.0);
  std::vector<std::string> lines;
  auto keep = [&](std::optional<std::string> line) {
    if (line) lines.push_back(*line);
  };
  constexpr int kPerText = 660;  // 220 a second each, for three seconds
  for (int i = 0; i < kPerText; ++i) {
    const double now = i / 220.0;
    keep(limiter.offer("A buffer underrun or overrun occurred.", now));
    keep(limiter.offer("snd_pcm_prepare failed: Input/output error (os error 5)", now + 0.001));
    for (std::string& line : limiter.due(now)) lines.push_back(std::move(line));
  }
  // The last offers come just before 3.0 s and are still held back; asking far in the future
  // brings out their counts, without which the sum below would fall short.
  for (std::string& line : limiter.due(100.0)) lines.push_back(std::move(line));
  // Each text should give about four lines: one at the start, one near each of seconds 1 and 2,
  // and the final count. That makes about eight, and ten leaves a little room.
  EXPECT_LE(lines.size(), 10u);
  std::uint64_t underruns = 0;
  for (const std::string& line : lines) {
    if (line.rfind("A buffer", 0) != 0) continue;
    const auto open = line.find("(repeated ");
    // "(repeated " is ten characters long, so the number starts at open + 10, and stoull stops at
    // the space after it. A line without a count stands for one offer.
    underruns += open == std::string::npos ? 1 : std::stoull(line.substr(open + 10));
  }
  EXPECT_EQ(underruns, static_cast<std::uint64_t>(kPerText)) << "every repeat is counted once";
}

// ---- LinePrinter ------------------------------------------------------------------------------

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// The pipe is asked to shrink to 4096 bytes, so that some fifty test lines are enough to fill it.
// The returned Pipe owns both descriptors and closes them.
Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Fills the pipe so that the next write would block.
void fill(const Pipe& pipe) {
  ::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK);
  const std::string filler(4096, '#');
  // In non-blocking mode a write to a full pipe fails instead of waiting, which ends the loop.
  // Blocking mode is then put back, so the printer under test meets a pipe on which a write really
  // waits.
  while (::write(pipe.write_end.get(), filler.data(), filler.size()) > 0) {
  }
  ::fcntl(pipe.write_end.get(), F_SETFL, 0);
}

// Reads what arrives within `wait` (stopping early once `until` has been seen).
std::string read_for(const Pipe& pipe, std::chrono::milliseconds wait,
                     const std::string& until = {}) {
  std::string text;
  const auto end = Clock::now() + wait;
  // The whole text is searched each time, so a marker split over two reads is still found. The
  // result may run on past the marker, as a read takes whatever is there.
  while (Clock::now() < end && (until.empty() || text.find(until) == std::string::npos)) {
    pollfd ready{pipe.read_end.get(), POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
    // arrives.
    if (::poll(&ready, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(pipe.read_end.get(), chunk, sizeof chunk);
    // Zero means that the write end is closed and a negative value that the read failed; either
    // way the text so far is returned.
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// The space after the number keeps the markers exact, and the dots bring a line to over 70 bytes,
// so that a few hundred lines far exceed what a pipe holds.
std::string numbered(const char* prefix, int i) {
  return std::string(prefix) + " line " + std::to_string(i) + " " + std::string(60, '.') + "\n";
}

TEST(LinePrinter, WritesWholeLinesInOrderToEachStream) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  std::string out_text;
  std::string err_text;
  std::string expected_out;
  std::string expected_err;
  {
    // The limit of 1000 is above the 300 lines of each stream, so no line may be dropped. The
    // printer is given bare descriptor numbers, so the pipes that own them are declared outside
    // this block and outlive it.
    LinePrinter printer(out.write_end.get(), err.write_end.get(), 1000);
    // The readers must run while the lines are printed: 300 lines do not fit in the pipe, and the
    // flush below would wait for room that never comes.
    std::thread out_reader([&] { out_text = read_for(out, std::chrono::seconds(20), "out line 299 "); });
    std::thread err_reader([&] { err_text = read_for(err, std::chrono::seconds(20), "err line 299 "); });
    for (int i = 0; i < 300; ++i) {
      expected_out += numbered("out", i);
      expected_err += numbered("err", i);
      printer.print(ConsoleStream::out, numbered("out", i));
      printer.print(ConsoleStream::err, numbered("err", i));
    }
    printer.flush();
    out_reader.join();
    err_reader.join();
  }
  EXPECT_EQ(out_text, expected_out);
  EXPECT_EQ(err_text, expected_err);
}

TEST(LinePrinter, AStreamNobodyReadsNeitherBlocksTheCallerNorTheOtherStream) {
  for (const ConsoleStream blocked : {ConsoleStream::out, ConsoleStream::err}) {
    const ConsoleStream other =
        blocked == ConsoleStream::out ? ConsoleStream::err : ConsoleStream::out;
    // The first pipe is standard output and the second standard error in both rounds; only the
    // roles of blocked and other change.
    Pipe pipes[2] = {make_pipe(), make_pipe()};
    Pipe& blocked_pipe = pipes[blocked == ConsoleStream::out ? 0 : 1];
    Pipe& other_pipe = pipes[blocked == ConsoleStream::out ? 1 : 0];
    // The pipe is filled before the printer exists, so already the first line printed to it gets
    // stuck.
    fill(blocked_pipe);
    constexpr std::size_t kQueued = 50;
    constexpr int kLines = 2000;
    LinePrinter printer(pipes[0].write_end.get(), pipes[1].write_end.get(), kQueued);

    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) printer.print(blocked, numbered("blocked", i));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "printing never waits";

    EXPECT_FALSE(printer.flush(std::chrono::milliseconds(50))) << "a bounded flush gives up";
    printer.print(other, "still heard\n");
    EXPECT_EQ(read_for(other_pipe, std::chrono::seconds(10), "\n"), "still heard\n");

    // The reader comes back: the filler, the lines the queue held, then the count of the rest.
    // The printing thread may have made room for one more line while the caller was printing.
    const std::string stream_name = blocked == ConsoleStream::out ? "output" : "error";
    const std::string notice = " lines dropped while standard " + stream_name +
                               " was not read in time\n";
    std::string text = read_for(blocked_pipe, std::chrono::seconds(20), notice);
    // The filler comes out ahead of the lines; no line starts with '#', so everything up to the
    // first other character is filler.
    text.erase(0, text.find_first_not_of('#'));
    std::string expected;
    for (std::size_t i = 0; i < kQueued; ++i) expected += numbered("blocked", static_cast<int>(i));
    // A fatal check, since substr below would throw if the text were shorter than `expected`.
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    std::string rest = text.substr(expected.size());
    std::size_t delivered = kQueued;
    // Only the start of the extra line is checked, because its number depends on when the printing
    // thread made room. With it 51 lines were delivered and the notice must say 1949, otherwise
    // 1950.
    if (rest.rfind("blocked line ", 0) == 0) {
      rest.erase(0, rest.find('\n') + 1);
      ++delivered;
    }
    EXPECT_EQ(rest, std::to_string(kLines - delivered) + notice);
    EXPECT_TRUE(printer.flush(std::chrono::seconds(10)));
    printer.print(blocked, "after the notice\n");
    EXPECT_EQ(read_for(blocked_pipe, std::chrono::seconds(10), "\n"), "after the notice\n");
  }
}

TEST(LinePrinter, AReaderThatHasGoneLosesTheLinesButFlushStillReturns) {
  // By default, writing to a pipe without a reader ends the process with SIGPIPE; ignored, the
  // write fails with EPIPE and the printer has to cope with that.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  out.read_end.reset();
  LinePrinter printer(out.write_end.get(), err.write_end.get(), 100);
  for (int i = 0; i < 20; ++i) printer.print(ConsoleStream::out, numbered("lost", i));
  // This flush has no time limit, so it returns only if lines that could not be written count as
  // finished.
  printer.flush();
  printer.print(ConsoleStream::err, "err still works\n");
  printer.flush();
  EXPECT_EQ(read_for(err, std::chrono::seconds(5), "\n"), "err still works\n");
}

}  // namespace
}  // namespace corvella
