#include "tests/http2/support/server_frames.h"

#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/bytes.h"

namespace srvtest {
namespace {

constexpr size_t kHeaderSize = 9;
constexpr uint32_t kMaxPayload = 16384;

std::string setting_name(uint16_t id) {
  switch (id) {
    case 1:
      return "HEADER_TABLE_SIZE";
    case 2:
      return "ENABLE_PUSH";
    case 3:
      return "MAX_CONCURRENT_STREAMS";
    case 4:
      return "INITIAL_WINDOW_SIZE";
    case 5:
      return "MAX_FRAME_SIZE";
    case 6:
      return "MAX_HEADER_LIST_SIZE";
  }
  return "SETTING_" + std::to_string(id);
}

std::string header_flags(const Frame& f) {
  std::string s;
  if (f.type == kHeaders && f.has(kFlagEndStream)) s += " END_STREAM";
  if (f.has(kFlagEndHeaders)) s += " END_HEADERS";
  if (f.type == kHeaders && f.has(kFlagPadded)) s += " PADDED";
  if (f.type == kHeaders && f.has(kFlagPriority)) s += " PRIORITY";
  return s;
}

}  // namespace

std::string error_code_name(uint32_t code) {
  static const char* const names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",   "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  if (code < sizeof(names) / sizeof(names[0])) return names[code];
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", code);
  return buf;
}

uint32_t Frame::u32(size_t offset) const {
  if (offset + 4 > payload.size()) return 0;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(payload[offset + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string Frame::summary() const {
  const std::string s = " s=" + std::to_string(stream);
  switch (type) {
    case kData: {
      std::string out = "DATA" + s + " len=" + std::to_string(payload.size());
      if (has(kFlagEndStream)) out += " END_STREAM";
      if (has(kFlagPadded)) out += " PADDED";
      return out;
    }
    case kHeaders:
      return "HEADERS" + s + header_flags(*this);
    case kContinuation:
      return "CONTINUATION" + s + header_flags(*this);
    case kRstStream:
      return "RST_STREAM" + s + " " + error_code_name(u32(0));
    case kSettings: {
      if (has(kFlagAck)) return payload.empty() ? "SETTINGS ACK" : "SETTINGS ACK len=" + std::to_string(payload.size());
      std::string out = "SETTINGS";
      for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
        const uint16_t id = static_cast<uint16_t>(static_cast<unsigned char>(payload[i]) << 8 | static_cast<unsigned char>(payload[i + 1]));
        out += " " + setting_name(id) + "=" + std::to_string(u32(i + 2));
      }
      return out;
    }
    case kPing:
      return std::string(has(kFlagAck) ? "PING ACK " : "PING ") + testsupport::compact_hex(payload);
    case kGoaway: {
      std::string out = "GOAWAY last=" + std::to_string(u32(0) & 0x7fffffff) + " " + error_code_name(u32(4));
      if (payload.size() > 8) out += " " + payload.substr(8);
      return out;
    }
    case kWindowUpdate:
      return "WINDOW_UPDATE" + s + " +" + std::to_string(u32(0) & 0x7fffffff);
    case kPriority:
      return "PRIORITY" + s;
    case kPushPromise:
      return "PUSH_PROMISE" + s;
  }
  return "FRAME type=" + std::to_string(type) + s + " len=" + std::to_string(payload.size());
}

std::vector<std::string> summaries(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const Frame& f : frames) out.push_back(f.summary());
  return out;
}

ServerFrames::ServerFrames() {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) std::abort();
}

ServerFrames::~ServerFrames() { nghttp2_hd_inflate_del(inflater_); }

size_t ServerFrames::dynamic_table_entries() const {
  return nghttp2_hd_inflate_get_num_table_entries(inflater_) - 61;  // the static table's 61 come first
}
size_t ServerFrames::dynamic_table_size() const { return nghttp2_hd_inflate_get_dynamic_table_size(inflater_); }
size_t ServerFrames::dynamic_table_max_size() const { return nghttp2_hd_inflate_get_max_dynamic_table_size(inflater_); }

std::vector<Frame> ServerFrames::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Frame> out;
  size_t pos = 0;
  while (buf_.size() - pos >= kHeaderSize) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(buf_[pos + i])); };
    const uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (buf_.size() - pos < kHeaderSize + length) break;
    Frame f;
    f.type = static_cast<uint8_t>(byte(3));
    f.flags = static_cast<uint8_t>(byte(4));
    f.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
    f.payload = buf_.substr(pos + kHeaderSize, length);
    pos += kHeaderSize + length;
    on_frame(f);
    frames_.push_back(f);
    out.push_back(std::move(f));
  }
  buf_.erase(0, pos);
  return out;
}

void ServerFrames::on_frame(const Frame& f) {
  if (f.payload.size() > kMaxPayload) errors_.push_back("frame over 16384 bytes: " + f.summary());
  if (f.type == kData && (f.has(kFlagEndStream) || f.has(kFlagPadded))) errors_.push_back("DATA with flags: " + f.summary());
  if (open_ && (f.type != kContinuation || f.stream != current_.stream)) {
    errors_.push_back("frame between HEADERS and CONTINUATION: " + f.summary());
  }
  if (f.type == kHeaders) {
    if (open_) errors_.push_back("HEADERS inside an open block");
    current_ = HeaderBlock{};
    current_.stream = f.stream;
    current_.end_stream = f.has(kFlagEndStream);
    current_.frames = 1;
    std::string_view p = f.payload;
    size_t pad = 0;
    if (f.has(kFlagPadded) && !p.empty()) {
      pad = static_cast<unsigned char>(p[0]);
      p.remove_prefix(1);
    }
    if (f.has(kFlagPriority)) p.remove_prefix(p.size() < 5 ? p.size() : 5);
    p.remove_suffix(pad < p.size() ? pad : p.size());
    current_.raw.assign(p);
    open_ = true;
    if (f.has(kFlagEndHeaders)) finish_block();
  } else if (f.type == kContinuation) {
    if (!open_) {
      errors_.push_back("CONTINUATION without an open block: " + f.summary());
      return;
    }
    ++current_.frames;
    current_.raw.append(f.payload);
    if (f.has(kFlagEndHeaders)) finish_block();
  }
}

void ServerFrames::finish_block() {
  open_ = false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(current_.raw.data());
  size_t left = current_.raw.size();
  current_.decoded = true;
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (used < 0) {
      current_.decoded = false;
      errors_.push_back("HPACK block refused by nghttp2 on stream " + std::to_string(current_.stream));
      break;
    }
    in += used;
    left -= static_cast<size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      current_.fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                   std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) {
      current_.decoded = false;
      errors_.push_back("HPACK block ended early on stream " + std::to_string(current_.stream));
      break;
    }
  }
  blocks_.push_back(std::move(current_));
  current_ = HeaderBlock{};
}

}  // namespace srvtest
