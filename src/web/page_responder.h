// The plain HTTP side of the server: a GET of an embedded file is answered with it; anything
// else gets an error status. Decides only; the connection writes the answer.
#pragma once

#include <string_view>

#include "web/web_server.h"

namespace corvella {

struct PageAnswer {
  unsigned status = 200;
  const EmbeddedFile* file = nullptr;  // with status 200
};

class PageResponder {
 public:
  explicit PageResponder(WebCounters& counters) : counters_(counters) {}

  // The answer to `method` (as the request line spells it) on `target`; errors are counted.
  PageAnswer answer(std::string_view method, std::string_view target);

 private:
  PageAnswer error(unsigned status);

  WebCounters& counters_;
};

}  // namespace corvella
