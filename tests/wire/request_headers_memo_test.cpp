// What a connection keeps of its last request (LastRequest): a whole block equal to the last
// accepted one, over an unchanged HPACK table, takes that block's outcome instead of being
// decoded again; what is kept goes with a large block, with the last call, and after an idle
// period (IdleRetention). Blocks come from libnghttp2's deflater, and every outcome is checked
// against a fresh decoder fed the fields libnghttp2's inflater makes of the same bytes.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <span>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"
#include "server/wire/last_request.h"
#include "server/wire/request_headers.h"
#include "tests/wire/support/recording_diagnostics.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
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
  size_t lines = 0;  // diagnostic lines written
};

Fields metadata_of(const RequestRecord& r) {
  Fields f;
  for (const auto& [n, v] : r.metadata.entries()) f.emplace_back(n, v);
  return f;
}

// One connection's request blocks, each whole in one frame, beside libnghttp2's codec.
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

  // Takes in `block` through the connection's LastRequest, and checks the outcome against a
  // fresh decode of what libnghttp2 makes of the same bytes.
  Outcome decode(const std::string& block) {
    Outcome o;
    hpack.begin_block();
    last.begin_block();
    const LastRequest::Decoded d = last.decode_block(bytes_of(block), hpack);
    EXPECT_EQ(d.error, h2::hpack::DecodeError::kNone);
    EXPECT_EQ(hpack.end_block(), h2::hpack::DecodeError::kNone);
    o.replayed = d.replayed;
    o.list_size = last.block().list_size();
    o.accepted = last.verdict(o.record, o.rejection);

    srvtest::RecordingDiagnostics fresh_diag(diag.settings);
    LastRequest fresh_last(fresh_diag);
    RequestBlockDecoder& fresh = fresh_last.block();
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
    o.lines = diag.lines.size();
    diag.lines.clear();
    return o;
  }

  srvtest::RecordingDiagnostics diag;
  h2::hpack::Decoder hpack;
  LastRequest last{diag};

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
  c.last.forget();
  EXPECT_FALSE(c.last.keeps());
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

  // A dropped "-bin" value is decoded every time.
  const std::string dropped = c.encode(call_fields({{"x-z-bin", "!!"}}));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.decode(dropped).replayed);
}

// A block of up to kMaxReplayedBlock bytes is remembered, a longer one decoded every time.
TEST(RepeatedHeaderBlocks, OnlyShortBlocksAreRemembered) {
  Connection c;
  c.decode(c.encode(call_fields()));  // the table now holds every field but ":path"
  // An accepted block of `n` bytes: its ":path" (a literal never indexed, and never shorter
  // Huffman-coded when made of '~') grows a byte at a time; no such encoding changes the table.
  auto of_length = [&](size_t n) {
    Fields fields = call_fields();
    std::string& path = fields[2].second;
    std::string b = c.encode(fields);
    while (b.size() != n) {
      if (b.size() < n) {
        path.append(n - b.size(), '~');
      } else {
        path.pop_back();
      }
      b = c.encode(fields);
    }
    return b;
  };
  const std::string longest = of_length(LastRequest::kMaxReplayedBlock);
  EXPECT_FALSE(c.decode(longest).replayed);
  const Outcome again = c.decode(longest);
  EXPECT_TRUE(again.replayed);
  EXPECT_TRUE(again.accepted) << again.rejection.status.message;
  const std::string too_long = of_length(LastRequest::kMaxReplayedBlock + 1);
  for (int i = 0; i < 3; ++i) {
    const Outcome r = c.decode(too_long);
    EXPECT_FALSE(r.replayed);
    EXPECT_TRUE(r.accepted) << r.rejection.status.message;
  }
}

TEST(RepeatedHeaderBlocks, DroppedBinaryLinesStayWithVerboseLogging) {
  Connection c;
  c.diag.settings.verbose = true;
  c.decode(c.encode(call_fields({{"x-z-bin", "!!"}})));
  const std::string block = c.encode(call_fields({{"x-z-bin", "!!"}}));
  for (int i = 0; i < 3; ++i) {
    const Outcome r = c.decode(block);
    EXPECT_FALSE(r.replayed);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.lines, 1u) << "the dropped value's line, each time";
  }
}

// ---------------------------------------------------------------------------------------------
// What is kept, and when it goes

// What a block leaves kept goes at once when no call is left to share it, or when the block was
// larger than what an idle connection may keep, calls or not; up to that size, it stays while a
// call runs. The line runs at kMaxKeptBytes of header list.
TEST(LastRequestKeeping, ABlockLeavesItsRequestKeptOnlyWhenSmallAndACallRuns) {
  struct Case {
    size_t list_size;
    bool calls_live;
    bool kept;
  } cases[] = {
      {200, true, true},
      {200, false, false},
      {LastRequest::kMaxKeptBytes, true, true},
      {LastRequest::kMaxKeptBytes + 1, true, false},
      {LastRequest::kMaxKeptBytes + 1, false, false},
  };
  for (const Case& k : cases) {
    srvtest::RecordingDiagnostics diag;
    LastRequest last(diag);
    RequestBlockDecoder& d = last.block();
    last.begin_block();
    const Fields base = {{":path", "/pkg.Svc/Method"}, {"content-type", "application/grpc"}};
    size_t base_size = 0;
    for (const auto& [n, v] : base) base_size += n.size() + v.size() + 32;
    ASSERT_GT(k.list_size, base_size + 32 + 5);
    for (const auto& [n, v] : base) d.on_field(n, v);
    d.on_field("x-fill", std::string(k.list_size - base_size - 32 - 6, 'v'));
    ASSERT_EQ(d.list_size(), k.list_size);
    RequestRecord record;
    Rejection rej;
    ASSERT_TRUE(last.verdict(record, rej));
    EXPECT_TRUE(last.keeps());
    last.block_taken(k.calls_live);
    EXPECT_EQ(last.keeps(), k.kept) << k.list_size << " " << k.calls_live;
    EXPECT_EQ(last.kept_bytes() != 0, k.kept) << k.list_size << " " << k.calls_live;
  }
}

// After the last call ends, what is kept stays for a whole idle period, moved on by every call
// that ends meanwhile, and goes at the first timer after it; a call or a block under way holds
// it however long.
TEST(LastRequestKeeping, TheLastCallsEndStartsAnIdlePeriodAfterWhichEverythingGoes) {
  Connection c;
  c.decode(c.encode(call_fields()));  // fills the table
  const std::string block = c.encode(call_fields());
  c.decode(block);
  LastRequest& last = c.last;
  last.block_taken(true);
  ASSERT_TRUE(last.keeps());
  EXPECT_EQ(last.due(), TimePoint::max()) << "nothing timed while its call runs";

  const TimePoint t0 = TimePoint(1000h);
  EXPECT_TRUE(last.on_call_ended(t0)) << "armed: the owner's timer moves";
  EXPECT_EQ(last.due(), t0 + IdleRetention::kIdle);
  EXPECT_FALSE(last.on_call_ended(t0 + 300ms)) << "already armed: nothing moves";
  EXPECT_EQ(last.due(), t0 + IdleRetention::kIdle);

  last.on_timer(t0 + IdleRetention::kIdle, false);
  EXPECT_TRUE(last.keeps()) << "a call ended 700 ms ago";
  EXPECT_EQ(last.due(), t0 + 300ms + IdleRetention::kIdle);
  last.on_timer(t0 + 300ms + IdleRetention::kIdle, true);
  EXPECT_TRUE(last.keeps()) << "busy: kept, and left to the next call's end";
  EXPECT_EQ(last.due(), TimePoint::max());
  const TimePoint t1 = t0 + 5s;
  EXPECT_TRUE(last.on_call_ended(t1));
  last.on_timer(t1 + IdleRetention::kIdle - 1ns, false);
  EXPECT_TRUE(last.keeps()) << "not due yet";
  EXPECT_TRUE(c.decode(block).replayed) << "still remembered";
  last.block_taken(true);
  EXPECT_FALSE(last.on_call_ended(t1));
  last.on_timer(t1 + IdleRetention::kIdle, false);
  EXPECT_FALSE(last.keeps());
  EXPECT_EQ(last.kept_bytes(), 0u);
  EXPECT_EQ(last.due(), TimePoint::max());
  EXPECT_FALSE(c.decode(block).replayed) << "let go of: decoded anew";

  // A connection with nothing kept arms nothing.
  c.last.forget();
  EXPECT_FALSE(last.on_call_ended(t1 + 10s));
  EXPECT_EQ(last.due(), TimePoint::max());
}

// The rule on its own, as a table of what happens: each row feeds an event at an offset from the
// start and expects the verdict and the next due time (offsets; max: not armed).
TEST(IdleRetentionRule, DecidesFromTheLastCallsEndAndWhatIsUnderWay) {
  enum Event { kEnded, kTimer, kBusyTimer };
  struct Step {
    Event event;
    Duration at;
    IdleRetention::Verdict verdict;  // for the timer rows
    Duration due;                    // Duration::max(): not armed
  };
  using V = IdleRetention::Verdict;
  constexpr Duration kOff = Duration::max();
  const std::vector<std::vector<Step>> runs = {
      // One call: let go a whole period after it ended, not a nanosecond earlier.
      {{kEnded, 0ms, V::kNotDue, 1000ms}, {kTimer, 999ms, V::kNotDue, 1000ms}, {kTimer, 1000ms, V::kLetGo, kOff}},
      // Calls ending meanwhile move nothing until the timer, which then waits for the last one.
      {{kEnded, 0ms, V::kNotDue, 1000ms},
       {kEnded, 400ms, V::kNotDue, 1000ms},
       {kEnded, 900ms, V::kNotDue, 1000ms},
       {kTimer, 1000ms, V::kKeep, 1900ms},
       {kTimer, 1900ms, V::kLetGo, kOff}},
      // A late timer lets go at once; one that finds a call under way disarms until its end.
      {{kEnded, 0ms, V::kNotDue, 1000ms}, {kTimer, 5000ms, V::kLetGo, kOff}},
      {{kEnded, 0ms, V::kNotDue, 1000ms},
       {kBusyTimer, 1000ms, V::kKeep, kOff},
       {kTimer, 9000ms, V::kNotDue, kOff},
       {kEnded, 9000ms, V::kNotDue, 10000ms},
       {kTimer, 10000ms, V::kLetGo, kOff}},
      // Not armed: nothing is due, however late.
      {{kTimer, 0ms, V::kNotDue, kOff}, {kBusyTimer, 99000ms, V::kNotDue, kOff}},
  };
  const TimePoint start = TimePoint(1000h);
  for (size_t r = 0; r < runs.size(); ++r) {
    IdleRetention rule;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      const Step& s = runs[r][i];
      const TimePoint now = start + s.at;
      if (s.event == kEnded) {
        const bool was_armed = rule.due() != TimePoint::max();
        EXPECT_EQ(rule.on_call_ended(now), !was_armed) << r << "/" << i;
      } else {
        EXPECT_EQ(rule.on_timer(now, s.event == kBusyTimer), s.verdict) << r << "/" << i;
      }
      EXPECT_EQ(rule.due(), s.due == kOff ? TimePoint::max() : start + s.due) << r << "/" << i;
    }
  }
}

}  // namespace
}  // namespace rpc
