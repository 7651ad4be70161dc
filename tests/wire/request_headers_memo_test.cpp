// Repeated request header blocks: a whole block equal to the last accepted one, decoded against
// an unchanged HPACK table, takes that block's outcome instead of being decoded again. Blocks
// come from libnghttp2's deflater, and every outcome is checked against a fresh decoder fed
// the fields libnghttp2's inflater makes of the same bytes.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <span>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"
#include "server/wire/request_headers.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace rpc {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The fields of a typical call: ":path" never indexed, as most clients send it.
Fields call_fields(Fields extra = {}) {
  Fields f = {{":method", "POST"},
              {":scheme", "http"},
              {":path", "/pkg.Svc/Method"},
              {":authority", "localhost:50051"},
              {"content-type", "application/grpc+proto"},
              {"te", "trailers"},
              {"grpc-timeout", "5S"},
              {"grpc-encoding", "gzip"},
              {"x-a", "1"},
              {"x-k-bin", "YWI"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

struct Outcome {
  bool replayed = false;
  bool accepted = false;
  uint64_t list_size = 0;
  RequestRecord record;
  Rejection rejection;
};

Fields metadata_of(const RequestRecord& r) {
  Fields f;
  for (const auto& [n, v] : r.metadata.entries()) f.emplace_back(n, v);
  return f;
}

// A connection's decoding as the transport does it, beside libnghttp2's inflater.
class Connection {
 public:
  Connection() {
    EXPECT_EQ(nghttp2_hd_deflate_new(&deflater_, 4096), 0);
    EXPECT_EQ(nghttp2_hd_inflate_new(&inflater_), 0);
  }
  ~Connection() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }

  std::string encode(const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      const uint8_t flags = n == ":path" ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), flags});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                            nv.data(), nv.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  // Decodes `block` with the memo, and checks the outcome against a fresh decode of what
  // libnghttp2 makes of the same bytes.
  Outcome decode(const std::string& block) {
    Outcome o;
    const std::span<const uint8_t> b = bytes_of(block);
    decoder.reset();
    hpack.begin_block();
    o.replayed = decoder.replay(b, hpack.table_changes());
    if (!o.replayed) {
      const uint64_t version = hpack.table_changes();
      EXPECT_EQ(hpack.feed(b, decoder), h2::hpack::DecodeError::kNone);
      decoder.offer(b, version, hpack.table_changes());
    }
    EXPECT_EQ(hpack.end_block(), h2::hpack::DecodeError::kNone);
    o.list_size = decoder.list_size();
    o.accepted = decoder.verdict(o.record, o.rejection);

    srvtest::RecordingDiagnostics fresh_diag(diag.settings);
    RequestBlockDecoder fresh(fresh_diag);
    fresh.reset();
    for (const auto& [n, v] : inflate(block)) fresh.on_field(n, v);
    Outcome want;
    want.list_size = fresh.list_size();
    want.accepted = fresh.verdict(want.record, want.rejection);
    EXPECT_EQ(o.accepted, want.accepted);
    EXPECT_EQ(o.list_size, want.list_size);
    EXPECT_EQ(o.record.method, want.record.method);
    EXPECT_EQ(o.record.content_subtype, want.record.content_subtype);
    EXPECT_EQ(o.record.timeout, want.record.timeout);
    EXPECT_EQ(o.record.encoding, want.record.encoding);
    EXPECT_EQ(metadata_of(o.record), metadata_of(want.record));
    EXPECT_EQ(o.record.metadata.byte_size(), want.record.metadata.byte_size());
    EXPECT_EQ(o.rejection.rst_code, want.rejection.rst_code);
    EXPECT_EQ(o.rejection.status.message, want.rejection.status.message);
    EXPECT_EQ(diag.lines, fresh_diag.lines);
    diag.lines.clear();
    return o;
  }

  srvtest::RecordingDiagnostics diag;
  h2::hpack::Decoder hpack;
  RequestBlockDecoder decoder{diag};

 private:
  Fields inflate(const std::string& block) {
    Fields out;
    const uint8_t* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      EXPECT_GE(used, 0);
      if (used < 0) return out;
      in += used;
      left -= static_cast<size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return out;
      }
      if (used == 0 && left == 0) return out;
    }
  }

  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

TEST(RepeatedHeaderBlocks, EqualBlocksOverAnUnchangedTableTakeTheRememberedOutcome) {
  Connection c;
  const std::string first = c.encode(call_fields());
  const std::string again = c.encode(call_fields());
  ASSERT_NE(first, again);  // the first inserts into the table; the next ones only index
  ASSERT_EQ(again, c.encode(call_fields()));

  const Outcome a = c.decode(first);
  EXPECT_FALSE(a.replayed);  // it changed the table: not remembered
  const Outcome b = c.decode(again);
  EXPECT_FALSE(b.replayed);
  for (int i = 0; i < 3; ++i) {
    const Outcome r = c.decode(again);
    EXPECT_TRUE(r.replayed);
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.record.timeout, Duration(std::chrono::seconds(5)));
    EXPECT_EQ(r.record.content_subtype, "proto");
    // Shared, as a decoded equal block's texts are.
    EXPECT_EQ(r.record.method.view().data(), b.record.method.view().data());
    EXPECT_EQ(r.record.metadata.at(0).first.data(), b.record.metadata.at(0).first.data());
  }

  // Let go of with the last request: the next equal block is decoded again.
  c.decoder.forget_last_request();
  EXPECT_FALSE(c.decode(again).replayed);
  EXPECT_TRUE(c.decode(again).replayed);
}

TEST(RepeatedHeaderBlocks, OtherBlocksAreDecoded) {
  Connection c;
  c.decode(c.encode(call_fields()));
  const std::string block = c.encode(call_fields());
  c.decode(block);
  ASSERT_TRUE(c.decode(block).replayed);

  // One byte changed (:method POST becomes GET): decoded, and then remembered instead.
  std::string changed = block;
  const size_t at = changed.find('\x83');
  ASSERT_NE(at, std::string::npos);
  changed[at] = '\x82';
  EXPECT_FALSE(c.decode(changed).replayed);
  EXPECT_TRUE(c.decode(changed).replayed);
  EXPECT_FALSE(c.decode(block).replayed);
  EXPECT_TRUE(c.decode(block).replayed);

  // A block that inserts into the table shifts every dynamic index: the same bytes then mean
  // other fields (the checks against libnghttp2 see to that) and are decoded.
  EXPECT_FALSE(c.decode(c.encode(call_fields({{"x-new", "v"}}))).replayed);
  const Outcome shifted = c.decode(block);
  EXPECT_FALSE(shifted.replayed);
  EXPECT_TRUE(c.decode(block).replayed);

  // A block that begins with a table size update (to the size it already has) is decoded every
  // time, though it leaves the table's entries as they were.
  const std::string sized = std::string("\x3f\xe1\x1f", 3) + block;
  EXPECT_FALSE(c.decode(sized).replayed);
  EXPECT_FALSE(c.decode(sized).replayed);

  // A refused block is decoded every time, and refused the same way.
  const std::string refused = c.encode({{":path", "/pkg.Svc/Method"}, {"x-a", "1"}});  // no content-type
  for (int i = 0; i < 3; ++i) {
    const Outcome r = c.decode(refused);
    EXPECT_FALSE(r.replayed);
    EXPECT_FALSE(r.accepted);
  }
  const std::string bad_rule = c.encode(call_fields({{"x-B", "1"}}));
  for (int i = 0; i < 3; ++i) {
    const Outcome r = c.decode(bad_rule);
    EXPECT_FALSE(r.replayed);
    EXPECT_EQ(r.rejection.rst_code, h2::ErrorCode::kProtocolError);
  }
  const std::string bad_timeout = c.encode(call_fields({{"grpc-timeout", "x"}}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.decode(bad_timeout).replayed);

  // A dropped "-bin" value (its line depends on the verbose switch) and a block past the
  // remembered length are decoded every time.
  const std::string dropped = c.encode(call_fields({{"x-z-bin", "!!"}}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.decode(dropped).replayed);
  const std::string long_block = c.encode(
      call_fields({{":path", "/pkg.Svc/" + std::string(RequestBlockDecoder::kMemoBlockBytes, '~')}}));
  ASSERT_GT(long_block.size(), RequestBlockDecoder::kMemoBlockBytes);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.decode(long_block).replayed);
}

TEST(RepeatedHeaderBlocks, DroppedBinaryLinesStayWithVerboseLogging) {
  Connection c;
  c.diag.settings.verbose = true;
  c.decode(c.encode(call_fields({{"x-z-bin", "!!"}})));
  const std::string block = c.encode(call_fields({{"x-z-bin", "!!"}}));
  for (int i = 0; i < 3; ++i) {
    c.decoder.reset();
    c.hpack.begin_block();
    EXPECT_FALSE(c.decoder.replay(bytes_of(block), c.hpack.table_changes()));
    const uint64_t version = c.hpack.table_changes();
    ASSERT_EQ(c.hpack.feed(bytes_of(block), c.decoder), h2::hpack::DecodeError::kNone);
    c.decoder.offer(bytes_of(block), version, c.hpack.table_changes());
    RequestRecord record;
    Rejection rej;
    ASSERT_TRUE(c.decoder.verdict(record, rej));
    EXPECT_EQ(c.diag.lines.size(), 1u);
    c.diag.lines.clear();
  }
}

}  // namespace
}  // namespace rpc
