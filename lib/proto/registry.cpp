#include "lib/proto/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "lib/log/log.h"

namespace proto {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, RegisteredType, std::less<>> types_by_name;
  std::unordered_map<std::type_index, std::string> names_by_type;
  std::map<std::string, std::span<const uint8_t>, std::less<>> files;
};

// Never destroyed: loop threads that are still decoding when the process ends look names up in
// it, and a registry destroyed under them would be read after it was freed.
Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

}  // namespace

void register_type(std::string_view full_name, std::type_index type, MessageFactory make) {
  Registry& r = registry();
  {
    std::unique_lock lock(r.mu);
    if (r.types_by_name.find(full_name) == r.types_by_name.end()) {
      r.types_by_name.emplace(std::string(full_name), RegisteredType{type, make});
      r.names_by_type.insert_or_assign(type, std::string(full_name));
      return;
    }
  }
  // Logged outside the lock. This can run during static initialisation, possibly before the
  // log's own initialiser, so make sure its settings are read first.
  logging::init();
  std::string line = "proto: duplicate proto type registered: ";
  line.append(full_name);
  logging::standard_line(line);
}

std::optional<RegisteredType> find_registered_type(std::string_view full_name) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.types_by_name.find(full_name);
  if (it == r.types_by_name.end()) return std::nullopt;
  return it->second;
}

std::string registered_type_name(std::type_index type) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.names_by_type.find(type);
  return it == r.names_by_type.end() ? std::string() : it->second;
}

void register_file(std::string_view file_name, std::span<const uint8_t> compressed) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  auto it = r.files.find(file_name);
  if (it == r.files.end())
    r.files.emplace(std::string(file_name), compressed);
  else
    it->second = compressed;
}

std::span<const uint8_t> find_registered_file(std::string_view file_name) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.files.find(file_name);
  return it == r.files.end() ? std::span<const uint8_t>() : it->second;
}

}  // namespace proto
