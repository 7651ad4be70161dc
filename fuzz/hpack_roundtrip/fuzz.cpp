// HPACK round trip: decode arbitrary bytes; when they form a valid block, re-encode the fields
// with our encoder and decode them again with a fresh decoder, twice (the second time against
// the tables the first left). The fields must come back unchanged and the two tables must agree.
// The first byte picks the encoder's Huffman policy and an optional table size lowering.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"

namespace {

using h2::hpack::DecodeError;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Record : h2::FieldSink {
  void on_field(std::string_view name, std::string_view value) override {
    fields.emplace_back(std::string(name), std::string(value));
  }
  Fields fields;
};

Fields table_of(const h2::hpack::DynamicTable& t) {
  Fields out;
  for (uint32_t i = 0; i < t.count(); ++i) out.emplace_back(std::string(t.at(i).name), std::string(t.at(i).value));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  h2::hpack::Decoder first;
  Record original;
  if (first.decode_block({data + 1, size - 1}, original) != DecodeError::kNone) return 0;

  std::vector<h2::HeaderField> fields;
  for (const auto& [name, value] : original.fields) fields.push_back({name, value});
  const auto policy = static_cast<h2::hpack::HuffmanPolicy>(control % 3);
  h2::hpack::Encoder encoder(h2::hpack::kDefaultTableSize, policy);
  h2::hpack::Decoder decoder;
  for (int round = 0; round < 2; ++round) {
    if (round == 1 && (control & 0x80)) encoder.set_max_table_size((control & 0x7c) * 8u);
    std::string block;
    encoder.encode_block(fields, block);
    Record again;
    if (decoder.decode_block({reinterpret_cast<const uint8_t*>(block.data()), block.size()}, again) !=
        DecodeError::kNone) {
      abort();
    }
    if (again.fields != original.fields) abort();
    if (decoder.dynamic_table_size() != encoder.dynamic_table_size()) abort();
    if (table_of(decoder.dynamic_table()) != table_of(encoder.dynamic_table())) abort();
  }
  return 0;
}
