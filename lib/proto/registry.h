#pragma once
// The process-wide registries: message types by full name (and back), and compressed schema file
// descriptors by file name. Generated code fills them during static initialisation; afterwards
// they are read-only in practice, but every access takes the registry's lock, so registering
// later (tests do) is safe too. Both live in function-local statics, so registering from any
// static initialiser works whatever the order of initialisation across files.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>

#include "lib/proto/message.h"

namespace proto {

using MessageFactory = std::unique_ptr<Message> (*)();

struct RegisteredType {
  std::type_index type;
  MessageFactory make;  // a new, empty message of the type
};

// Registers `type` under `full_name`, and `full_name` as the name of `type`. A full name that is
// already registered keeps its first registration, and the standard log gets the line
// "proto: duplicate proto type registered: <full_name>".
void register_type(std::string_view full_name, std::type_index type, MessageFactory make);

template <class T>
void register_type(std::string_view full_name) {
  register_type(full_name, typeid(T), []() -> std::unique_ptr<Message> { return std::make_unique<T>(); });
}

// The type registered under `full_name`, if any.
std::optional<RegisteredType> find_registered_type(std::string_view full_name);

// The full name `type` is registered under; empty when it is not registered.
std::string registered_type_name(std::type_index type);

// Registers the gzip-compressed serialized file descriptor of schema file `file_name`. A later
// registration under the same name replaces the earlier one silently. `compressed` must outlive
// the registry (generated code passes a static array).
void register_file(std::string_view file_name, std::span<const uint8_t> compressed);

// The compressed descriptor registered under `file_name`; empty when none is.
std::span<const uint8_t> find_registered_file(std::string_view file_name);

}  // namespace proto
