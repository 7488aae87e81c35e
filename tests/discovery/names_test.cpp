/*
 * Checks how the program names itself on the network and finds its own address. The instance name
 * is taken from an environment lookup and a hostname file, both replaced here by controlled ones,
 * and the host label is then derived from that name. The address tests use fixed IPv4 addresses
 * where they can; what depends on the machine is checked only for properties that hold on any of
 * them.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "discovery/discovery.h"

namespace corvella {
namespace {

// A hostname file in a temporary directory; absent when no content is given.
class HostnameFile {
 public:
  // An empty string makes an empty file and nullopt makes none, two cases the tests keep apart.
  explicit HostnameFile(const std::optional<std::string>& content) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/corvella-hostname-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    path_ = dir_ + "/hostname";
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before anyone reads it. Binary mode keeps the bytes as given.
    if (content) std::ofstream(path_, std::ios::binary) << *content;
  }
  // The file goes first, since rmdir removes only an empty directory. Where no file was made,
  // unlink fails and its result is ignored.
  ~HostnameFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The lookup holds its own copy of the name, so it may outlive the argument. With nullopt the
// variable counts as unset, which is not the same as set but empty; other variables are always
// unset.
EnvLookup env_with(const std::optional<std::string>& computer_name) {
  return [computer_name](const char* variable) -> std::optional<std::string> {
    if (std::string(variable) == "COMPUTERNAME") return computer_name;
    return std::nullopt;
  };
}

struct NameCase {
  const char* what;
  std::optional<std::string> computer_name;
  std::optional<std::string> hostname_file;  // none: the file does not exist
  std::string name;
  std::string label;
};

class InstanceNameTest : public testing::TestWithParam<NameCase> {};

// The label is made from the name actually returned, so a wrong name usually fails both checks.
TEST_P(InstanceNameTest, NameAndLabel) {
  const NameCase& c = GetParam();
  const HostnameFile file(c.hostname_file);
  const std::string name = instance_name(env_with(c.computer_name), file.path());
  EXPECT_EQ(name, c.name) << c.what;
  EXPECT_EQ(host_label(name), c.label) << c.what;
}

// A COMPUTERNAME that is blank or empty gives "Corvella" without a look at the file, while one in
// invalid UTF-8 falls back to the file. In the label, each space, dot, apostrophe or non-ASCII
// character becomes one hyphen, whatever its length in bytes: a space, a four-byte character and a
// space give the three in "MIC---one". Literals are split where the next letter would be read as
// part of the hex escape, as in "\xBC" "che".
INSTANTIATE_TEST_SUITE_P(
    Sources, InstanceNameTest,
    testing::Values(
        NameCase{"hostname with a line feed", std::nullopt, "studio-pc\n", "studio-pc",
                 "studio-pc"},
        NameCase{"apostrophe and space", std::nullopt, "Anna's Laptop\n", "Anna's Laptop",
                 "Anna-s-Laptop"},
        NameCase{"two-byte letter is one character", std::nullopt, "K\xC3\xBC" "che",
                 "K\xC3\xBC" "che", "K-che"},
        NameCase{"dots", std::nullopt, "box.example", "box.example", "box-example"},
        NameCase{"COMPUTERNAME wins over the file", "Stage Left", "studio-pc\n", "Stage Left",
                 "Stage-Left"},
        NameCase{"empty file", std::nullopt, "", "Corvella", "Corvella"},
        NameCase{"missing file", std::nullopt, std::nullopt, "Corvella", "Corvella"},
        NameCase{"blank COMPUTERNAME skips the file", " \t\n", "studio-pc\n", "Corvella",
                 "Corvella"},
        NameCase{"empty COMPUTERNAME skips the file", "", "studio-pc\n", "Corvella", "Corvella"},
        NameCase{"invalid UTF-8 COMPUTERNAME falls back to the file", "Caf\xE9", "studio-pc\n",
                 "studio-pc", "studio-pc"},
        NameCase{"invalid UTF-8 file", std::nullopt, "Caf\xE9\n", "Corvella", "Corvella"},
        NameCase{"overlong encoding is invalid", std::nullopt, "a\xC0\xAF", "Corvella",
                 "Corvella"},
        NameCase{"encoded surrogate is invalid", std::nullopt, "a\xED\xA0\x80", "Corvella",
                 "Corvella"},
        NameCase{"truncated sequence is invalid", std::nullopt, "a\xE2\x80", "Corvella",
                 "Corvella"},
        // U+3000, U+00A0, U+2028, U+0085 and U+2003 are white space; inner spaces stay.
        NameCase{"Unicode white space at both ends", "\xE3\x80\x80\xC2\xA0 B\xC3\xBChne  2"
                 "\xE2\x80\xA8\xC2\x85\xE2\x80\x83", std::nullopt, "B\xC3\xBChne  2",
                 "B-hne--2"},
        // U+200B ZERO WIDTH SPACE is not White_Space, so it is kept.
        NameCase{"zero-width space is not white space", "\xE2\x80\x8B" "Mic", std::nullopt,
                 "\xE2\x80\x8B" "Mic", "-Mic"},
        NameCase{"four-byte character and case kept", "MIC \xF0\x9F\x8E\xA4 one", std::nullopt,
                 "MIC \xF0\x9F\x8E\xA4 one", "MIC---one"}));

// This reads the real environment and hostname, so only properties that hold for any machine can
// be checked.
TEST(InstanceName, ProcessDefaultIsNeverEmptyAndTrimmed) {
  const std::string name = instance_name();
  ASSERT_FALSE(name.empty());
  EXPECT_NE(name.back(), '\n');
  EXPECT_NE(name.front(), ' ');
}

// The name cases above never pass broken UTF-8 on to the label, so host_label is called directly:
// two stray bytes give two hyphens.
TEST(HostLabel, StrayBytesOfBrokenUtf8AreOneCharacterEach) {
  EXPECT_EQ(host_label("a\xFF\xFE" "b"), "a--b");
}

// inet_pton returns 1 only for a well-formed address, so a typing error in a test address is
// reported with its text.
in_addr ipv4(const char* text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return address;
}

TEST(LocalAddress, OnlyRoutableAddressesCount) {
  const std::map<std::string, bool> cases = {
      {"0.0.0.0", false},   {"127.0.0.1", false},     {"127.255.255.254", false},
      {"126.1.2.3", true},  {"128.0.0.1", true},      {"10.77.0.1", true},
      {"192.168.1.20", true}};
  for (const auto& [text, usable] : cases) {
    EXPECT_EQ(is_lan_address(ipv4(text.c_str())), usable) << text;
  }
}

// Having no address gives an empty text, so the result of local_address can be passed on
// unchecked.
TEST(LocalAddress, TextIsDottedDecimalOrEmpty) {
  EXPECT_EQ(address_text(std::nullopt), "");
  EXPECT_EQ(address_text(ipv4("10.77.0.1")), "10.77.0.1");
  EXPECT_EQ(address_text(ipv4("192.168.178.254")), "192.168.178.254");
}

TEST(LocalAddress, FoundAddressIsUsableAndCarriedByAnInterface) {
  // Whether this machine has a route is not up to the test; what it finds must be usable.
  const auto address = local_address();
  if (!address) GTEST_SKIP() << "no route on this machine";
  EXPECT_TRUE(is_lan_address(*address)) << address_text(address);
  EXPECT_TRUE(interface_index_for(*address).has_value()) << address_text(address);
}

// The index expected for loopback is asked of the system, as interface numbers are not fixed.
TEST(InterfaceIndex, LoopbackAddressIsOnLoAndUnusedAddressIsNowhere) {
  EXPECT_EQ(interface_index_for(ipv4("127.0.0.1")), if_nametoindex("lo"));
  // 198.51.100.0/24 is reserved for documentation; no interface here carries it.
  EXPECT_EQ(interface_index_for(ipv4("198.51.100.254")), std::nullopt);
}

}  // namespace
}  // namespace corvella
