// The self-signed certificate that makes the page a secure context on phones.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <netinet/in.h>

namespace corvella {

// The names a phone may use to reach this computer.
struct CertificateNames {
  std::optional<in_addr> address;  // the local address, when there is one
  std::string dns_name;            // the host label's .local name, e.g. "studio-pc.local"
};

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM, mode 0600
  bool created = false;               // new files were written in this call
};

// Keeps the certificate and key in `directory` when they load, belong together, stay valid for
// another 30 days and name `names`; otherwise writes a new pair (P-256 key, 825 days). Returns
// the files, or why they could not be written.
std::variant<CertificateFiles, std::string> ensure_certificate(
    const std::filesystem::path& directory, const CertificateNames& names);

}  // namespace corvella
