// Per-call cost of the message codec: decoding a typical request into a fresh message (what the
// method handler does) and encoding into a fresh buffer (what the call layer does with a reply).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

// An entity of kind and id of 16 bytes each, and three include_facts.
inv::GetEntityRequest typical_request() {
  inv::GetEntityRequest m;
  m.Entity = std::make_unique<inv::Entity>();
  m.Entity->Kind = "warehouse-region";
  m.Entity->Id = "0123456789abcdef";
  m.IncludeFacts = {"capacity", "location", "owner"};
  return m;
}

std::string encoded(const proto::Message& m) {
  std::string out;
  if (proto::Codec::Marshal(&m, out)) std::abort();
  return out;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_DecodeTypicalRequest(benchmark::State& state) {
  const std::string wire = encoded(typical_request());
  for (auto _ : state) {
    inv::GetEntityRequest m;
    proto::Error e = proto::Codec::Unmarshal(bytes_of(wire), &m);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeTypicalRequest);

void BM_EncodeTypicalRequest(benchmark::State& state) {
  const inv::GetEntityRequest m = typical_request();
  for (auto _ : state) {
    std::string out;
    proto::Error e = proto::Codec::Marshal(&m, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeTypicalRequest);

void BM_DecodeEmptyReply(benchmark::State& state) {
  for (auto _ : state) {
    inv::GetEntityReply m;
    proto::Error e = proto::Codec::Unmarshal({}, &m);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_DecodeEmptyReply);

void BM_EncodeEmptyReply(benchmark::State& state) {
  const inv::GetEntityReply m;
  for (auto _ : state) {
    std::string out;
    proto::Error e = proto::Codec::Marshal(&m, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeEmptyReply);

}  // namespace
