#pragma once
// The per-type tables the runtime works from. A generated message type describes each of its
// fields once, in a constant table of numbers, names and accessor functions; the decoder, encoder,
// merger and text printer are generic loops over those tables. Tables are constant-initialised, so
// they are complete before any code runs and never rebuilt per call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/proto/message.h"

namespace proto {

struct MessageInfo;

enum class FieldKind : uint8_t {
  kString,           // proto3 singular string: std::string, no presence
  kRepeatedString,   // std::vector<std::string>
  kMessage,          // singular message: std::unique_ptr<Sub>, absent when null
  kRepeatedMessage,  // std::vector<Sub>
};

// One field of a message type. Accessors take the message as const and hand out non-const
// pointers: the runtime writes through them only for messages it was given non-const, the way a
// field offset would be used. Only the accessors of the field's kind are set.
struct FieldInfo {
  uint32_t number = 0;
  FieldKind kind = FieldKind::kString;
  std::string_view name;             // schema name, as in error texts and the text form
  const MessageInfo* sub = nullptr;  // message kinds: the nested type

  std::string* (*str)(const Message&) = nullptr;                // kString
  std::vector<std::string>* (*strs)(const Message&) = nullptr;  // kRepeatedString
  Message* (*msg)(const Message&) = nullptr;                    // kMessage: null when absent
  Message& (*make_msg)(Message&) = nullptr;                     // kMessage: creates it when absent
  size_t (*count)(const Message&) = nullptr;                    // kRepeatedMessage
  Message* (*at)(const Message&, size_t) = nullptr;             // kRepeatedMessage
  Message& (*add)(Message&) = nullptr;                          // kRepeatedMessage: appends an empty one
};

struct MessageInfo {
  std::string_view full_name;
  std::span<const FieldInfo> fields;  // in ascending field-number order
  std::string* (*unknown)(const Message&) = nullptr;
  int32_t* (*sizecache)(const Message&) = nullptr;

  // The field with `number`, or null. Fields are usually numbered 1..n, so try that slot first.
  const FieldInfo* find(uint64_t number) const {
    if (number >= 1 && number <= fields.size() && fields[number - 1].number == number) return &fields[number - 1];
    for (const FieldInfo& f : fields)
      if (f.number == number) return &f;
    return nullptr;
  }
};

// Table builders for generated code: `string_field<&Entity::Kind>(1, "kind")`.
namespace table {

template <class>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
  using owner = C;
  using type = M;
};

template <auto F>
using owner_t = typename member_of<decltype(F)>::owner;
template <auto F>
using member_t = typename member_of<decltype(F)>::type;

template <auto F>
constexpr FieldInfo string_field(uint32_t number, std::string_view name) {
  using T = owner_t<F>;
  static_assert(std::is_same_v<member_t<F>, std::string>);
  FieldInfo f;
  f.number = number;
  f.kind = FieldKind::kString;
  f.name = name;
  f.str = [](const Message& m) { return const_cast<std::string*>(&(static_cast<const T&>(m).*F)); };
  return f;
}

template <auto F>
constexpr FieldInfo repeated_string_field(uint32_t number, std::string_view name) {
  using T = owner_t<F>;
  using V = std::vector<std::string>;
  static_assert(std::is_same_v<member_t<F>, V>);
  FieldInfo f;
  f.number = number;
  f.kind = FieldKind::kRepeatedString;
  f.name = name;
  f.strs = [](const Message& m) { return const_cast<V*>(&(static_cast<const T&>(m).*F)); };
  return f;
}

template <auto F>
constexpr FieldInfo message_field(uint32_t number, std::string_view name, const MessageInfo* sub) {
  using T = owner_t<F>;
  using Sub = typename member_t<F>::element_type;
  static_assert(std::is_same_v<member_t<F>, std::unique_ptr<Sub>>);
  FieldInfo f;
  f.number = number;
  f.kind = FieldKind::kMessage;
  f.name = name;
  f.sub = sub;
  f.msg = [](const Message& m) -> Message* { return (static_cast<const T&>(m).*F).get(); };
  f.make_msg = [](Message& m) -> Message& {
    auto& p = static_cast<T&>(m).*F;
    if (!p) p = std::make_unique<Sub>();
    return *p;
  };
  return f;
}

template <auto F>
constexpr FieldInfo repeated_message_field(uint32_t number, std::string_view name, const MessageInfo* sub) {
  using T = owner_t<F>;
  using Sub = typename member_t<F>::value_type;
  static_assert(std::is_same_v<member_t<F>, std::vector<Sub>>);
  FieldInfo f;
  f.number = number;
  f.kind = FieldKind::kRepeatedMessage;
  f.name = name;
  f.sub = sub;
  f.count = [](const Message& m) { return (static_cast<const T&>(m).*F).size(); };
  f.at = [](const Message& m, size_t i) -> Message* {
    return const_cast<Sub*>(&(static_cast<const T&>(m).*F)[i]);
  };
  f.add = [](Message& m) -> Message& { return (static_cast<T&>(m).*F).emplace_back(); };
  return f;
}

// The accessors every message type has: its unknown bytes and its size cache.
template <class T>
constexpr MessageInfo message_info(std::string_view full_name, std::span<const FieldInfo> fields) {
  MessageInfo info;
  info.full_name = full_name;
  info.fields = fields;
  info.unknown = [](const Message& m) { return const_cast<std::string*>(&static_cast<const T&>(m).XXX_unrecognized); };
  info.sizecache = [](const Message& m) { return &static_cast<const T&>(m).XXX_sizecache; };
  return info;
}

}  // namespace table
}  // namespace proto
