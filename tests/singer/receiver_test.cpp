/*
 * Feeds hand-built datagrams to a receiver and checks what comes of them in the slot table, the
 * recording file, the acks and the printed lines. The fixture passes each datagram on with a
 * chosen source address and time, and its callbacks collect acks and lines for the test to read.
 * Since time is an argument and not a clock, the 50 ms ack spacing and the 30 s slot takeover can
 * be tested to the millisecond. A test has to call make_receiver before its first send.
 */
#include "singer/receiver.h"

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "link/stream_packet.h"
#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "singer/slots.h"
#include "source_addresses.h"

namespace corvella {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ipv4;
using testing::ipv6;

constexpr std::uint64_t kPhone = 0x0123456789abcdef;

Bytes header(std::uint32_t index, std::uint32_t rate, std::uint64_t phone_id) {
  return compose_packet({index, rate, phone_id}, {});
}

Bytes packet(std::uint32_t index, std::uint64_t phone_id, const std::vector<float>& samples,
             const Bytes& trailing = {}) {
  Bytes bytes = compose_packet({index, kStreamRate, phone_id}, samples);
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return bytes;
}

// The sine's phase follows index + i, so packets with consecutive indexes join into one tone. The
// default 480 samples are 10 ms at 48000 Hz.
Bytes tone_packet(std::uint32_t index, std::uint64_t phone_id, std::size_t count = 480) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.25f * std::sin(static_cast<float>(index + i) * 0.1f);
  }
  return packet(index, phone_id, samples);
}

struct SentAck {
  std::array<std::uint8_t, 4> bytes;
  std::string to;
  std::uint16_t port;
};

std::uint16_t port_of(const SourceAddress& source) {
  if (source.storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(source.storage).sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6&>(source.storage).sin6_port);
}

// A receiver wired to a private settings store, a temporary recording file and recorders of
// its acks and lines.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("corvella-receiver-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
    store_ = std::make_unique<SettingsStore>(directory_ / "settings.json");
    record_path_ = directory_ / "record.f32";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Builds a receiver over the fixture's slots and store; both are declared before receiver_, so
  // they outlive it. Passing other record_flags lets a test hand over a file that refuses writes.
  Receiver& make_receiver(std::optional<float> gain_db = std::nullopt, bool record = true,
                          int record_flags = O_WRONLY | O_APPEND | O_CREAT) {
    UniqueFd record_file;
    if (record) {
      record_file = UniqueFd(::open(record_path_.c_str(), record_flags | O_CLOEXEC, 0666));
    }
    receiver_ = std::make_unique<Receiver>(Receiver::Setup{
        .slots = slots_,
        .store = store_.get(),
        .gain_db = gain_db,
        .record_file = std::move(record_file),
        .send_ack =
            [this](std::span<const std::uint8_t, kAckSize> ack, const SourceAddress& to) {
              // The ack arrives as a span over bytes it does not own, so they are copied out
              // before the callback returns.
              SentAck sent{};
              std::copy(ack.begin(), ack.end(), sent.bytes.begin());
              sent.to = source_address_text(to);
              sent.port = port_of(to);
              acks_.push_back(sent);
            },
        .print_line = [this](std::string_view line) { lines_.emplace_back(line); },
    });
    return *receiver_;
  }

  // Passes one instant in two forms, seconds and whole milliseconds. Rounding matters: 30.001 *
  // 1000 may land just below 30001 in a double, and truncation would then give 30000.
  void send(const Bytes& datagram, const SourceAddress& from, double now_s) {
    receiver_->handle_datagram(datagram, from, now_s,
                               static_cast<std::uint64_t>(std::llround(now_s * 1000.0)));
  }

  // The receiver loads stored values when it gives a phone its slot, so call this before that
  // phone's first packet if the value is to take effect.
  void store_setting_json(std::uint64_t phone_id, const char* field, nlohmann::json value) {
    std::lock_guard lock(store_->mutex());
    store_->set(setting_key(phone_id, field), std::move(value));
  }

  Bytes recorded() const {
    std::ifstream file(record_path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  const JitterStats& stats(std::size_t slot) const { return (*slots_)[slot].jitter.stats(); }

  std::filesystem::path directory_;
  std::filesystem::path record_path_;
  std::unique_ptr<SettingsStore> store_;
  std::shared_ptr<SlotTable> slots_ = std::make_shared<SlotTable>(0, 1200);
  std::unique_ptr<Receiver> receiver_;
  std::vector<SentAck> acks_;
  std::vector<std::string> lines_;
};

TEST_F(ReceiverTest, NewPhoneGetsSlotWithDefaultsAndTheLogLine) {
  make_receiver();
  send(tone_packet(0, kPhone), ipv6("::ffff:192.168.1.20"), 1.0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "phone 123456789abcdef → slot 0 from 192.168.1.20: volume 6 dB, auto-level 0.6, "
            "filter on -50 dB, reverb 20\n");
  EXPECT_EQ((*slots_)[0].phone_id.load(), kPhone);
  EXPECT_EQ((*slots_)[0].last_seen_ms.load(), 1000u);
  EXPECT_EQ(stats(0).packets.load(), 1u);
  EXPECT_EQ(stats(0).write_head.load(), 480);
  EXPECT_EQ(stats(0).last_packet_frames.load(), 480u);
}

TEST_F(ReceiverTest, StoredSettingsAreLoadedAtAssignmentAndNumbersOnlyCount) {
  store_setting_json(0x1f3a, "volume", 3);             // integer: used as 3.0
  store_setting_json(0x1f3a, "gate", -62.5);
  store_setting_json(0x1f3a, "level", "loud");         // string: ignored
  store_setting_json(0x1f3a, "gateOn", 0);
  store_setting_json(0x1f3a, "lowCut", 0.0);
  store_setting_json(0x1f3a, "reverb", true);          // boolean: ignored
  make_receiver();
  // A bare header is enough to claim a slot and load its settings. The string and the boolean
  // leave level at 0.6 and reverb at 20; lowCut is not part of the printed line, so it is checked
  // on the slot.
  send(header(0, 48000, 0x1f3a), ipv4("10.1.2.3"), 0.5);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "phone 1f3a → slot 0 from 10.1.2.3: volume 3 dB, auto-level 0.6, filter off -62.5 "
            "dB, reverb 20\n");
  const VoiceSettingsValues live = (*slots_)[0].settings.load();
  EXPECT_EQ(live.volume, 3.0f);
  EXPECT_EQ(live.gate, -62.5f);
  EXPECT_EQ(live.level, 0.6f);
  EXPECT_EQ(live.gateOn, 0.0f);
  EXPECT_EQ(live.lowCut, 0.0f);
  EXPECT_EQ(live.reverb, 20.0f);
}

TEST_F(ReceiverTest, GainOptionReplacesTheStoredVolume) {
  store_setting_json(0xff, "volume", 12.0);
  make_receiver(-4.5f);
  send(header(0, 48000, 0xff), ipv6("2001:db8::7"), 0.5);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "phone ff → slot 0 from 2001:db8::7: volume -4.5 dB, auto-level 0.6, filter on -50 "
            "dB, reverb 20\n");
  EXPECT_EQ((*slots_)[0].settings.volume.load(), -4.5f);
}

TEST_F(ReceiverTest, ShortDatagramsAreIgnored) {
  make_receiver();
  // 15 is one byte short of the 16-byte header. Such datagrams are dropped without even the
  // warning that a wrong rate gets.
  for (std::size_t length : {0u, 1u, 15u}) {
    Bytes bytes = header(0, 48000, kPhone);
    bytes.resize(length);
    send(bytes, ipv4("10.0.0.1"), 1.0);
  }
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(acks_.empty());
  EXPECT_EQ((*slots_)[0].phone_id.load(), 0u);
}

TEST_F(ReceiverTest, HeaderOnlyPacketTakesASlotButBuffersRecordsAndAcksNothing) {
  make_receiver();
  send(header(0, 48000, kPhone), ipv4("10.0.0.1"), 1.0);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ((*slots_)[0].phone_id.load(), kPhone);
  EXPECT_EQ(stats(0).packets.load(), 0u);
  EXPECT_TRUE(acks_.empty());
  EXPECT_TRUE(recorded().empty());
}

// One to three payload bytes are less than a 4-byte sample, so the write head stays at 0, yet the
// datagram counts as a packet, is recorded byte for byte and is acked. The sends are 100 ms apart
// to clear the 50 ms ack spacing.
TEST_F(ReceiverTest, PacketsOf17To19BytesCountButCarryNoSamples) {
  make_receiver();
  Bytes expected_recording;
  double now = 1.0;
  for (std::uint8_t extra = 1; extra <= 3; ++extra) {
    Bytes trailing(extra, static_cast<std::uint8_t>(0xa0 + extra));
    send(packet(0, kPhone, {}, trailing), ipv4("10.0.0.1"), now);
    expected_recording.insert(expected_recording.end(), trailing.begin(), trailing.end());
    now += 0.1;
  }
  EXPECT_EQ(stats(0).packets.load(), 3u);
  EXPECT_EQ(stats(0).write_head.load(), 0);
  EXPECT_EQ(stats(0).last_packet_frames.load(), 0u);
  EXPECT_EQ(recorded(), expected_recording);
  EXPECT_EQ(acks_.size(), 3u);
}

TEST_F(ReceiverTest, WrongStreamsAreIgnoredWithOneWarningPerRun) {
  make_receiver();
  send(tone_packet(0, kPhone), ipv4("10.0.0.1"), 1.0);
  lines_.clear();
  acks_.clear();
  Bytes wrong_rate = tone_packet(480, 0x22);
  // The rate sits in header bytes 4 to 7, high byte first: 0x0000ac44 is 44100.
  wrong_rate[4] = 0x00, wrong_rate[5] = 0x00, wrong_rate[6] = 0xac, wrong_rate[7] = 0x44;
  send(wrong_rate, ipv4("10.0.0.2"), 2.0);
  send(header(0, 22050, 0x33), ipv4("10.0.0.3"), 3.0);
  send(tone_packet(0, 0), ipv4("10.0.0.4"), 4.0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "ignoring stream at 44100 Hz (need 48000)\n");
  EXPECT_TRUE(acks_.empty());
  for (std::size_t i = 1; i < SlotTable::size(); ++i) {
    EXPECT_EQ((*slots_)[i].phone_id.load(), 0u);
  }
  EXPECT_EQ(stats(0).packets.load(), 1u);
}

// A zero id is refused with the same message as a wrong rate, which is why the text names 48000
// twice.
TEST_F(ReceiverTest, PhoneIdZeroAtTheRightRateWarnsWithTheRightRate) {
  make_receiver();
  send(tone_packet(0, 0), ipv4("10.0.0.4"), 1.0);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "ignoring stream at 48000 Hz (need 48000)\n");
  EXPECT_EQ((*slots_)[0].phone_id.load(), 0u);
}

TEST_F(ReceiverTest, SeventhPhoneWaitsUntilASlotIsSilentForMoreThan30Seconds) {
  make_receiver();
  for (std::uint64_t phone = 1; phone <= 6; ++phone) {
    send(tone_packet(0, phone), ipv4("10.0.0.1", static_cast<std::uint16_t>(phone)), 0.0);
  }
  ASSERT_EQ(lines_.size(), 6u);
  lines_.clear();
  acks_.clear();
  // Phones 2 to 6 keep sending; phone 1 (slot 0) falls silent after t = 0.
  for (double now : {10.0, 30.0}) {
    for (std::uint64_t phone = 2; phone <= 6; ++phone) {
      send(tone_packet(480, phone), ipv4("10.0.0.1", static_cast<std::uint16_t>(phone)), now);
    }
  }
  acks_.clear();
  send(tone_packet(0, 7), ipv4("10.0.0.7"), 30.0);  // exactly 30 s: not yet
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(acks_.empty());
  EXPECT_EQ(stats(0).packets.load(), 1u);

  send(tone_packet(0, 7), ipv4("10.0.0.7"), 30.001);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("phone 7 → slot 0 from 10.0.0.7:", 0), 0u) << lines_[0];
  EXPECT_EQ((*slots_)[0].phone_id.load(), 7u);
  EXPECT_EQ((*slots_)[0].last_seen_ms.load(), 30001u);
  // The last ack went out at 30.0, so the takeover packet at 30.001 got none; this one, 100 ms
  // after that ack, gets its own.
  send(tone_packet(480, 7), ipv4("10.0.0.7"), 30.1);
  ASSERT_EQ(acks_.size(), 1u);
  EXPECT_EQ(acks_[0].to, "10.0.0.7");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ReceiverTest, ReturningPhoneKeepsItsSlotAndSettingsWithoutANewLine) {
  make_receiver();
  send(tone_packet(0, kPhone), ipv4("10.0.0.1"), 1.0);
  store_setting_json(kPhone, "volume", 20.0);
  // The 40 s gap is longer than the 30 s after which another phone could take the slot. None did,
  // so the phone keeps it, its packet count runs on, and the newly stored 20 dB is not loaded: the
  // live volume stays at the default 6.
  send(tone_packet(48000 * 40, kPhone), ipv4("10.0.0.1"), 41.0);
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ((*slots_)[0].phone_id.load(), kPhone);
  EXPECT_EQ((*slots_)[0].last_seen_ms.load(), 41000u);
  EXPECT_EQ((*slots_)[0].settings.volume.load(), 6.0f);
  EXPECT_EQ(stats(0).packets.load(), 2u);
}

// The recording follows arrival order, not sample index, and holds each payload without its
// 16-byte header. The first phone sends first, which gives it slot 0; the second lands in slot 1
// and must leave no bytes in the file.
TEST_F(ReceiverTest, RecordsExactlyThePayloadsOfSlot0) {
  make_receiver();
  const std::uint64_t first = 0xa1;
  const std::uint64_t second = 0xb2;
  const Bytes first_packets[] = {
      tone_packet(0, first, 480),
      packet(960, first, {0.5f, -0.5f}, {0x01, 0x02, 0x03}),  // trailing bytes are recorded
      tone_packet(480, first, 100),                           // out of order, recorded as received
      tone_packet(0, first, 10),                              // late: recorded too
  };
  Bytes expected;
  double now = 1.0;
  for (const Bytes& datagram : first_packets) {
    send(datagram, ipv4("10.0.0.1"), now);
    send(tone_packet(static_cast<std::uint32_t>(now * 1000), second, 240), ipv4("10.0.0.2"), now);
    expected.insert(expected.end(), datagram.begin() + 16, datagram.end());
    now += 0.01;
  }
  send(header(0, 48000, first), ipv4("10.0.0.1"), now);
  EXPECT_EQ((*slots_)[1].phone_id.load(), second);
  EXPECT_EQ(recorded(), expected);
}

TEST_F(ReceiverTest, RecordingAppendsToAnExistingFile) {
  {
    std::ofstream existing(record_path_, std::ios::binary);
    existing << "old";
  }
  make_receiver();
  const Bytes datagram = tone_packet(0, kPhone, 4);
  send(datagram, ipv4("10.0.0.1"), 1.0);
  Bytes expected = {'o', 'l', 'd'};
  expected.insert(expected.end(), datagram.begin() + 16, datagram.end());
  EXPECT_EQ(recorded(), expected);
}

// O_RDONLY comes without O_CREAT, so the file is made first; otherwise the open would fail and the
// test would not reach a failing write.
TEST_F(ReceiverTest, RecordingWriteErrorsDoNotDisturbTheStream) {
  { std::ofstream create(record_path_); }
  make_receiver(std::nullopt, true, O_RDONLY);  // every write fails with EBADF
  send(tone_packet(0, kPhone), ipv4("10.0.0.1"), 1.0);
  send(tone_packet(480, kPhone), ipv4("10.0.0.1"), 1.1);
  EXPECT_EQ(stats(0).packets.load(), 2u);
  EXPECT_EQ(acks_.size(), 2u);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ReceiverTest, WithoutRecordFileNothingIsWritten) {
  make_receiver(std::nullopt, false);
  send(tone_packet(0, kPhone), ipv4("10.0.0.1"), 1.0);
  EXPECT_EQ(stats(0).packets.load(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record_path_));
}

TEST_F(ReceiverTest, AcksEchoTheIndexAtMostEvery50MsToWhicheverPhoneComesFirst) {
  make_receiver();
  struct Step {
    double now;
    std::uint64_t phone;
    std::uint32_t index;
    bool acked;
  };
  // One ack timer serves both phones. 0.05 is exactly 50 ms after the start and is acked; 0.07 and
  // 0.0999 come 20 and 49.9 ms later and are not; 0.1 is, and its ack goes to phone 2 because that
  // phone's packet came first.
  const Step steps[] = {
      {0.01, 1, 0x000001e0, false},  // less than 50 ms after the start value 0.0
      {0.05, 1, 0x11223344, true},
      {0.07, 2, 480, false},
      {0.0999, 2, 960, false},
      {0.1, 2, 1440, true},
      {0.1001, 1, 1920, false},
      {0.2, 1, 0xfffffff0, true},
  };
  std::size_t expected_acks = 0;
  for (const Step& step : steps) {
    // Each phone gets its own port, 5001 or 5002, on a shared address, so the port check shows
    // that the ack went back to the sender of that very packet.
    const auto port = static_cast<std::uint16_t>(5000 + step.phone);
    send(tone_packet(step.index, step.phone, 48), ipv4("10.0.0.9", port), step.now);
    if (!step.acked) {
      EXPECT_EQ(acks_.size(), expected_acks) << "at " << step.now;
      continue;
    }
    ASSERT_EQ(acks_.size(), ++expected_acks) << "at " << step.now;
    const SentAck& ack = acks_.back();
    // The ack carries the packet's own index, high byte first, so 0x11223344 goes out as 11 22 33
    // 44. The last step's 48 samples run past the 32-bit end, from 0xfffffff0 to 0x20, and the ack
    // still echoes the start index.
    const std::array<std::uint8_t, 4> index_bytes = {
        static_cast<std::uint8_t>(step.index >> 24), static_cast<std::uint8_t>(step.index >> 16),
        static_cast<std::uint8_t>(step.index >> 8), static_cast<std::uint8_t>(step.index)};
    EXPECT_EQ(ack.bytes, index_bytes);
    EXPECT_EQ(ack.to, "10.0.0.9");
    EXPECT_EQ(ack.port, port);
  }
}

// The header at 1.06 comes 60 ms after the ack, late enough to earn one if it had a payload. Had
// it restarted the timer, the packet at 1.07 would be just 10 ms later and go unacked.
TEST_F(ReceiverTest, DroppedDatagramsDoNotRestartTheAckTimer) {
  make_receiver();
  send(tone_packet(0, 1), ipv4("10.0.0.1"), 1.0);
  ASSERT_EQ(acks_.size(), 1u);
  send(header(0, 48000, 1), ipv4("10.0.0.1"), 1.06);  // header-only: no ack, timer untouched
  send(tone_packet(480, 1), ipv4("10.0.0.1"), 1.07);
  EXPECT_EQ(acks_.size(), 2u);
}

}  // namespace
}  // namespace corvella
