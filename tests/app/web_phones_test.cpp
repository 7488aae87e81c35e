#include "app/web_phones.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/stream_packet.h"
#include "scratch_store.h"
#include "singer/phone_settings.h"

namespace corvella {
namespace {

// A packet of `phone` with 480 frames of silence.
std::vector<std::uint8_t> audio_packet(std::uint64_t phone) {
  std::vector<std::uint8_t> packet(kPacketHeaderSize + 4 * 480);
  encode_header({0, 48000, phone},
                std::span<std::uint8_t, kPacketHeaderSize>(packet.data(), kPacketHeaderSize));
  return packet;
}

WebPeer peer_on(std::uint64_t connection) {
  WebPeer peer;
  peer.connection = connection;
  return peer;
}

TEST(WebPhones, ThePageNameIsTheNicknameOnlyWhenThereIsNone) {
  const struct {
    const char* what;
    std::optional<nlohmann::json> stored;
    nlohmann::json expected;
    bool adopted;
  } cases[] = {
      {"no nickname", std::nullopt, "Anna", true},
      {"a nickname", "Singer One", "Singer One", false},
      {"an empty nickname (cleared in the window)", "", "", false},
      {"a number, which names nobody", 7, "Anna", true},
  };
  for (const auto& c : cases) {
    testing::ScratchStore scratch;
    if (c.stored) scratch.set(nick_key(0xabc), *c.stored);
    EXPECT_EQ(adopt_page_name(scratch.store(), 0xabc, "Anna"), c.adopted) << c.what;
    EXPECT_EQ(scratch.get(nick_key(0xabc)), c.expected) << c.what;
  }
}

std::size_t nicknames(testing::ScratchStore& scratch) {
  std::lock_guard lock(scratch.store().mutex());
  const auto text = nlohmann::json::parse(scratch.store().serialise());
  return static_cast<std::size_t>(
      std::count_if(text.items().begin(), text.items().end(),
                    [](const auto& item) { return item.key().starts_with("nick."); }));
}

TEST(WebPhones, PageNamesAreBoundedTheLeastRecentlyNamedGoFirst) {
  testing::ScratchStore scratch;
  scratch.set(nick_key(0x5000), "From the window");  // never the page's to drop
  for (std::uint64_t id = 1; id <= kMaxPageNames; ++id) {
    ASSERT_TRUE(adopt_page_name(scratch.store(), id, "Guest " + std::to_string(id)));
  }
  // Phone 1 names itself again (a new page load): it is in use. Phone 2's nickname is edited
  // in the window: it is the user's now.
  EXPECT_FALSE(adopt_page_name(scratch.store(), 1, "Guest 1"));
  scratch.set(nick_key(2), "Edited");
  for (std::uint64_t id = 1001; id <= 1010; ++id) {
    ASSERT_TRUE(adopt_page_name(scratch.store(), id, "Newcomer"));
  }
  const struct {
    std::uint64_t id;
    std::optional<nlohmann::json> nickname;
  } expected[] = {
      {1, "Guest 1"},     {2, "Edited"},    {3, std::nullopt},
      {11, std::nullopt}, {12, "Guest 12"}, {0x5000, "From the window"},
      {1010, "Newcomer"},
  };
  for (const auto& e : expected) EXPECT_EQ(scratch.get(nick_key(e.id)), e.nickname) << e.id;
  EXPECT_EQ(nicknames(scratch), kMaxPageNames + 2);  // the window's two beside the page's
}

TEST(WebPhones, TenThousandPageNamesKeepTheFileSmall) {
  testing::ScratchStore scratch;
  // The longest name a page may send (128 bytes), of bytes JSON writes six characters for.
  const std::string name(128, '\x01');
  for (std::uint64_t id = 1; id <= 10000; ++id) {
    adopt_page_name(scratch.store(), 0xffff000000000000ull + id, name);
  }
  std::lock_guard lock(scratch.store().mutex());
  EXPECT_LT(scratch.store().serialise().size(), 256u * 1024);
}

TEST(WebPhones, APageNamesOnlyThePhoneItsStreamCarries) {
  const std::vector<std::uint8_t> packet = audio_packet(0xabc);
  StreamedPhones streamed;
  streamed.heard(packet, peer_on(7));
  // A packet without audio on another connection names nothing.
  streamed.heard(std::span(packet).first(kPacketHeaderSize), peer_on(8));
  const struct {
    std::uint64_t connection;
    std::uint64_t phone_id;
    bool carried;
  } cases[] = {
      {7, 0xabc, true}, {7, 0xabd, false}, {8, 0xabc, false}, {9, 0xabc, false}, {0, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(streamed.carried(c.connection, c.phone_id), c.carried)
        << c.connection << " " << c.phone_id;
  }
  // Seventeen streams in turn: the one heard most recently is always known.
  for (std::uint64_t connection = 100; connection < 100 + kMaxWebConnections + 1; ++connection) {
    streamed.heard(packet, peer_on(connection));
    EXPECT_TRUE(streamed.carried(connection, 0xabc)) << connection;
  }
}

// The web server's thread never waits for the store: while another thread holds it (a save),
// a name is not taken but held with its stream, and offered again with the stream's packets.
TEST(WebPhones, ANameWaitsWhileTheStoreIsBusy) {
  testing::ScratchStore scratch;
  const std::vector<std::uint8_t> packet = audio_packet(0x77);
  StreamedPhones streamed;
  const WebPeer peer = peer_on(3);
  streamed.heard(packet, peer);
  {
    std::lock_guard saving(scratch.store().mutex());
    EXPECT_EQ(offer_page_name(scratch.store(), 0x77, "Mia"), PageNameOffer::busy);
    streamed.hold_name(peer.connection, "Mia");
    streamed.hold_name(99, "Nobody");  // no such stream: nothing held
  }
  EXPECT_EQ(streamed.held_name(99), std::nullopt);
  const auto held = streamed.held_name(peer.connection);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::pair<std::uint64_t, std::string>{0x77, "Mia"}));
  streamed.heard(packet, peer);  // more audio keeps what is held
  EXPECT_EQ(streamed.held_name(peer.connection), held);
  EXPECT_EQ(offer_page_name(scratch.store(), held->first, held->second), PageNameOffer::adopted);
  streamed.drop_held_name(peer.connection);
  EXPECT_EQ(streamed.held_name(peer.connection), std::nullopt);
  EXPECT_EQ(scratch.get(nick_key(0x77)), nlohmann::json("Mia"));
  EXPECT_EQ(offer_page_name(scratch.store(), 0x77, "Other"), PageNameOffer::not_adopted);
}

TEST(WebPhones, OnUnlessSwitchedOffWithFalse) {
  const struct {
    std::optional<nlohmann::json> stored;
    bool enabled;
  } cases[] = {{std::nullopt, true}, {true, true}, {false, false}, {"false", true}, {0, true}};
  for (const auto& c : cases) {
    testing::ScratchStore scratch;
    if (c.stored) scratch.set("webPhones", *c.stored);
    EXPECT_EQ(web_phones_enabled(scratch.store()), c.enabled) << (c.stored ? c.stored->dump() : "-");
  }
}

TEST(WebPhones, HeadlessLinesAreTheAddressThenTheCode) {
  EXPECT_EQ(web_phones_lines({}), "");
  WebPhones phones{"https://10.0.0.5:50506/", make_qr_code("https://10.0.0.5:50506/")};
  const std::string lines = web_phones_lines(phones);
  const std::string first = "browser phones: open https://10.0.0.5:50506/ or scan this code\n";
  ASSERT_EQ(lines.substr(0, first.size()), first);
  EXPECT_EQ(lines.substr(first.size()), qr_code_text(*phones.qr));
}

}  // namespace
}  // namespace corvella
