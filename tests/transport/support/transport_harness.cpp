#include "tests/transport/support/transport_harness.h"

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

namespace srvtest {

std::array<uint8_t, 8> payload_of(uint8_t n) { return {n, n, n, n, n, n, n, n}; }

std::string ack_of(uint8_t n) { return "PING ACK " + testsupport::compact_hex(payload_of(n)); }

TransportHarness::TransportHarness() : TransportHarness(rpc::MemoryBudget::process()) {}

TransportHarness::TransportHarness(rpc::MemoryBudget& budget)
    : memory(budget, 0), transport(clock, diagnostics, *this, *this, std::string(kPeer), std::string(kLocal), memory) {}

TransportHarness::TransportHarness(rpc::MemoryBudget& budget, RecordingDiagnostics::Settings settings)
    : diagnostics(settings),
      memory(budget, 0),
      transport(clock, diagnostics, *this, *this, std::string(kPeer), std::string(kLocal), memory) {}

TransportHarness::~TransportHarness() {
  // Calls end before their connection goes away; the transport then drops the rest. The
  // streams' memory stays until after the transport, so late hook calls find it.
  for (TestStream* s : streams) end_call(*s);
}

size_t TransportHarness::feed_turn(std::string_view bytes) {
  held_.append(bytes);
  const size_t taken = transport.on_bytes({reinterpret_cast<const uint8_t*>(held_.data()), held_.size()});
  held_.erase(0, taken);
  if (held_.empty()) std::string().swap(held_);  // a large feed leaves no buffer that tests of memory would count
  if (transport.closed()) held_.clear();
  return taken;
}

size_t TransportHarness::feed(std::string_view bytes) {
  size_t taken = feed_turn(bytes);
  // A turn that yielded is followed by the next, as the socket shell's busy lane does.
  while (transport.yielded() && !held_.empty()) {
    const size_t more = feed_turn({});
    if (more == 0) break;
    taken += more;
  }
  return taken;
}

std::vector<Frame> TransportHarness::write() {
  std::vector<Frame> frames;
  for (int guard = 0; guard < 100000; ++guard) {
    std::string out;
    const rpc::Writer::Outcome o = transport.write(out);
    outcomes.push_back(o);
    batch_sizes.push_back(out.size());
    std::vector<Frame> got = server.feed(out);
    frames.insert(frames.end(), got.begin(), got.end());
    if (o != rpc::Writer::Outcome::kBatchFull) break;
  }
  return frames;
}

bool TransportHarness::goaway_written() const {
  for (rpc::Writer::Outcome o : outcomes)
    if (o == rpc::Writer::Outcome::kGoaway) return true;
  return false;
}

std::vector<Frame> TransportHarness::handshake(std::initializer_list<h2::Setting> settings) {
  std::string first;
  transport.write(first);
  server.feed(first);
  client.preface().settings(settings);
  send();
  setup_ok = first == kServerSettings && transport.phase() == rpc::Transport::Phase::kServing;
  return write();
}

TestStream* TransportHarness::open(uint32_t id, bool end_stream, const Fields& fields) {
  const size_t before = streams.size();
  client.headers(id, fields, end_stream);
  send();
  if (streams.size() == before || streams.back()->id != id) return nullptr;
  return streams.back();
}

std::optional<rpc::ReadResult> TransportHarness::read_into(TestStream& s, uint32_t n) {
  s.buffer.assign(n, '\0');
  return transport.read(s, reinterpret_cast<uint8_t*>(s.buffer.data()), n);
}

void TransportHarness::end_call(TestStream& s) {
  if (!s.call_held) return;
  s.call_held = false;
  transport.release(&s);
}

std::string TransportHarness::framed_message(size_t payload_size, char fill) {
  std::string m(5, '\0');
  m[1] = static_cast<char>(payload_size >> 24);
  m[2] = static_cast<char>(payload_size >> 16);
  m[3] = static_cast<char>(payload_size >> 8);
  m[4] = static_cast<char>(payload_size);
  m.append(payload_size, fill);
  return m;
}

rpc::Stream* TransportHarness::create() {
  if (factory != nullptr) return factory->create();
  storage_.push_back(std::make_unique<TestStream>());
  return storage_.back().get();
}

void TransportHarness::start(rpc::Stream* s) {
  if (factory != nullptr) {
    factory->start(s);
    return;
  }
  auto* t = static_cast<TestStream*>(s);
  streams.push_back(t);
  if (hold_calls) {
    transport.retain(t);
    t->call_held = true;
  }
  if (on_open) on_open(*t);
}

void TransportHarness::destroy(rpc::Stream* s) {
  if (factory != nullptr) {
    ++deleted;
    factory->destroy(s);
    return;
  }
  auto* t = static_cast<TestStream*>(s);
  if (t->deleted) ADD_FAILURE() << "the transport deleted stream " << t->id << " twice";
  t->deleted = true;
  ++deleted;
}

}  // namespace srvtest
