#include "tests/call/support/inventory_calls.h"

#include "server/wire/percent.h"

namespace srvtest {

namespace {

const std::string* field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

void Service::register_service(const rpc::ServiceDesc& desc, std::shared_ptr<rpc::ServiceImpl> impl) {
  rpc::ServiceEntry entry;
  entry.impl = std::move(impl);
  for (const rpc::MethodDesc& m : desc.methods) entry.methods.emplace(std::string(m.method_name), m);
  for (const rpc::StreamDesc& s : desc.streams) entry.streams.emplace(std::string(s.stream_name), s);
  entry.metadata = desc.metadata;
  registry_.services.emplace(std::string(desc.service_name), std::move(entry));
}

std::string message(uint8_t flag, uint32_t length, std::string_view payload) {
  std::string m(1, static_cast<char>(flag));
  m += be32(length);
  m += payload;
  return m;
}

Seen seen(const TransportHarness& h, uint32_t id) {
  Seen out;
  for (const Frame& f : h.server.frames()) {
    if (f.stream != id) continue;
    out.frames.push_back(f.summary());
    if (f.type == kData) out.data.push_back(f.payload);
  }
  size_t blocks = 0;
  for (const HeaderBlock& b : h.server.blocks()) {
    if (b.stream != id) continue;
    ++blocks;
    if (!b.end_stream) continue;
    out.trailers_only = blocks == 1;
    if (const std::string* s = field(b.fields, "grpc-status")) out.status = *s;
    if (const std::string* m = field(b.fields, "grpc-message")) out.message = rpc::decode_status_message(*m);
  }
  return out;
}

}  // namespace srvtest
