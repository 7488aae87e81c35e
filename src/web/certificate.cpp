/*
 * Provides the web server's self-signed certificate and its private key as two PEM files in a
 * given directory. ensure_certificate keeps the stored pair while still_usable accepts it: the key
 * matches, the dates hold and the wanted names are covered. Otherwise it makes a new key and
 * certificate and saves the key first, then the certificate. Failures come back as a message in
 * the variant, and OpenSSL objects are held in owning pointers, so early returns free them.
 */
#include "web/certificate.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/file_replacement.h"
#include "base/regular_file.h"
#include "base/system_error.h"

namespace corvella {

namespace {

constexpr const char* kCertificateFile = "web-certificate.pem";
constexpr const char* kKeyFile = "web-key.pem";
constexpr long kValidDays = 825;  // the longest validity phones accept for a server certificate
// With 825 days of validity, a certificate is replaced from about 795 days after it was made, at
// the next call that checks it.
constexpr long kRenewBeforeDays = 30;
constexpr long kDaySeconds = 86400;

// Takes the free function as a template argument, so the deleter has no state and the owning
// pointers stay as small as plain ones.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;

// The files are a few kilobytes; anything larger is not ours.
constexpr std::size_t kMaxPemBytes = 64 * 1024;

// The PEM text in a memory BIO, or null when it is no readable regular file (a FIFO or device
// at the path is never waited on).
BioPtr pem_text(const RegularRead& file) {
  if (file.outcome != RegularRead::Outcome::read) return nullptr;
  BioPtr text(BIO_new(BIO_s_mem()));
  if (!text || BIO_write(text.get(), file.bytes.data(), static_cast<int>(file.bytes.size())) !=
                   static_cast<int>(file.bytes.size())) {
    return nullptr;
  }
  return text;
}

// Null stands for both an unreadable file and one without a PEM certificate; still_usable treats
// them alike.
X509Ptr read_certificate(const std::filesystem::path& path) {
  const BioPtr text = pem_text(read_regular(path, kMaxPemBytes));
  return X509Ptr(text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The key, with its file made private to the user first (0600) when others could read it. A
// key that cannot be made private is not used: a new one replaces it.
KeyPtr read_private_key(const std::filesystem::path& path) {
  int error = 0;
  // The mode check, the chmod and the read all use this one descriptor, so they concern the same
  // file even if the path is replaced meanwhile.
  const UniqueFd file = open_regular(path, error);
  if (!file.valid()) return nullptr;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return nullptr;
  // Every mode other than exactly 0600 is changed, including stricter ones such as 0400 and any
  // with setuid or sticky bits.
  if ((info.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0) return nullptr;
  const BioPtr text = pem_text(read_regular(file, kMaxPemBytes));
  return KeyPtr(text ? PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr) : nullptr);
}

// True when the certificate lists the wanted address and the wanted DNS name; further entries do
// no harm. A name that isn't wanted counts as found from the start. A certificate without the
// alternative names extension is refused even if nothing is wanted.
bool names_cover(X509* certificate, const CertificateNames& names) {
  NamesPtr alternatives(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!alternatives) {
    return false;
  }
  bool has_address = !names.address.has_value();
  bool has_dns = names.dns_name.empty();
  for (int i = 0; i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
    // Only 4-byte IPv4 entries are compared. Both sides are in network byte order, so the bytes
    // can be compared as they are.
    if (name->type == GEN_IPADD && names.address && ASN1_STRING_length(name->d.iPAddress) == 4 &&
        std::memcmp(ASN1_STRING_get0_data(name->d.iPAddress), &names.address->s_addr, 4) == 0) {
      has_address = true;
    }
    if (name->type == GEN_DNS) {
      const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
      // The length comes from the ASN.1 string, not from a terminating zero, so a name with an
      // embedded zero can't match by its first part.
      if (std::string(text, static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))) ==
          names.dns_name) {
        has_dns = true;
      }
    }
  }
  return has_address && has_dns;
}

bool still_usable(const std::filesystem::path& certificate_path,
                  const std::filesystem::path& key_path, const CertificateNames& names) {
  const X509Ptr certificate = read_certificate(certificate_path);
  const KeyPtr key = read_private_key(key_path);
  // This also catches a new key beside an old certificate, which is what remains when saving stops
  // between the two files.
  if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) {
    return false;
  }
  time_t renew_at = ::time(nullptr) + kRenewBeforeDays * kDaySeconds;
  // X509_cmp_time returns 0 for a time it can't read, so the strict comparisons turn a malformed
  // date into "not usable".
  return X509_cmp_time(X509_get0_notAfter(certificate.get()), &renew_at) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(certificate.get())) < 0 &&
         names_cover(certificate.get(), names);
}

// The certificate is passed as both issuer and subject because it signs itself. The "hash" key
// identifier is computed from its public key, so the key must be set before. X509_add_ext stores a
// copy, and the extension made here is still freed.
bool add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Builds OpenSSL's list syntax, the DNS entry first and the address after a comma. With neither,
// "DNS:localhost" keeps the extension from being empty.
std::string alternative_names(const CertificateNames& names) {
  std::string text;
  if (!names.dns_name.empty()) {
    text = "DNS:" + names.dns_name;
  }
  if (names.address) {
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &*names.address, address, sizeof address);
    text += (text.empty() ? "IP:" : ",IP:") + std::string(address);
  }
  return text.empty() ? "DNS:localhost" : text;
}

// Makes a version 3 certificate that is its own issuer, for server use only. The signature covers
// everything set before it, so X509_sign must stay last. It returns the signature's size, which is
// why failure is 0 here and not "other than 1".
X509Ptr make_certificate(EVP_PKEY* key, const CertificateNames& names) {
  X509Ptr certificate(X509_new());
  BignumPtr serial(BN_new());
  // 127 random bits keep the serial positive and within the 20 bytes X.509 allows. The validity
  // starts a day in the past so that a device whose clock is somewhat behind accepts the
  // certificate at once.
  if (!certificate || !serial || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDaySeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidDays * kDaySeconds) ==
          nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const std::string common_name = names.dns_name.empty() ? "Corvella" : names.dns_name;
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Corvella"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), subject) != 1 ||
      !add_extension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_extension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(certificate.get(), NID_subject_key_identifier, "hash") ||
      !add_extension(certificate.get(), NID_subject_alt_name, alternative_names(names)) ||
      X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return certificate;
}

// Saves PEM text through a temporary file with exactly `mode`, so that a reader never sees half a
// file and the key is never readable by others, not even for a moment. The text is made in a
// memory BIO, whose buffer OpenSSL clears when it frees it.
template <typename WritePem>
std::optional<std::string> save_pem(const std::filesystem::path& path, mode_t mode,
                                    WritePem write_pem) {
  const BioPtr text(BIO_new(BIO_s_mem()));
  BUF_MEM* bytes = nullptr;
  if (!text || write_pem(text.get()) != 1) {
    return "can't write " + path.string();
  }
  // The buffer still belongs to the BIO; bytes is valid only as long as text lives.
  BIO_get_mem_ptr(text.get(), &bytes);
  if (bytes == nullptr) {
    return "can't write " + path.string();
  }
  const std::filesystem::path temporary = path.string() + ".tmp";
  FileReplacement replacement(path, temporary, FileMode::exactly(mode));
  if (!replacement.write(std::string_view(bytes->data, bytes->length))) {
    // Only a failure to create the temporary file names that file and the system's reason; later
    // failures name the final path.
    if (replacement.failure().step == FileFailure::Step::create) {
      return "can't write " + temporary.string() + ": " +
             system_error_text(replacement.failure().error);
    }
    return "can't write " + path.string();
  }
  if (!replacement.commit()) {
    return "can't write " + path.string();
  }
  return std::nullopt;
}

}  // namespace

// Returns the paths of a usable pair, or a message for the user. The created flag is true only if
// both files were newly written by this call.
std::variant<CertificateFiles, std::string> ensure_certificate(
    const std::filesystem::path& directory, const CertificateNames& names) {
  CertificateFiles files{directory / kCertificateFile, directory / kKeyFile, false};
  if (still_usable(files.certificate, files.key, names)) {
    return files;
  }
  std::error_code error;
  // A directory that already exists is no error here, and the error_code form reports failure
  // without throwing.
  std::filesystem::create_directories(directory, error);
  if (error) {
    return "can't create " + directory.string() + ": " + error.message();
  }
  const KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const X509Ptr certificate = key ? make_certificate(key.get(), names) : nullptr;
  if (!certificate) {
    return std::string("the certificate could not be made");
  }
  // The key goes first. If saving the certificate then fails, the old certificate no longer
  // matches the key, and the next call makes both anew.
  if (auto failed = save_pem(files.key, 0600, [&](BIO* out) {
        // No cipher or password is given, so the key is stored unencrypted and only the file mode
        // keeps other users from reading it.
        return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    return *failed;
  }
  if (auto failed = save_pem(files.certificate, 0644, [&](BIO* out) {
        return PEM_write_bio_X509(out, certificate.get());
      })) {
    return *failed;
  }
  files.created = true;
  return files;
}

}  // namespace corvella
