/*
 * Turns a stored address into text without its port; a family other than IPv4 or IPv6 gives an
 * empty string.
 */
#include "link/source_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace corvella {

std::string source_address_text(const SourceAddress& source) {
  char text[INET6_ADDRSTRLEN] = {};
  if (source.storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(source.storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
  }
  if (source.storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source.storage);
    // An IPv4 sender seen through an IPv6 socket: the last four of the sixteen bytes are its IPv4
    // address, printed in the plain dotted form.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
  }
  return {};
}

}  // namespace corvella
