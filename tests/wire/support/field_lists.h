#pragma once
// Field lists and metadata as plain name/value pairs, so that a test compares what a builder made
// with a table it wrote.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/wire/field_list.h"
#include "server/wire/metadata.h"

namespace srvtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline Fields fields_of(const rpc::FieldList& list) {
  Fields f;
  for (const auto& hf : list.fields()) f.emplace_back(std::string(hf.name), std::string(hf.value));
  return f;
}

// The header list size of `f` as HTTP/2 counts it: 32 bytes of overhead per field (RFC 7540 §6.5.2).
inline uint64_t size_of(const Fields& f) {
  uint64_t n = 0;
  for (const auto& [k, v] : f) n += k.size() + v.size() + 32;
  return n;
}

inline rpc::Metadata metadata(const Fields& f) {
  rpc::Metadata md;
  for (const auto& [k, v] : f) md.add(k, v);
  return md;
}

}  // namespace srvtest
