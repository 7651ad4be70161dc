// Fuzzes the frame codec. The input is read as a run of frames, each parsed from a copy of exactly
// its payload (so that the sanitizer sees any read past it), and every parse is checked against
// invariants: views stay inside the payload, faults are of the kinds the frame type allows, and a
// frame we have a writer for is written back to the same bytes and parses to the same values.
// Then the whole input goes through the header block and DATA writers, which must split and
// reassemble it exactly.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/http2/frame.h"

namespace {

using namespace h2;

void require(bool ok) {
  if (!ok) std::abort();
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool inside(std::span<const uint8_t> view, std::span<const uint8_t> payload) {
  if (view.empty()) return true;
  return view.data() >= payload.data() && view.data() + view.size() <= payload.data() + payload.size();
}

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The payload with the reserved top bit of its first 32-bit field cleared, as writers send it.
std::vector<uint8_t> reserved_bit_cleared(std::span<const uint8_t> payload) {
  std::vector<uint8_t> v(payload.begin(), payload.end());
  if (!v.empty()) v[0] &= 0x7f;
  return v;
}

// Parses `out`, which must hold exactly one frame, and checks its header.
ParseResult reparse(const std::string& out, uint8_t type, uint32_t stream_id,
                    std::span<const uint8_t> want_payload) {
  require(out.size() >= kFrameHeaderSize);
  const FrameHeader h = decode_frame_header(reinterpret_cast<const uint8_t*>(out.data()));
  require(h.type == type && h.stream_id == stream_id);
  require(h.length == out.size() - kFrameHeaderSize);
  const auto payload = bytes_of(out).subspan(kFrameHeaderSize);
  require(same_bytes(payload, want_payload));
  ParseResult r = parse_frame(h, payload);
  require(r.error.fault == FrameFault::kNone);
  return r;
}

void check_round_trip(const FrameHeader& h, std::span<const uint8_t> payload, const Frame& frame) {
  std::string out;
  if (const auto* f = std::get_if<DataFrame>(&frame)) {
    require(f->flow_length == h.length && f->stream_id == h.stream_id);
    if (f->padded) {
      require(f->data.size() + kPadLengthSize + payload[0] == payload.size());
      require(f->data.data() == payload.data() + kPadLengthSize);
      return;
    }
    append_data(out, f->stream_id, f->data);
    const ParseResult rr = reparse(out, h.type, h.stream_id, payload);
    const auto& g = std::get<DataFrame>(rr.frame);
    require(!g.end_stream && !g.padded && same_bytes(g.data, f->data));
  } else if (const auto* f = std::get_if<HeadersFrame>(&frame)) {
    require(!f->fragment.empty() && f->stream_id == h.stream_id);
    if (f->padded || f->has_priority) return;
    append_header_block(out, f->stream_id, f->fragment, f->end_stream);
    const ParseResult rr = reparse(out, h.type, h.stream_id, payload);
    const auto& g = std::get<HeadersFrame>(rr.frame);
    require(g.end_stream == f->end_stream && g.end_headers && same_bytes(g.fragment, f->fragment));
  } else if (const auto* f = std::get_if<RstStreamFrame>(&frame)) {
    append_rst_stream(out, f->stream_id, static_cast<ErrorCode>(f->error_code));
    const ParseResult rr = reparse(out, h.type, h.stream_id, payload);
    const auto& g = std::get<RstStreamFrame>(rr.frame);
    require(g.error_code == f->error_code);
  } else if (const auto* f = std::get_if<SettingsFrame>(&frame)) {
    if (f->ack) {
      append_settings_ack(out);
    } else {
      std::vector<Setting> entries;
      for (size_t i = 0; i < f->count(); ++i) entries.push_back(f->at(i));
      append_settings(out, entries);
    }
    const ParseResult rr = reparse(out, h.type, 0, payload);
    const auto& g = std::get<SettingsFrame>(rr.frame);
    require(g.ack == f->ack && g.count() == f->count());
  } else if (const auto* f = std::get_if<PingFrame>(&frame)) {
    append_ping(out, f->ack, f->data);
    const ParseResult rr = reparse(out, h.type, 0, payload);
    const auto& g = std::get<PingFrame>(rr.frame);
    require(g.ack == f->ack && g.data == f->data);
  } else if (const auto* f = std::get_if<GoawayFrame>(&frame)) {
    const std::string_view debug(reinterpret_cast<const char*>(f->debug_data.data()),
                                 f->debug_data.size());
    append_goaway(out, f->last_stream_id, static_cast<ErrorCode>(f->error_code), debug);
    const ParseResult rr = reparse(out, h.type, 0, reserved_bit_cleared(payload));
    const auto& g = std::get<GoawayFrame>(rr.frame);
    require(g.last_stream_id == f->last_stream_id && g.error_code == f->error_code &&
            same_bytes(g.debug_data, f->debug_data));
  } else if (const auto* f = std::get_if<WindowUpdateFrame>(&frame)) {
    append_window_update(out, f->stream_id, f->increment);
    const ParseResult rr = reparse(out, h.type, h.stream_id, reserved_bit_cleared(payload));
    const auto& g = std::get<WindowUpdateFrame>(rr.frame);
    require(g.increment == f->increment && g.increment != 0);
  } else if (const auto* f = std::get_if<ContinuationFrame>(&frame)) {
    require(same_bytes(f->fragment, payload));
  }
}

void check_frame(const FrameHeader& h, std::span<const uint8_t> input_payload) {
  // A copy of exactly the payload, so that a read past it is a heap overflow the sanitizer reports.
  std::vector<uint8_t> copy(input_payload.begin(), input_payload.end());
  const std::span<const uint8_t> payload(copy.data(), copy.size());
  const ParseResult r = parse_frame(h, payload);
  const FrameError& e = r.error;
  require(e.description != nullptr);
  if (e.fault != FrameFault::kNone) {
    require(e.description[0] != '\0' && e.stream_id == h.stream_id);
    require(std::holds_alternative<UnknownFrame>(r.frame));
    const auto type = static_cast<FrameType>(h.type);
    if (e.fault == FrameFault::kStream) {
      require(h.stream_id != 0 && e.code == ErrorCode::kProtocolError);
      require(type == FrameType::kHeaders || type == FrameType::kWindowUpdate);
    }
    if (e.fault == FrameFault::kEndOfConnection) {
      require(type == FrameType::kData || type == FrameType::kHeaders ||
              type == FrameType::kPushPromise);
      require(payload.size() < kPadLengthSize + kPriorityFieldsSize);
    }
    require(h.type <= static_cast<uint8_t>(FrameType::kContinuation));
    return;
  }
  // Known types parse to their own alternative, in type order; the rest to UnknownFrame.
  const size_t want_index = h.type <= static_cast<uint8_t>(FrameType::kContinuation)
                                ? h.type
                                : std::variant_size_v<Frame> - 1;
  require(r.frame.index() == want_index);
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, DataFrame>) require(inside(f.data, payload));
        if constexpr (std::is_same_v<T, HeadersFrame> || std::is_same_v<T, PushPromiseFrame> ||
                      std::is_same_v<T, ContinuationFrame>) {
          require(inside(f.fragment, payload));
        }
        if constexpr (std::is_same_v<T, SettingsFrame>) require(inside(f.entries, payload));
        if constexpr (std::is_same_v<T, GoawayFrame>) require(inside(f.debug_data, payload));
      },
      r.frame);
  check_round_trip(h, payload, r.frame);
}

// The writers must split any block into frames of at most kMaxFramePayload that join back to it.
void check_writers(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Repeat the input so that splitting is reached with the short inputs fuzzers favour.
  const size_t want = std::min<size_t>(size * (data[0] % 8 + 1), 4 * kMaxFramePayload);
  std::vector<uint8_t> block(want);
  for (size_t i = 0; i < want; ++i) block[i] = data[i % size];
  const uint32_t stream = (data[size - 1] | 1u) & kStreamIdMask;
  const bool end_stream = (data[0] & 0x80) != 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::string out;
    if (pass == 0) {
      append_header_block(out, stream, block, end_stream);
    } else {
      append_data(out, stream, block);
    }
    std::string joined;
    size_t pos = 0;
    size_t frames = 0;
    while (pos < out.size()) {
      require(out.size() - pos >= kFrameHeaderSize);
      const FrameHeader h = decode_frame_header(reinterpret_cast<const uint8_t*>(out.data() + pos));
      pos += kFrameHeaderSize;
      require(h.length <= kMaxFramePayload && h.length <= out.size() - pos);
      require(h.stream_id == stream);
      const bool last = pos + h.length == out.size();
      if (pass == 0) {
        const uint8_t want_type = frames == 0 ? 1 : 9;
        uint8_t want_flags = last ? flags::kEndHeaders : 0;
        if (frames == 0 && end_stream) want_flags |= flags::kEndStream;
        require(h.type == want_type && h.flags == want_flags);
      } else {
        require(h.type == 0 && h.flags == 0);
      }
      if (!last) require(h.length == kMaxFramePayload);
      joined.append(out, pos, h.length);
      pos += h.length;
      ++frames;
    }
    require(same_bytes(bytes_of(joined), block));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (size - pos >= kFrameHeaderSize) {
    FrameHeader h = decode_frame_header(data + pos);
    pos += kFrameHeaderSize;
    const FrameError e = check_frame_header(h);
    require(describe(h).starts_with("[FrameHeader "));
    require(frame_type_name(h.type).size() >= 4);
    if (e.fault != FrameFault::kNone) {
      require(h.length > kMaxFramePayload && e.fault == FrameFault::kConnection &&
              e.code == ErrorCode::kFrameSizeError);
      break;
    }
    // A short input still reaches every rule: the frame takes what is left.
    h.length = static_cast<uint32_t>(std::min<size_t>(h.length, size - pos));
    check_frame(h, {data + pos, h.length});
    pos += h.length;
  }
  check_writers(data, size);
  return 0;
}
