// What lws keeps for every TCP connection it serves, a page load or a stream: zeroed by lws
// when the connection opens, so plain data only.
#pragma once

#include <cstddef>

#include "web/web_server.h"

namespace corvella {

struct Session {
  std::size_t slot;           // a stream's place in the stream table plus one; 0 for none
  const EmbeddedFile* file;   // a page load's file while its body is being sent
  std::size_t sent;           // of that file's bytes
};

}  // namespace corvella
