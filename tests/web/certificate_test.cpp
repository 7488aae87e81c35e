/*
 * Exercises ensure_certificate on real files in a per-process directory and judges the outcome by
 * parsing the written certificate with OpenSSL, not by the returned values alone. The fixture
 * picks the directory but leaves it uncreated, so the first call has to make it. Calls within a
 * test share that directory, which is how reuse and replacement of earlier files are observed.
 */
#include "web/certificate.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella {
namespace {

in_addr address(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The certificate's alternative names as "DNS:x" and "IP:a.b.c.d".
std::set<std::string> alternative_names(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       std::fclose);
  std::unique_ptr<X509, void (*)(X509*)> certificate(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  std::set<std::string> names;
  if (!certificate) {
    return names;
  }
  // Null when the extension is absent, hence the check in the loop condition. Otherwise the
  // decoded list belongs to this function and is freed after the loop.
  auto* general = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general != nullptr && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS) {
      names.insert("DNS:" + std::string(reinterpret_cast<const char*>(
                                            ASN1_STRING_get0_data(name->d.dNSName)),
                                        ASN1_STRING_length(name->d.dNSName)));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      // Four bytes mean IPv4, already in the network order inet_ntop expects: c0 a8 01 14 becomes
      // 192.168.1.20. Sixteen-byte IPv6 entries are skipped.
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      names.insert("IP:" + std::string(text));
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::temp_directory_path() /
                 ("corvella-cert-test-" + std::to_string(::getpid())) / "corvella";
  }
  // The parent goes too, since it is the per-process part. This also works when a test has put a
  // plain file at directory_.
  void TearDown() override { std::filesystem::remove_all(directory_.parent_path()); }

  CertificateFiles ensure(const CertificateNames& names) {
    auto result = ensure_certificate(directory_, names);
    // ASSERT_TRUE needs a void function, so a failure is only recorded here; std::get then throws
    // and ends the test.
    EXPECT_TRUE(std::holds_alternative<CertificateFiles>(result));
    return std::get<CertificateFiles>(result);
  }

  std::filesystem::path directory_;
};

TEST_F(CertificateTest, MadeOnceWithAPrivateKeyAndBothNames) {
  const auto files = ensure({address("192.168.1.20"), "studio-pc.local"});
  EXPECT_TRUE(files.created);
  EXPECT_EQ(files.certificate.parent_path(), directory_);
  struct stat key_stat{};
  ASSERT_EQ(::stat(files.key.c_str(), &key_stat), 0);
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(alternative_names(files.certificate),
            (std::set<std::string>{"DNS:studio-pc.local", "IP:192.168.1.20"}));

  // The bytes are kept so that reuse is proved by unchanged content as well as by the created
  // flag.
  const std::string before = read_all(files.certificate);
  const auto again = ensure({address("192.168.1.20"), "studio-pc.local"});
  EXPECT_FALSE(again.created);
  EXPECT_EQ(read_all(again.certificate), before);
}

TEST_F(CertificateTest, MadeAnewWhenTheNamesOrFilesNoLongerFit) {
  ensure({address("10.0.0.5"), "box.local"});
  const struct {
    const char* what;
    CertificateNames names;
    bool damage_key;
    bool created;
    std::set<std::string> expected;
  } steps[] = {
      {"same names", {address("10.0.0.5"), "box.local"}, false, false,
       {"DNS:box.local", "IP:10.0.0.5"}},
      {"no address now", {std::nullopt, "box.local"}, false, false,
       {"DNS:box.local", "IP:10.0.0.5"}},
      {"new address", {address("10.0.0.9"), "box.local"}, false, true,
       {"DNS:box.local", "IP:10.0.0.9"}},
      {"renamed host", {address("10.0.0.9"), "stage.local"}, false, true,
       {"DNS:stage.local", "IP:10.0.0.9"}},
      {"damaged key", {address("10.0.0.9"), "stage.local"}, true, true,
       {"DNS:stage.local", "IP:10.0.0.9"}},
  };
  for (const auto& step : steps) {
    if (step.damage_key) {
      // Opening the stream truncates the key, while the certificate still matches the names, so
      // only the key can cause the renewal.
      std::ofstream(directory_ / "web-key.pem") << "not a key";
    }
    const auto files = ensure(step.names);
    EXPECT_EQ(files.created, step.created) << step.what;
    EXPECT_EQ(alternative_names(files.certificate), step.expected) << step.what;
  }
}

TEST_F(CertificateTest, AnUnwritableDirectoryIsReported) {
  std::filesystem::create_directories(directory_.parent_path());
  // A plain file in the way blocks directory creation even for root, whom permission bits would
  // not stop.
  std::ofstream(directory_) << "a file where the directory should be";
  const auto result = ensure_certificate(directory_, {address("10.0.0.5"), "box.local"});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_NE(std::get<std::string>(result).find(directory_.string()), std::string::npos);
}

}  // namespace
}  // namespace corvella
