/*
 * Walks the client's bytes as a state machine kept in the members, so a frame may be split
 * anywhere between calls. While no payload is due, bytes go to take_header_byte(); the last header
 * byte triggers start_payload(), and screen() then skips that many bytes, pausing only to check a
 * close code. Edits overwrite bytes in place, so the stream's length never changes.
 */
#include "client_frame_screen.h"

#include <algorithm>

namespace corvella {

namespace {

constexpr std::uint8_t kOpClose = 8;
constexpr unsigned kFirstUndefinedCloseCode = 5000;  // 3000-4999 are the last registered range

}  // namespace

std::size_t ClientFrameScreen::screen(std::span<std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (payload_left_ == 0) {
      take_header_byte(bytes[at++]);
      continue;
    }
    if (close_code_due_) {
      if (at + 1 == bytes.size()) return at;  // its second byte decides: wait for it
      const std::uint8_t key_high = masked_ ? mask_[0] : 0;
      const std::uint8_t key_low = masked_ ? mask_[1] : 0;
      // High byte first: 0x13 0x87 unmasked is 4999 and passes, 0x13 0x88 is 5000 and is replaced.
      const unsigned code = (unsigned{std::uint8_t(bytes[at] ^ key_high)} << 8) |
                            std::uint8_t(bytes[at + 1] ^ key_low);
      if (code >= kFirstUndefinedCloseCode) {
        bytes[at] = key_high;  // code 0 once unmasked
        bytes[at + 1] = key_low;
      }
      close_code_due_ = false;
      at += 2;
      payload_left_ -= 2;
      continue;
    }
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - at));
    at += skipped;
    payload_left_ -= skipped;
  }
  return bytes.size();
}

void ClientFrameScreen::take_header_byte(std::uint8_t& byte) {
  const std::size_t index = header_seen_++;
  if (index == 0) {
    opcode_ = byte & 0x0f;
  } else if (index == 1) {
    masked_ = (byte & 0x80) != 0;
    const std::uint8_t short_length = byte & 0x7f;
    const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    header_size_ = 2 + extended + (masked_ ? 4 : 0);
    length_ = extended == 0 ? short_length : 0;
    clearing_length_ = false;
  } else {
    // With a short length of 126 and a mask, header_size_ is 8: bytes 2-3 are length, 4-7 the key.
    const std::size_t extended = header_size_ - 2 - (masked_ ? 4 : 0);
    if (index < 2 + extended) {
      if (extended == 8 && index == 2 && (byte & 0x80) != 0) clearing_length_ = true;
      if (clearing_length_) byte = 0;
      length_ = (length_ << 8) | byte;
    } else {
      mask_[index - 2 - extended] = byte;
    }
  }
  if (header_seen_ >= 2 && header_seen_ == header_size_) start_payload();
}

void ClientFrameScreen::start_payload() {
  payload_left_ = length_;
  // With fewer than two payload bytes there is no code, and subtracting 2 from payload_left_ would
  // wrap.
  close_code_due_ = opcode_ == kOpClose && length_ >= 2;
  header_seen_ = 0;
  header_size_ = 2;
}

}  // namespace corvella
