// Our HPACK against libnghttp2's, an independent implementation, in both directions: what one
// side encodes the other must decode to the same list, with both dynamic tables in step, over a
// few thousand generated header lists with table size changes along the way.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/http2/hpack.h"

namespace h2::hpack {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // A header list: common names and values, random tokens, binary values with NULs and high
  // bytes, empty strings, and fields repeated from earlier lists so the tables get hits.
  Fields next_list() {
    Fields list;
    const size_t count = rng_() % 10 == 0 ? 0 : rng_() % 16;
    for (size_t i = 0; i < count; ++i) {
      if (!history_.empty() && rng_() % 3 == 0) {
        list.push_back(history_[rng_() % history_.size()]);
        continue;
      }
      std::pair<std::string, std::string> field{name(), value()};
      if (history_.size() < 300) {
        history_.push_back(field);
      } else {
        history_[rng_() % history_.size()] = field;
      }
      list.push_back(std::move(field));
    }
    return list;
  }

  uint32_t pick(uint32_t n) { return rng_() % n; }

 private:
  std::string name() {
    static const char* const kNames[] = {":status", ":path", ":authority", "content-type", "grpc-status",
                                         "grpc-message", "user-agent", "te", "grpc-timeout", "x-trace-bin",
                                         "cookie", "set-cookie", "date", "accept-encoding", ""};
    if (rng_() % 2) return kNames[rng_() % std::size(kNames)];
    std::string s(1 + rng_() % 24, '\0');
    for (char& c : s) c = "abcdefghijklmnopqrstuvwxyz0123456789-_"[rng_() % 38];
    return s;
  }

  std::string value() {
    switch (rng_() % 6) {
      case 0: return "";
      case 1: return std::to_string(rng_() % 1000);
      case 2: {
        std::string s(rng_() % 64, '\0');
        for (char& c : s) c = static_cast<char>(rng_());  // binary-ish
        return s;
      }
      case 3: {
        std::string s(rng_() % 1500, '\0');  // long enough to evict, sometimes to not fit
        for (char& c : s) c = static_cast<char>(' ' + rng_() % 95);
        return s;
      }
      default: {
        std::string s(rng_() % 40, '\0');
        for (char& c : s) c = static_cast<char>(' ' + rng_() % 95);
        return s;
      }
    }
  }

  std::mt19937 rng_;
  Fields history_;
};

std::string as_string(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

class CollectingSink : public FieldSink {
 public:
  void on_field(std::string_view name, std::string_view value) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
  Fields fields;
};

Fields our_table(const DynamicTable& t) {
  Fields out;
  for (uint32_t i = 0; i < t.count(); ++i) out.emplace_back(std::string(t.at(i).name), std::string(t.at(i).value));
  return out;
}

// Decodes one block with nghttp2, returning false on an error.
bool nghttp2_decode(nghttp2_hd_inflater* inflater, const std::string& block, Fields& out) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) return false;
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) out.emplace_back(as_string(nv.name, nv.namelen), as_string(nv.value, nv.valuelen));
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      return true;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return false;
  }
}

Fields nghttp2_inflater_table(nghttp2_hd_inflater* inflater) {
  Fields out;
  const size_t entries = nghttp2_hd_inflate_get_num_table_entries(inflater);
  for (size_t i = 62; i <= entries; ++i) {
    const nghttp2_nv* nv = nghttp2_hd_inflate_get_table_entry(inflater, i);
    out.emplace_back(as_string(nv->name, nv->namelen), as_string(nv->value, nv->valuelen));
  }
  return out;
}

Fields nghttp2_deflater_table(nghttp2_hd_deflater* deflater) {
  Fields out;
  const size_t entries = nghttp2_hd_deflate_get_num_table_entries(deflater);
  for (size_t i = 62; i <= entries; ++i) {
    const nghttp2_nv* nv = nghttp2_hd_deflate_get_table_entry(deflater, i);
    out.emplace_back(as_string(nv->name, nv->namelen), as_string(nv->value, nv->valuelen));
  }
  return out;
}

constexpr int kLists = 3000;

TEST(HpackInterop, WhatWeEncodeNghttp2Decodes) {
  for (HuffmanPolicy policy : {HuffmanPolicy::kWhenShorter, HuffmanPolicy::kNever, HuffmanPolicy::kAlways}) {
    Generator gen(11 + static_cast<uint32_t>(policy));
    Encoder encoder(kDefaultTableSize, policy);
    nghttp2_hd_inflater* inflater = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
    for (int n = 0; n < kLists; ++n) {
      // Now and then the peer's SETTINGS_HEADER_TABLE_SIZE changes; lowerings reach our encoder.
      if (gen.pick(400) == 0) {
        const uint32_t v = gen.pick(3) == 0 ? 0 : gen.pick(kDefaultTableSize + 1);
        ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater, v), 0);
        encoder.set_max_table_size(v);
      }
      const Fields list = gen.next_list();
      std::vector<HeaderField> fields;
      for (const auto& [name, value] : list) fields.push_back({name, value});
      std::string block;
      encoder.encode_block(fields, block);
      Fields decoded;
      ASSERT_TRUE(nghttp2_decode(inflater, block, decoded)) << "list " << n;
      ASSERT_EQ(decoded, list) << "list " << n;
      ASSERT_EQ(nghttp2_hd_inflate_get_dynamic_table_size(inflater), encoder.dynamic_table_size());
      ASSERT_EQ(nghttp2_inflater_table(inflater), our_table(encoder.dynamic_table())) << "list " << n;
    }
    nghttp2_hd_inflate_del(inflater);
  }
}

// Blocks sent again (a unary call's header and trailer blocks repeat on every call) while the
// table is unchanged, and again after it changed, in between new ones and size updates: each
// block still decodes to its list, and a block repeated with the table unchanged is the same
// bytes as its first sending.
TEST(HpackInterop, RepeatedBlocksStayRight) {
  Generator gen(29);
  Encoder encoder;
  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  const Fields headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  const Fields trailers = {{"grpc-status", "0"}, {"grpc-message", ""}};
  std::vector<Fields> recent = {headers, trailers};
  std::map<Fields, std::string> last_bytes;  // of each list, while the table did not change
  for (int n = 0; n < kLists; ++n) {
    Fields list;
    const uint32_t pick = gen.pick(100);
    if (pick < 60) {
      list = recent[gen.pick(static_cast<uint32_t>(recent.size()))];
    } else {
      list = gen.next_list();
      recent[gen.pick(static_cast<uint32_t>(recent.size()))] = list;
    }
    if (gen.pick(300) == 0) {
      const uint32_t v = gen.pick(kDefaultTableSize + 1);
      ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inflater, v), 0);
      encoder.set_max_table_size(v);
      last_bytes.clear();
    }
    std::vector<HeaderField> fields;
    for (const auto& [name, value] : list) fields.push_back({name, value});
    const Fields table_before = our_table(encoder.dynamic_table());
    std::string block;
    encoder.encode_block(fields, block);
    Fields decoded;
    ASSERT_TRUE(nghttp2_decode(inflater, block, decoded)) << "list " << n;
    ASSERT_EQ(decoded, list) << "list " << n;
    ASSERT_EQ(nghttp2_inflater_table(inflater), our_table(encoder.dynamic_table())) << "list " << n;
    if (our_table(encoder.dynamic_table()) != table_before) {
      last_bytes.clear();
    } else {
      auto [it, added] = last_bytes.emplace(list, block);
      if (!added) ASSERT_EQ(block, it->second) << "list " << n;
    }
  }
  nghttp2_hd_inflate_del(inflater);
}

TEST(HpackInterop, WhatNghttp2EncodesWeDecode) {
  Generator gen(29);
  Decoder decoder;
  nghttp2_hd_deflater* deflater = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, kDefaultTableSize), 0);
  std::vector<uint8_t> buf;
  for (int n = 0; n < kLists; ++n) {
    // nghttp2 announces the change at the start of its next block; raising is legal up to 4096.
    if (gen.pick(200) == 0) {
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater, gen.pick(kDefaultTableSize + 1)), 0);
    }
    const Fields list = gen.next_list();
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : list) {
      // Some fields go as "never indexed" literals.
      const uint8_t flags = gen.pick(8) == 0 ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags});
    }
    buf.resize(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
    const ssize_t written = nghttp2_hd_deflate_hd(deflater, buf.data(), buf.size(), nva.data(), nva.size());
    ASSERT_GE(written, 0);
    // Fed as fragments of random sizes, as HEADERS and CONTINUATION frames would bring it.
    CollectingSink sink;
    decoder.begin_block();
    for (size_t at = 0; at < static_cast<size_t>(written);) {
      const size_t piece = std::min<size_t>(1 + gen.pick(40), static_cast<size_t>(written) - at);
      ASSERT_EQ(decoder.feed(std::span(buf.data() + at, piece), sink), DecodeError::kNone) << "list " << n;
      at += piece;
    }
    ASSERT_EQ(decoder.end_block(), DecodeError::kNone);
    ASSERT_EQ(sink.fields, list) << "list " << n;
    ASSERT_EQ(nghttp2_hd_deflate_get_dynamic_table_size(deflater), decoder.dynamic_table_size());
    ASSERT_EQ(nghttp2_deflater_table(deflater), our_table(decoder.dynamic_table())) << "list " << n;
  }
  nghttp2_hd_deflate_del(deflater);
}

// Blocks that nghttp2 refuses, we refuse too (and the other way round), on random mutations of
// valid blocks: a byte changed, cut short, or with bytes appended.
TEST(HpackInterop, AcceptAndRefuseTheSameMutatedBlocks) {
  Generator gen(3);
  Encoder encoder;
  int refused = 0;
  int accepted = 0;
  for (int n = 0; n < kLists; ++n) {
    const Fields list = gen.next_list();
    std::vector<HeaderField> fields;
    for (const auto& [name, value] : list) fields.push_back({name, value});
    // A fresh encoder now and then keeps the tables small and the blocks varied.
    if (n % 50 == 0) encoder = Encoder();
    std::string block;
    encoder.encode_block(fields, block);
    if (block.empty()) continue;
    switch (gen.pick(3)) {
      case 0: block[gen.pick(static_cast<uint32_t>(block.size()))] = static_cast<char>(gen.pick(256)); break;
      case 1: block.resize(gen.pick(static_cast<uint32_t>(block.size()))); break;
      default: block.push_back(static_cast<char>(gen.pick(256)));
    }
    // Both sides start from empty tables, so only static references and literals are valid.
    Decoder ours;
    CollectingSink sink;
    const DecodeError ours_error = ours.decode_block(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()), sink);
    nghttp2_hd_inflater* inflater = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
    Fields theirs;
    const bool theirs_ok = nghttp2_decode(inflater, block, theirs);
    nghttp2_hd_inflate_del(inflater);
    // nghttp2 limits a single field to 64 KiB; our lists stay below that.
    ASSERT_EQ(ours_error == DecodeError::kNone, theirs_ok) << "list " << n << ": " << describe(ours_error);
    if (theirs_ok) {
      ASSERT_EQ(sink.fields, theirs);
    }
    (theirs_ok ? accepted : refused) += 1;
  }
  // The mutations must produce both outcomes, or the comparison says nothing.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// Request-like blocks from nghttp2 on one connection, its :path never indexed (as h2load sends
// it, and as our decoder remembers it): the same path block after block, a change (one differing
// only in its last character too), the same value under another name, table size updates in
// between. Now and then a block has one byte changed: our decoder and nghttp2's, in the same
// state, must accept or refuse it alike (and decode it alike); the connection then starts over.
TEST(HpackInterop, RepeatedNeverIndexedPathsDecodeAsNghttp2Does) {
  const std::string paths[] = {
      "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity",
      "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntitz",
      "/a/b",
      std::string(300, 'p'),  // past the longest value remembered
  };
  std::mt19937 rng(7);
  std::unique_ptr<Decoder> decoder;
  nghttp2_hd_deflater* deflater = nullptr;
  nghttp2_hd_inflater* inflater = nullptr;
  auto connect = [&] {
    if (deflater != nullptr) nghttp2_hd_deflate_del(deflater);
    if (inflater != nullptr) nghttp2_hd_inflate_del(inflater);
    decoder = std::make_unique<Decoder>();
    ASSERT_EQ(nghttp2_hd_deflate_new(&deflater, kDefaultTableSize), 0);
    ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  };
  connect();
  size_t path = 0;
  int repeats = 0, refused = 0, accepted = 0;
  for (int n = 0; n < 3000; ++n) {
    if (rng() % 100 == 0) {
      ASSERT_EQ(nghttp2_hd_deflate_change_table_size(deflater, rng() % (kDefaultTableSize + 1)), 0);
    }
    const size_t before = path;
    if (rng() % 4 == 0) path = rng() % std::size(paths);
    if (path == before) ++repeats;
    Fields list = {{":method", "POST"}, {":scheme", "http"}, {":path", paths[path]},
                   {":authority", "127.0.0.1:50051"}, {"content-type", "application/grpc"}};
    if (rng() % 5 == 0) list.emplace_back("x-same", paths[rng() % std::size(paths)]);
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : list) {
      const uint8_t flags = name == ":path" || name == "x-same" ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags});
    }
    std::vector<uint8_t> buf(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
    const ssize_t written = nghttp2_hd_deflate_hd(deflater, buf.data(), buf.size(), nva.data(), nva.size());
    ASSERT_GE(written, 0);
    buf.resize(static_cast<size_t>(written));
    const bool mutated = rng() % 16 == 0;
    if (mutated) buf[rng() % buf.size()] = static_cast<uint8_t>(rng());

    CollectingSink sink;
    decoder->begin_block();
    DecodeError error = DecodeError::kNone;
    for (size_t at = 0; at < buf.size() && error == DecodeError::kNone;) {
      const size_t piece = std::min<size_t>(1 + rng() % 40, buf.size() - at);
      error = decoder->feed(std::span(buf.data() + at, piece), sink);
      at += piece;
    }
    if (error == DecodeError::kNone) error = decoder->end_block();
    Fields theirs;
    const bool theirs_ok = nghttp2_decode(inflater, std::string(buf.begin(), buf.end()), theirs);
    ASSERT_EQ(error == DecodeError::kNone, theirs_ok) << "list " << n << ": " << describe(error);
    if (theirs_ok) {
      ASSERT_EQ(sink.fields, theirs) << "list " << n;
      ASSERT_EQ(nghttp2_inflater_table(inflater), our_table(decoder->dynamic_table())) << "list " << n;
      if (!mutated) {
        ASSERT_EQ(sink.fields, list) << "list " << n;
      }
    }
    if (mutated) {
      (theirs_ok ? accepted : refused) += 1;
      connect();  // the encoder's table no longer matches what was decoded
    }
  }
  nghttp2_hd_deflate_del(deflater);
  nghttp2_hd_inflate_del(inflater);
  EXPECT_GT(repeats, 1500);
  // The changed blocks must produce both outcomes, or the comparison says nothing.
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace h2::hpack
