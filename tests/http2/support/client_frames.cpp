#include "tests/http2/support/client_frames.h"

#include <nghttp2/nghttp2.h>

#include <cstdlib>

namespace srvtest {

Fields grpc_request(std::string_view path, const Fields& extra) {
  Fields f = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", std::string(path)},
      {":authority", "localhost:50051"},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

std::string be16(uint16_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(v >> 8);
  s[1] = static_cast<char>(v);
  return s;
}

ClientFrames::ClientFrames() {
  // A client that cannot build its blocks makes every later expectation meaningless.
  if (nghttp2_hd_deflate_new(&deflater_, 4096) != 0) std::abort();
}

ClientFrames::~ClientFrames() { nghttp2_hd_deflate_del(deflater_); }

std::string ClientFrames::take() {
  std::string out;
  out.swap(bytes_);
  return out;
}

ClientFrames& ClientFrames::raw(std::string_view bytes) {
  bytes_.append(bytes);
  return *this;
}

ClientFrames& ClientFrames::frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  bytes_.push_back(static_cast<char>(n >> 16));
  bytes_.push_back(static_cast<char>(n >> 8));
  bytes_.push_back(static_cast<char>(n));
  bytes_.push_back(static_cast<char>(type));
  bytes_.push_back(static_cast<char>(flags));
  bytes_.append(be32(stream));
  bytes_.append(payload);
  return *this;
}

ClientFrames& ClientFrames::preface() { return raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); }

ClientFrames& ClientFrames::settings(std::initializer_list<h2::Setting> entries) {
  std::string payload;
  for (const h2::Setting& s : entries) payload += be16(s.id) + be32(s.value);
  return frame(static_cast<uint8_t>(h2::FrameType::kSettings), 0, 0, payload);
}

ClientFrames& ClientFrames::settings_ack() {
  return frame(static_cast<uint8_t>(h2::FrameType::kSettings), h2::flags::kAck, 0, "");
}

ClientFrames& ClientFrames::ping(const std::array<uint8_t, 8>& data, bool ack) {
  return frame(static_cast<uint8_t>(h2::FrameType::kPing), ack ? h2::flags::kAck : 0, 0,
               std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string ClientFrames::encode_block(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nghttp2_nv nv{};
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  if (n < 0) std::abort();
  out.resize(static_cast<size_t>(n));
  return out;
}

ClientFrames& ClientFrames::headers(uint32_t stream, const Fields& fields, bool end_stream) {
  const std::string block = encode_block(fields);
  uint8_t flags = h2::flags::kEndHeaders;
  if (end_stream) flags |= h2::flags::kEndStream;
  return headers_raw(stream, block, flags);
}

ClientFrames& ClientFrames::headers_raw(uint32_t stream, std::string_view payload, uint8_t flags) {
  return frame(static_cast<uint8_t>(h2::FrameType::kHeaders), flags, stream, payload);
}

ClientFrames& ClientFrames::continuation(uint32_t stream, std::string_view fragment, bool end_headers) {
  return frame(static_cast<uint8_t>(h2::FrameType::kContinuation), end_headers ? h2::flags::kEndHeaders : 0, stream,
               fragment);
}

ClientFrames& ClientFrames::data(uint32_t stream, std::string_view bytes, bool end_stream) {
  return frame(static_cast<uint8_t>(h2::FrameType::kData), end_stream ? h2::flags::kEndStream : 0, stream, bytes);
}

ClientFrames& ClientFrames::data_of(uint32_t stream, size_t n, bool end_stream) {
  do {
    const size_t part = n < h2::kMaxFramePayload ? n : h2::kMaxFramePayload;
    n -= part;
    data(stream, std::string(part, 'd'), end_stream && n == 0);
  } while (n > 0);
  return *this;
}

ClientFrames& ClientFrames::padded_data(uint32_t stream, std::string_view bytes, uint8_t pad, bool end_stream) {
  std::string payload(1, static_cast<char>(pad));
  payload.append(bytes);
  payload.append(pad, '\0');
  uint8_t flags = h2::flags::kPadded;
  if (end_stream) flags |= h2::flags::kEndStream;
  return frame(static_cast<uint8_t>(h2::FrameType::kData), flags, stream, payload);
}

ClientFrames& ClientFrames::window_update(uint32_t stream, uint32_t increment) {
  return frame(static_cast<uint8_t>(h2::FrameType::kWindowUpdate), 0, stream, be32(increment));
}

ClientFrames& ClientFrames::rst_stream(uint32_t stream, h2::ErrorCode code) {
  return frame(static_cast<uint8_t>(h2::FrameType::kRstStream), 0, stream, be32(static_cast<uint32_t>(code)));
}

ClientFrames& ClientFrames::goaway(uint32_t last_stream, h2::ErrorCode code, std::string_view debug) {
  std::string payload = be32(last_stream) + be32(static_cast<uint32_t>(code));
  payload.append(debug);
  return frame(static_cast<uint8_t>(h2::FrameType::kGoaway), 0, 0, payload);
}

ClientFrames& ClientFrames::priority(uint32_t stream, uint32_t depends_on) {
  std::string payload = be32(depends_on);
  payload.push_back(static_cast<char>(15));  // weight 16
  return frame(static_cast<uint8_t>(h2::FrameType::kPriority), 0, stream, payload);
}

}  // namespace srvtest
