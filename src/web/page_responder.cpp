/*
 * Looks a GET's target up among the embedded files and counts each refusal as it is made.
 */
#include "page_responder.h"

#include <algorithm>

namespace corvella {

PageAnswer PageResponder::error(unsigned status) {
  counters_.http_errors.fetch_add(1, std::memory_order_relaxed);
  return PageAnswer{status, nullptr};
}

PageAnswer PageResponder::answer(std::string_view method, std::string_view target) {
  if (method != "GET") {
    return error(405);
  }
  const auto files = embedded_files();
  // The whole target must match, so "/?x=1" does not find "/" and gets a 404.
  const auto found = std::find_if(files.begin(), files.end(),
                                  [target](const EmbeddedFile& f) { return f.path == target; });
  if (found == files.end()) {
    return error(404);
  }
  return PageAnswer{200, &*found};
}

}  // namespace corvella
