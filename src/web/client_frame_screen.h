// Follows the frames a client sends on a WebSocket, byte by byte as they arrive and before the
// stream's library parses them, and turns the two faults RFC 6455 forbids but the library lets
// through into ones it refuses, so that its own protocol-error close (1002) ends the connection
// at once:
// - a close code of 5000 or more (none is defined; the library echoes it): made 0, which no
//   endpoint may send;
// - a 64-bit payload length with its most significant bit set (the library waits for the data):
//   made 0, which a 64-bit length may not be.
// Everything else passes untouched. One connection's, on the server's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvella {

class ClientFrameScreen {
 public:
  // Screens `bytes`, the next the client sent, in place. Returns how many of them may go on to
  // the stream now. The rest, at most the one last byte (the first of a close code whose second
  // has not come yet), must be offered again in front of the bytes that follow.
  std::size_t screen(std::span<std::uint8_t> bytes);

 private:
  // Takes one byte of a frame's header (opcode, length, mask key).
  void take_header_byte(std::uint8_t& byte);
  void start_payload();

  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t length_ = 0;        // as the header gives it so far
  std::uint64_t payload_left_ = 0;  // bytes of the current frame's payload still to come
  std::size_t header_seen_ = 0;     // bytes of the current header seen
  std::size_t header_size_ = 2;     // known from its second byte on
  std::uint8_t opcode_ = 0;
  bool masked_ = false;
  bool clearing_length_ = false;  // the 64-bit length had its top bit set
  bool close_code_due_ = false;   // the next two payload bytes are a close code
};

}  // namespace corvella
