// Freed messages' blocks kept per thread: a request and a reply a call cost no allocation once
// warm, what is kept stays bounded, and a thread gives all of it back when asked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "protos/inventory.pb.h"

namespace {
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_frees{0};

void* counted_alloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void counted_free(void* p) {
  if (p != nullptr) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

namespace inv = trelvik::quendaris::inventory::v1alpha1;

TEST(MessageBlocks, CallsReuseTheBlocksOfTheOnesBefore) {
  if (!proto::Message::caches_blocks()) GTEST_SKIP() << "sanitizer build: every block goes to the allocator";
  proto::Message::release_thread_cache();
  {
    auto req = std::make_unique<inv::GetEntityRequest>();
    auto reply = std::make_unique<inv::GetEntityReply>();
  }
  const size_t before = g_allocations.load();
  for (int i = 0; i < 1000; ++i) {
    auto req = std::make_unique<inv::GetEntityRequest>();
    auto reply = std::make_unique<inv::GetEntityReply>();
    // Through the base, as the call layer holds them.
    std::unique_ptr<proto::Message> as_base(std::make_unique<inv::Entity>().release());
  }
  // Only the Entity's first block is new.
  EXPECT_LE(g_allocations.load() - before, 1u);
  proto::Message::release_thread_cache();
}

TEST(MessageBlocks, WhatIsKeptIsBoundedAndGivenBack) {
  if (!proto::Message::caches_blocks()) GTEST_SKIP() << "sanitizer build: every block goes to the allocator";
  proto::Message::release_thread_cache();
  constexpr size_t kMany = 1000;
  std::vector<std::unique_ptr<inv::GetEntityRequest>> held;
  for (size_t i = 0; i < kMany; ++i) held.push_back(std::make_unique<inv::GetEntityRequest>());
  const size_t frees_before = g_frees.load();
  for (auto& m : held) m.reset();
  const size_t kept = kMany - (g_frees.load() - frees_before);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 16u);  // a few per size, not everything freed
  const size_t frees_mid = g_frees.load();
  proto::Message::release_thread_cache();
  EXPECT_EQ(g_frees.load() - frees_mid, kept);
}

// A block made on one thread and freed on another is kept by the one that freed it; a thread that
// ends gives back what it kept.
TEST(MessageBlocks, BlocksMayCrossThreads) {
  auto made = std::make_unique<inv::GetEntityReply>();
  std::thread([&] {
    made.reset();
    auto again = std::make_unique<inv::GetEntityReply>();
    again->Reset();
  }).join();
  EXPECT_EQ(made, nullptr);
  const size_t a = g_allocations.load(), f = g_frees.load();
  {
    auto m = std::make_unique<inv::GetEntityReply>();
  }
  // Whatever this thread does, its own count of blocks in and out is balanced after a release.
  proto::Message::release_thread_cache();
  EXPECT_EQ(g_allocations.load() - a, g_frees.load() - f);
}

}  // namespace
