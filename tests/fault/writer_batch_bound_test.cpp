// A client that opens large windows must not make the writer produce more than one write buffer
// per write() call, nor let one stream's reply hold the connection for more than one DATA frame
// per turn: the batch bound is what keeps a connection's output memory fixed, and round robin is
// what keeps one large reply from delaying every other call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/http2/frame.h"
#include "lib/http2/hpack.h"
#include "server/transport/transport.h"
#include "tests/transport/support/transport_harness.h"

namespace {

std::string request_headers(h2::hpack::Encoder& enc, uint32_t stream_id) {
  const h2::HeaderField fields[] = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity"},
      {"content-type", "application/grpc"},
  };
  std::string block;
  enc.encode_block(fields, block);
  std::string out;
  h2::append_header_block(out, stream_id, {reinterpret_cast<const uint8_t*>(block.data()), block.size()}, true);
  return out;
}

struct DataFrameSeen {
  uint32_t stream_id;
  uint32_t length;
};

// Splits one write() call's output into frames; returns the DATA frames in order.
std::vector<DataFrameSeen> data_frames(const std::string& out) {
  std::vector<DataFrameSeen> seen;
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  for (size_t pos = 0; pos + h2::kFrameHeaderSize <= out.size();) {
    h2::FrameHeader h = h2::decode_frame_header(p + pos);
    if (h.type == static_cast<uint8_t>(h2::FrameType::kData)) seen.push_back({h.stream_id, h.length});
    pos += h2::kFrameHeaderSize + h.length;
  }
  return seen;
}

struct Case {
  const char* name;
  uint32_t client_window;  // SETTINGS_INITIAL_WINDOW_SIZE
  size_t streams;
  size_t reply_size;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WriterBatchBound : public ::testing::TestWithParam<Case> {};

TEST_P(WriterBatchBound, EachWriteStaysWithinOneBufferAndEachTurnIsOneFrame) {
  const Case& c = GetParam();
  // The replies are sent on streams no call holds; the raw output is read here, not by the harness.
  srvtest::TransportHarness h;
  h.hold_calls = false;
  rpc::Transport& t = h.transport;
  std::string out;
  t.write(out);

  // The streams start with no window, so that every reply is queued before the first DATA frame;
  // then one SETTINGS opens them all at once.
  std::string in(rpc::Transport::kClientPreface);
  const h2::Setting closed[] = {{static_cast<uint16_t>(h2::SettingId::kInitialWindowSize), 0}};
  h2::append_settings(in, closed);
  // The connection window never limits: every byte of every reply fits.
  h2::append_window_update(in, 0, 64 << 20);
  h2::hpack::Encoder enc;
  for (size_t i = 0; i < c.streams; ++i) in += request_headers(enc, static_cast<uint32_t>(2 * i + 1));
  ASSERT_EQ(t.on_bytes({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), in.size());
  ASSERT_EQ(h.streams.size(), c.streams);

  for (rpc::Stream* s : h.streams) {
    std::string framed(5 + c.reply_size, 'x');
    framed[0] = 0;
    framed[1] = static_cast<char>(c.reply_size >> 24);
    framed[2] = static_cast<char>(c.reply_size >> 16);
    framed[3] = static_cast<char>(c.reply_size >> 8);
    framed[4] = static_cast<char>(c.reply_size);
    ASSERT_FALSE(t.send_message(*s, std::move(framed)));
    ASSERT_FALSE(t.send_status(*s, rpc::Status()));
  }
  out.clear();
  ASSERT_EQ(t.write(out), rpc::Writer::Outcome::kIdle);
  ASSERT_TRUE(data_frames(out).empty());

  std::string open;
  const h2::Setting opened[] = {{static_cast<uint16_t>(h2::SettingId::kInitialWindowSize), c.client_window}};
  h2::append_settings(open, opened);
  ASSERT_EQ(t.on_bytes({reinterpret_cast<const uint8_t*>(open.data()), open.size()}), open.size());

  std::vector<DataFrameSeen> all;
  size_t largest_write = 0;
  for (int calls = 0; calls < 100000; ++calls) {
    out.clear();
    rpc::Writer::Outcome o = t.write(out);
    largest_write = std::max(largest_write, out.size());
    auto frames = data_frames(out);
    all.insert(all.end(), frames.begin(), frames.end());
    if (o == rpc::Writer::Outcome::kIdle) break;
  }
  EXPECT_LE(largest_write, rpc::Writer::kWriteBufferSize);

  size_t total = 0;
  for (const auto& f : all) total += f.length;
  EXPECT_EQ(total, c.streams * (5 + c.reply_size));
  // Round robin: while two or more streams still have data, no stream gets two frames in a row.
  std::vector<size_t> left(c.streams, 5 + c.reply_size);
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    left[(all[i].stream_id - 1) / 2] -= all[i].length;
    size_t busy = 0;
    for (size_t l : left) busy += l > 0;
    if (busy >= 2 && all[i].stream_id == all[i + 1].stream_id) {
      ADD_FAILURE() << "stream " << all[i].stream_id << " got two frames in a row at frame " << i;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, WriterBatchBound,
                         ::testing::Values(Case{"DefaultWindowsTwoStreams", 65535, 2, 40000},
                                           Case{"LargeWindowOneStream", 16777216, 1, 1 << 20},
                                           Case{"LargeWindowThreeStreams", 16777216, 3, 200000}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
