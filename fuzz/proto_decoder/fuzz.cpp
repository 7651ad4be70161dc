// Decodes arbitrary bytes as GetEntityRequest and as GetEntityReply. An input that decodes must
// re-encode; that encoding must decode again and encode to the same bytes; copies, merges and the
// text form must agree with it. An input that fails must fail with one of the decoder's texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/proto/message.h"
#include "protos/inventory.pb.h"

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

void require(bool ok) {
  if (!ok) std::abort();
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}


bool known_error(const std::string& text) {
  if (text == "unexpected EOF") return true;
  if (text == "proto: can't skip unknown wire type 4" || text == "proto: can't skip unknown wire type 6" ||
      text == "proto: can't skip unknown wire type 7")
    return true;
  static const char* const kFields[] = {
      "GetEntityRequest.include_facts", "Entity.kind", "Entity.id", "Fact.name", "Fact.value",
  };
  for (const char* f : kFields)
    if (text == std::string("proto: field \"trelvik.quendaris.inventory.v1alpha1.") + f + "\" contains invalid UTF-8")
      return true;
  return false;
}

bool no_unknowns(const inv::GetEntityRequest& m) {
  return m.XXX_unrecognized.empty() && (!m.Entity || m.Entity->XXX_unrecognized.empty());
}
bool no_unknowns(const inv::GetEntityReply& m) {
  if (!m.XXX_unrecognized.empty() || (m.Entity && !m.Entity->XXX_unrecognized.empty())) return false;
  for (const inv::Fact& f : m.Facts)
    if (!f.XXX_unrecognized.empty()) return false;
  return true;
}

template <class T>
void check_type(std::span<const uint8_t> in) {
  T m;
  if (proto::Error e = proto::Codec::Unmarshal(in, &m)) {
    require(known_error(e.text()));
    return;
  }
  // Every string was checked while decoding, so encoding cannot fail.
  std::string first;
  require(!proto::Codec::Marshal(&m, first));
  require(m.XXX_Size() == static_cast<int>(first.size()));
  require(first.size() <= in.size());  // shortest keys and lengths never grow the input

  T again;
  require(!proto::Codec::Unmarshal(bytes_of(first), &again));
  std::string second;
  require(!proto::Codec::Marshal(&again, second));
  require(second == first);
  require(again.String() == m.String());

  const T copy = m;
  std::string copied;
  require(!proto::Codec::Marshal(&copy, copied));
  require(copied == first);

  T merged;
  merged.XXX_Merge(m);
  std::string merged_bytes;
  require(!proto::Codec::Marshal(&merged, merged_bytes));
  require(merged_bytes == first);

  T discarded = m;
  discarded.XXX_DiscardUnknown();
  std::string known_only;
  require(!proto::Codec::Marshal(&discarded, known_only));
  T reread;
  require(!proto::Codec::Unmarshal(bytes_of(known_only), &reread));
  require(no_unknowns(reread));
  require(known_only.size() <= first.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  check_type<inv::GetEntityRequest>(in);
  check_type<inv::GetEntityReply>(in);
  return 0;
}
