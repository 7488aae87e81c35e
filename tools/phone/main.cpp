// corvella-phone: a phone simulator that streams audio to Corvella and counts its acks.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "base/console.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/units.h"
#include "failure.h"
#include "link/stream_packet.h"
#include "options.h"
#include "source.h"

namespace phone {

namespace {

using Clock = std::chrono::steady_clock;

// State of one simulated phone. The sending thread alone writes sent and dropped, while the ack
// thread adds to acks during the run, so only acks is atomic. The atomic also makes the struct
// immovable, which is why the vector of phones is created at its full size and never grown.
struct Phone {
  std::uint64_t id = 0;
  corvella::UniqueFd socket;
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::atomic<std::uint64_t> acks{0};
};

// A datagram held back until due. The phone is kept as an index into the phones vector, and
// operator> compares due times alone, so packets due at the same moment have no fixed order
// between them.
struct Pending {
  Clock::time_point due;
  std::size_t phone;
  std::vector<std::uint8_t> datagram;
  bool operator>(const Pending& other) const { return due > other.due; }
};

// Packs the header fields and the first count samples. A short last read passes a count below the
// buffer's size, and a count of 0 gives a packet with no samples; count must not exceed
// samples.size().
std::vector<std::uint8_t> make_datagram(std::uint32_t index, std::uint32_t rate,
                                        std::uint64_t id, const std::vector<float>& samples,
                                        std::size_t count) {
  return corvella::compose_packet({index, rate, id},
                                  std::span<const float>(samples.data(), count));
}

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// One connected UDP socket per phone, so that each phone has its own source port.
corvella::UniqueFd connect_socket(const Options& options) {
  addrinfo hints{};
  // Leaves the choice between IPv4 and IPv6 to the resolver; the socket below then takes the
  // family of the first address found, the only one tried.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  // getaddrinfo reports errors through its return value, so the text comes from gai_strerror here
  // and from errno further down.
  if (error != 0) {
    fail("cannot resolve " + options.host + ": " + ::gai_strerror(error));
  }
  const std::unique_ptr<addrinfo, AddressListFree> address(found);
  corvella::UniqueFd socket(::socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting a UDP socket sends nothing. It fixes the peer, so that send needs no address and
  // only datagrams from that peer are received.
  if (!socket.valid() || ::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0) {
    fail("cannot reach " + options.host + ":" + options.port + ": " +
         corvella::system_error_text(errno));
  }
  return socket;
}

// Body of the ack thread. It copies the socket descriptors once at the start, with fds[i]
// belonging to phones[i], so all phones must be connected before it starts and must stay in place
// until it is joined.
void count_acks(std::vector<Phone>& phones, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (const Phone& phone : phones) {
    fds.push_back({phone.socket.get(), POLLIN, 0});
  }
  // Larger than an ack on purpose: a longer datagram would be cut to fit a 4-byte buffer and pass
  // for an ack.
  std::uint8_t buffer[64];
  while (!stop.load()) {
    // The 50 ms timeout bounds how long a quiet thread takes to notice stop. A timeout or an
    // interrupted call just goes round again.
    if (::poll(fds.data(), fds.size(), 50) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) {
        continue;
      }
      // Errors (an ICMP "port unreachable" before the receiver is up) are simply skipped.
      while (::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) == 4) {
        phones[i].acks.fetch_add(1);
      }
    }
  }
}

// Applies loss, jitter and reordering, and keeps the delayed packets until their time. It holds
// references to the options and phones, so both must outlive it, and it has no thread of its own:
// queued packets leave only when the caller runs send_due.
class Sender {
 public:
  Sender(const Options& options, std::vector<Phone>& phones)
      : options_(options), phones_(phones), random_(options.seed) {}

  void send_now(Phone& phone, const std::vector<std::uint8_t>& datagram, Clock::time_point due) {
    // Send errors (receiver not up yet) count as sent: a phone does not know either.
    ::send(phone.socket.get(), datagram.data(), datagram.size(), 0);
    ++phone.sent;
    note_lateness(Clock::now() - due);
  }

  // Times this simulator itself was held up (a busy machine) past the impairments it was asked
  // for: a send 10 ms or more after its due time that follows one on time starts a stall (a virtual
  // machine may wake a sleeping thread 5 ms late even when idle).
  std::uint64_t stalls() const { return stalls_; }
  double worst_lateness_ms() const {
    return std::chrono::duration<double, std::milli>(worst_lateness_).count();
  }

  // Queues one packet of every phone, with the impairments applied.
  void submit(std::uint32_t index, const std::vector<float>& samples, std::size_t count,
              Clock::time_point nominal, Clock::duration interval) {
    // Each phone draws its own impairments, in the order loss, jitter, reorder. All draws share
    // one seeded generator, so changing this order changes the run that a given seed produces.
    for (std::size_t p = 0; p < phones_.size(); ++p) {
      Phone& phone = phones_[p];
      // A dropped packet still uses up its sample index, because stream advances the index
      // whatever happens here. The receiver sees a gap, as with real loss.
      if (chance(options_.loss_percent)) {
        ++phone.dropped;
        continue;
      }
      auto datagram = make_datagram(index, options_.header_rate, phone.id, samples, count);
      Clock::time_point due = nominal;
      if (options_.jitter_ms > 0.0) {
        std::uniform_real_distribution<double> delay(0.0, options_.jitter_ms);
        due += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(delay(random_)));
      }
      if (chance(options_.reorder_percent)) {
        // With 10 ms packets, one due at 0 ms moves to 10.05 ms, just behind its successor at 10
        // ms. Without the extra 50 microseconds the two would tie and could leave in either order.
        due += interval + std::chrono::microseconds(50);  // after its successor
      }
      // An undelayed packet skips the queue only when nothing is waiting. Otherwise it is queued
      // too, so that an earlier packet already due goes out before it.
      if (options_.flood || (due <= nominal && pending_.empty())) {
        send_now(phone, datagram, due);
      } else {
        pending_.push({due, p, std::move(datagram)});
      }
    }
  }

  // Sends what is due at now, earliest first. The caller reads the clock once, so a packet that
  // falls due during this loop waits for the next call.
  void send_due(Clock::time_point now) {
    while (!pending_.empty() && pending_.top().due <= now) {
      send_now(phones_[pending_.top().phone], pending_.top().datagram, pending_.top().due);
      // Popped only after the send, which still refers to the datagram inside the queue's top
      // element.
      pending_.pop();
    }
  }

  bool idle() const { return pending_.empty(); }
  // Needs a non-empty queue, so callers check idle() first.
  Clock::time_point next_due() const { return pending_.top().due; }

 private:
  // Lateness is measured from the due time with jitter and reordering already added, so those
  // delays do not count. Sends that are 2, 12, 15, 3 and 11 ms late make two stalls, starting at
  // 12 and 11, with a worst of 15 ms.
  void note_lateness(Clock::duration lateness) {
    constexpr auto kStallLateness = std::chrono::milliseconds(10);
    const bool late = lateness >= kStallLateness;
    if (late && !in_stall_) {
      ++stalls_;
    }
    in_stall_ = late;
    worst_lateness_ = std::max(worst_lateness_, lateness);
  }

  // True in about percent of the calls. Zero or less returns before drawing, so an impairment that
  // is switched off leaves the random sequence of the others unchanged.
  bool chance(double percent) {
    if (percent <= 0.0) {
      return false;
    }
    return std::uniform_real_distribution<double>(0.0, 100.0)(random_) < percent;
  }

  const Options& options_;
  std::vector<Phone>& phones_;
  std::mt19937 random_;
  // std::greater turns the queue round, so that top() is the packet due first rather than last.
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  Clock::duration worst_lateness_{};
  std::uint64_t stalls_ = 0;
  bool in_stall_ = false;
};

// `value` with `decimals` digits after the point, as printf's %.Nf writes it.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void sleep_until(Clock::time_point when) {
  std::this_thread::sleep_until(when);
}

// Samples to stream per phone. An explicit duration wins, with negative values taken as 0; sources
// that would never end get 10 seconds, and the rest run until the source itself ends.
std::uint64_t sample_limit(const Options& options) {
  if (options.duration_s) {
    return static_cast<std::uint64_t>(std::max(0.0, *options.duration_s) * corvella::kStreamRate);
  }
  const bool endless = options.source == SourceKind::tone ||
                       options.source == SourceKind::silence || options.loop_file;
  return endless ? 10 * corvella::kStreamRate : UINT64_MAX;
}

// How far the simulator's own sends fell behind their schedule.
struct SendTiming {
  std::uint64_t stalls = 0;
  double worst_lateness_ms = 0.0;
};

// Paced mode. Each round reads one packet of samples, waits for its nominal time while sending
// delayed packets that fall due before it, then submits it for every phone. It ends at the sample
// limit, the packet count, a stop request or the end of the source.
SendTiming stream(const Options& options, AudioSource& source, std::vector<Phone>& phones) {
  Sender sender(options, phones);
  const std::size_t packet = options.packet_samples;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(packet) / corvella::kStreamRate));
  const std::uint64_t limit = sample_limit(options);
  const std::uint64_t max_packets = options.packet_count.value_or(UINT64_MAX);
  std::vector<float> samples(packet);
  std::uint32_t index = options.start_index;
  std::uint64_t streamed = 0;
  std::uint64_t packets = 0;
  Clock::time_point nominal = Clock::now();
  while (streamed < limit && packets < max_packets && !stop_requested()) {
    // The last packet may be shorter. At 48000 samples a second, 0.125 s is 6000 samples: twelve
    // packets of 480 and one of 240.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(packet, limit - streamed));
    std::size_t count = 0;
    if (!options.header_only) {
      count = source.read(std::span<float>(samples.data(), wanted));
      if (count == 0) {
        break;
      }
    }
    if (!options.flood && !source.live()) {
      // Delayed packets due before this one must leave first; sleeping straight through to nominal
      // would send them late and count as a stall.
      while (!sender.idle() && sender.next_due() < nominal) {
        sleep_until(sender.next_due());
        sender.send_due(Clock::now());
      }
      sleep_until(nominal);
    }
    if (source.live()) {
      // A live source sets the pace by when its samples arrive, so the schedule restarts at each
      // read and lateness counts from there.
      nominal = Clock::now();
    }
    sender.submit(index, samples, count, nominal, interval);
    sender.send_due(Clock::now());
    // Unsigned arithmetic wraps the index at 2^32. Packets without samples advance it by a full
    // packet, as if the audio had been sent.
    index += static_cast<std::uint32_t>(options.header_only ? packet : count);
    streamed += options.header_only ? packet : count;
    ++packets;
    // Advances from the planned time, not from the clock, so small wake-up delays do not add up.
    // After a long hold-up, packets follow without waiting until the schedule is caught up.
    nominal += interval;
    // A short read marks the end of the source; its samples have already been submitted above.
    if (!options.header_only && count < wanted) {
      break;
    }
  }
  // Packets still held back by jitter or reordering go out before the timing is reported.
  while (!sender.idle()) {
    sleep_until(sender.next_due());
    sender.send_due(Clock::now());
  }
  return {sender.stalls(), sender.worst_lateness_ms()};
}

// Throughput mode: one packet's samples again and again, in batches of sendmmsg, for
// --duration seconds of wall-clock time (or --count packets per phone).
void flood(const Options& options, AudioSource& source, std::vector<Phone>& phones) {
  constexpr std::size_t kBatch = 64;
  std::vector<float> samples(options.packet_samples);
  const std::size_t count = options.header_only ? 0 : source.read(samples);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(options.duration_s.value_or(10.0)));
  const std::uint64_t max_packets = options.packet_count.value_or(UINT64_MAX);
  // Row p holds the kBatch datagrams of phone p, so phone 1's datagram 2 is entry 66. The iovecs
  // and messages below keep raw pointers into these vectors, so none may be resized once they are
  // filled.
  std::vector<std::vector<std::uint8_t>> datagrams(phones.size() * kBatch);
  std::vector<iovec> vectors(datagrams.size());
  std::vector<mmsghdr> messages(datagrams.size());
  for (std::size_t p = 0; p < phones.size(); ++p) {
    for (std::size_t b = 0; b < kBatch; ++b) {
      auto& datagram = datagrams[p * kBatch + b];
      datagram = make_datagram(0, options.header_rate, phones[p].id, samples, count);
      vectors[p * kBatch + b] = {datagram.data(), datagram.size()};
      messages[p * kBatch + b] = {};
      messages[p * kBatch + b].msg_hdr.msg_iov = &vectors[p * kBatch + b];
      messages[p * kBatch + b].msg_hdr.msg_iovlen = 1;
    }
  }
  std::uint32_t index = options.start_index;
  std::uint64_t packets = 0;
  while (packets < max_packets && Clock::now() < deadline && !stop_requested()) {
    // With --count 100 the first batch has 64 packets per phone and the second 36. The deadline
    // and stop requests are looked at only between batches.
    const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, max_packets - packets));
    for (std::size_t b = 0; b < batch; ++b) {
      for (std::size_t p = 0; p < phones.size(); ++p) {
        auto& datagram = datagrams[p * kBatch + b];
        // Only the header changes between batches. It is rewritten in place, which keeps the
        // samples and the pointers to them as they are.
        corvella::encode_header({index, options.header_rate, phones[p].id},
                                std::span(datagram).first<corvella::kPacketHeaderSize>());
      }
      index += static_cast<std::uint32_t>(options.header_only ? options.packet_samples : count);
    }
    for (std::size_t p = 0; p < phones.size(); ++p) {
      const int sent = ::sendmmsg(phones[p].socket.get(), &messages[p * kBatch],
                                  static_cast<unsigned>(batch), 0);
      // sendmmsg may take fewer messages than offered, or return -1, so only those it accepted are
      // added to sent.
      phones[p].sent += sent > 0 ? static_cast<std::uint64_t>(sent) : 0;
    }
    packets += batch;
  }
}

}  // namespace

// Sets up the phones, streams on the calling thread while a second one counts acks, then prints
// the totals. The order matters: sockets are connected before the ack thread copies their
// descriptors, and that thread is joined before phones goes away.
int run(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  install_stop_handlers();
  auto source = open_source(options);
  std::vector<Phone> phones(options.phone_ids.size());
  for (std::size_t i = 0; i < phones.size(); ++i) {
    phones[i].id = options.phone_ids[i];
    phones[i].socket = connect_socket(options);
  }
  std::atomic<bool> stop{false};
  std::thread ack_counter(count_acks, std::ref(phones), std::cref(stop));
  const auto started = Clock::now();
  // Stays at zero in flood mode, which has no schedule to fall behind.
  SendTiming timing;
  if (options.flood) {
    flood(options, *source, phones);
  } else {
    timing = stream(options, *source, phones);
  }
  // Taken before the wait for late acks, so that the wait does not lower the packet rate.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Acks of the last packets are still on their way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.store(true);
  ack_counter.join();
  if (!options.quiet) {
    std::uint64_t sent = 0;
    std::uint64_t acks = 0;
    std::string per_phone;
    for (const Phone& phone : phones) {
      sent += phone.sent;
      acks += phone.acks.load();
      // The longest entry is 16 hex digits, two 20-digit counts and three separators, 59
      // characters, so it fits.
      char text[96];
      std::snprintf(text, sizeof text, " %" PRIx64 ":%" PRIu64 "/%" PRIu64, phone.id, phone.sent,
                    phone.acks.load());
      per_phone += text;
    }
    const double rate = seconds > 0 ? static_cast<double>(sent) / seconds : 0.0;
    corvella::print_out("corvella-phone: sent " + std::to_string(sent) + " packets in " +
                        fixed(seconds, 2) + " s (" + fixed(rate, 0) + "/s) to " + options.host +
                        " port " + options.port + "; acks " + std::to_string(acks) +
                        "; per phone id:sent/acks" + per_phone + "; stalls " +
                        std::to_string(timing.stalls) + " (worst " +
                        fixed(timing.worst_lateness_ms, 1) + " ms late)\n");
  }
  return 0;
}

}  // namespace phone

int main(int argc, char** argv) {
  return phone::run(std::vector<std::string>(argv + 1, argv + argc));
}
