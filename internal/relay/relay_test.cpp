#include <gtest/gtest.h>

#include "internal/relay/relay.h"

namespace pelora::relay {
namespace {
using boost::asio::ip::make_address;

TEST(Relay, ParseMode) {
  EXPECT_EQ(parseMode(" P2P "), 1);
  EXPECT_EQ(parseMode("relay"), 2);
  EXPECT_EQ(parseMode("auto"), 0);
  EXPECT_EQ(parseMode("direct"), 0);
}

TEST(Relay, AddressClassification) {
  struct {
    const char* addr;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},        {"10.1.2.3", false},
      {"172.16.0.1", false},    {"172.31.255.255", false},
      {"172.32.0.1", true},     {"192.168.1.20", false},
      {"169.254.3.4", false},   {"127.0.0.1", false},
      {"2001:db8::1", true},    {"fe80::1", false},
      {"fd00::1", false},       {"fc00::1", false},
      {"::1", false},           {"::ffff:192.168.1.1", false},
      {"::ffff:1.2.3.4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublic(make_address(c.addr)), c.pub) << c.addr;
}

TEST(Relay, Decide) {
  Picker autoPick;
  auto lan = autoPick.DecideFor({make_address("192.168.1.20")});
  EXPECT_EQ(lan.mode, 2);
  EXPECT_FALSE(lan.p2p);
  auto v6 = autoPick.DecideFor({make_address("192.168.1.20"), make_address("2a01:4f8::5")});
  EXPECT_EQ(v6.mode, 1);
  EXPECT_TRUE(v6.p2p);
  EXPECT_EQ(autoPick.DecideFor({}).mode, 2);
  EXPECT_EQ(Picker(1).DecideFor({}).mode, 1);
  EXPECT_TRUE(Picker(1).DecideFor({}).p2p);
  EXPECT_EQ(Picker(2).DecideFor({make_address("8.8.8.8")}).mode, 2);
}

}  // namespace
}  // namespace pelora::relay
