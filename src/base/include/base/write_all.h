// Writing a whole buffer to a descriptor, however the kernel splits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvella {

// Writes every byte, retrying on EINTR and short writes. False when a write fails or writes
// nothing; errno then tells why (0 for a write of nothing).
bool write_all(int fd, std::span<const std::uint8_t> bytes);
bool write_all(int fd, std::string_view bytes);

}  // namespace corvella
