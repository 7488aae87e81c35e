#include "request_reader.h"

#include <string>

#include <boost/beast/core/string.hpp>

namespace corvella {

namespace http = boost::beast::http;

namespace {

class RequestRefusalCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvella.request"; }
  std::string message(int value) const override {
    switch (static_cast<RequestRefusal>(value)) {
      case RequestRefusal::too_large:
        return "request larger than the limit";
      case RequestRefusal::body_framing:
        return "transfer coding other than chunked";
    }
    return "request refused";
  }
};

}  // namespace

const boost::system::error_category& request_refusal_category() {
  static const RequestRefusalCategory category;
  return category;
}

bool body_framing_is_known(const RequestParser& parser) {
  const auto& head = parser.get();
  const auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  // One field whose whole value is the one coding the parser reads, and the parser reading it:
  // a list, a second field or a folded line is refused rather than guessed at.
  return std::next(codings.first) == codings.second &&
         boost::beast::iequals(codings.first->value(), "chunked") && parser.chunked();
}

}  // namespace corvella
