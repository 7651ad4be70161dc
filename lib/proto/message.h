#pragma once
// The interface every generated message type implements, and the codec the call layer uses.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/proto/error.h"

namespace proto {

class Message {
 public:
  virtual ~Message() = default;

  // Messages come and go with every call (a request and a reply each): every thread keeps a few
  // freed blocks of each small size for its next ones, so they cost no trip to the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  // Gives back the blocks the calling thread keeps (a thread that parks would pin them).
  static void release_thread_cache();
  // Whether freed blocks are kept at all: not in sanitizer builds, which must see every block.
  static bool caches_blocks();

  // Sets every field to its default.
  virtual void Reset() = 0;
  // The compact text form ("kind:\"a\" id:\"b\" ").
  virtual std::string String() const = 0;
  // Marks the type as a message; does nothing.
  virtual void ProtoMessage() const {}
  // The gzip-compressed serialized file descriptor and this message's index path in it.
  virtual std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const = 0;

  // Decodes `in` into this message without clearing it first.
  virtual Error XXX_Unmarshal(std::span<const uint8_t> in) = 0;
  // Appends the encoding to `out`. Must follow XXX_Size of the same, unchanged message:
  // nested lengths come from the size caches.
  virtual Error XXX_Marshal(std::string& out, bool deterministic) const = 0;
  // Merges `src` (same type) into this message.
  virtual void XXX_Merge(const Message& src) = 0;
  // The encoded size; stores it and every nested size in the size caches.
  virtual int XXX_Size() const = 0;
  // Empties the unknown bytes of this message and of every nested one.
  virtual void XXX_DiscardUnknown() = 0;
  // The full name the type is registered under ("trelvik.quendaris.inventory.v1alpha1.Entity").
  virtual const char* XXX_FullName() const = 0;
};

// The codec named "proto".
class Codec {
 public:
  static const char* Name() { return "proto"; }
  // Size, then encode. Appends the encoding to `out`; on error `out` is left as it was.
  // A null `m` fails with "proto: Marshal called with nil".
  static Error Marshal(const Message* m, std::string& out);
  // Reset, then decode.
  static Error Unmarshal(std::span<const uint8_t> in, Message* m);
};

}  // namespace proto
