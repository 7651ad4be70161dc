// HPACK decoder on arbitrary bytes. The first byte picks how the rest is cut into fragments and
// the advertised table size; the rest is decoded as two blocks in a row (so the second sees the
// table the first left). Invariants: however the bytes are cut, the fields, the error and the
// table are the same; every field lies within the string limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/http2/hpack.h"

namespace {

using h2::hpack::DecodeError;
using h2::hpack::Decoder;

struct Record : h2::FieldSink {
  void on_field(std::string_view name, std::string_view value) override {
    if (name.size() > h2::hpack::kMaxStringLength || value.size() > h2::hpack::kMaxStringLength) abort();
    // Copying touches every byte, so a view into freed or foreign memory shows up under ASan.
    fields.emplace_back(std::string(name), std::string(value));
  }
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Run {
  DecodeError first = DecodeError::kNone;
  DecodeError second = DecodeError::kNone;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, std::string>> table;
};

DecodeError decode(Decoder& decoder, const uint8_t* data, size_t size, size_t fragment, Record& sink) {
  decoder.begin_block();
  for (size_t at = 0; at < size;) {
    const size_t n = fragment == 0 || fragment > size - at ? size - at : fragment;
    const DecodeError e = decoder.feed({data + at, n}, sink);
    if (e != DecodeError::kNone) return e;
    at += n;
  }
  return decoder.end_block();
}

Run run(const uint8_t* data, size_t size, size_t fragment, uint32_t table_size) {
  Decoder decoder(table_size);
  Record sink;
  Run r;
  r.first = decode(decoder, data, size, fragment, sink);
  r.second = decode(decoder, data, size, fragment, sink);
  // An error is final: the second block must report the first block's error.
  if (r.first != DecodeError::kNone && r.second != r.first) abort();
  r.fields = std::move(sink.fields);
  const h2::hpack::DynamicTable& t = decoder.dynamic_table();
  uint32_t size_sum = 0;
  for (uint32_t i = 0; i < t.count(); ++i) {
    const h2::HeaderField f = t.at(i);
    size_sum += static_cast<uint32_t>(f.name.size() + f.value.size() + 32);
    r.table.emplace_back(std::string(f.name), std::string(f.value));
  }
  if (size_sum != t.size() || t.size() > t.max_size() || t.max_size() > table_size) abort();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t fragment = control & 0x1f;                   // 0: whole
  const uint32_t table_size = (control & 0x20) ? 256 : 4096;  // as advertised by us
  ++data;
  --size;
  const Run whole = run(data, size, 0, table_size);
  const Run cut = run(data, size, fragment == 0 ? 1 : fragment, table_size);
  if (whole.first != cut.first || whole.second != cut.second || whole.fields != cut.fields ||
      whole.table != cut.table) {
    abort();
  }
  return 0;
}
