// The 5-byte gRPC message prefix: a flag byte, then the length in network byte order.
#include "server/wire/message_prefix.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace rpc {
namespace {

struct Row {
  uint8_t flag;
  uint32_t length;
  std::array<uint8_t, 5> bytes;
};

const Row kRows[] = {
    {0, 0, {0x00, 0x00, 0x00, 0x00, 0x00}},
    {0, 5, {0x00, 0x00, 0x00, 0x00, 0x05}},
    {1, 0x01020304, {0x01, 0x01, 0x02, 0x03, 0x04}},  // big-endian: the high byte first
    {0, 4194304, {0x00, 0x00, 0x40, 0x00, 0x00}},
    {2, 0x80000000u, {0x02, 0x80, 0x00, 0x00, 0x00}},
    {255, 0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(MessagePrefix, ParsesFlagAndBigEndianLength) {
  for (const Row& r : kRows) {
    MessagePrefix p = parse_message_prefix(r.bytes);
    EXPECT_EQ(p.flag, r.flag) << r.length;
    EXPECT_EQ(p.length, r.length) << r.length;
  }
}

TEST(MessagePrefix, WritesTheSameBytes) {
  for (const Row& r : kRows) {
    std::string out(kMessagePrefixSize, '?');
    write_message_prefix({r.flag, r.length}, std::span<char, kMessagePrefixSize>(out.data(), kMessagePrefixSize));
    EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size())) << r.length;
  }
}

}  // namespace
}  // namespace rpc
