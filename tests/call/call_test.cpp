// The real unary call, in process: UnaryCall streams from its factory, driven through the sans-IO
// transport harness with a ManualClock and a task runner the test steps by hand, serving the
// Inventory binding with an implementation each test scripts. tests/io/blocked_handler_test puts
// the same calls on a real event loop.
#include "server/call/call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/call/support/inventory_calls.h"

namespace {

using namespace std::chrono_literals;
using srvtest::Fields;
using srvtest::grpc_request;
using srvtest::kGetEntityPath;
using srvtest::message;
using srvtest::Reply;
using srvtest::Seen;
using srvtest::seen;
using srvtest::Service;
using srvtest::TransportHarness;
using testing::ElementsAre;
namespace inv = srvtest::inv;

// Tasks wait here until the test runs them: run(), then complete(), as a loop does.
class SteppedRunner final : public rpc::TaskRunner {
 public:
  void enqueue_task(rpc::Task* t) override { queued.push_back(t); }
  // Runs every queued task (and those queued meanwhile); returns how many ran.
  size_t run_all() {
    size_t n = 0;
    while (!queued.empty()) {
      rpc::Task* t = queued.front();
      queued.pop_front();
      t->run();
      t->complete();
      ++n;
    }
    return n;
  }
  std::deque<rpc::Task*> queued;
};

// A harness whose streams are real calls on a stepped runner.
class CallTest : public testing::Test {
 protected:
  CallTest() {
    h.factory = &calls;
    h.handshake();
    EXPECT_TRUE(h.setup_ok);
  }
  ~CallTest() override {
    // Every call has ended before its connection goes.
    runner.run_all();
    h.transport.close();
    EXPECT_EQ(h.transport.live_streams(), 0u);
  }

  // A request on `id` with the given fields and request bytes (END_STREAM after them).
  void call(uint32_t id, const Fields& fields, std::string_view bytes) {
    h.client.headers(id, fields, false);
    h.client.data(id, bytes, true);
    h.send();
  }
  Seen finish(uint32_t id) {
    runner.run_all();
    h.write();
    return seen(h, id);
  }

  Service service;
  SteppedRunner runner;
  srvtest::RecordingDiagnostics call_log;  // the call layer's own lines
  rpc::UnaryCallFactory calls{service.registry(), runner, call_log};
  TransportHarness h;
};

const std::string kService = "trelvik.quendaris.inventory.v1alpha1.Inventory";

TEST_F(CallTest, EmptyReplyIsFiveZeroBytesThenOk) {
  call(1, grpc_request(), message(0, 0));
  EXPECT_EQ(runner.queued.size(), 1u);  // the handler waits for the runner
  EXPECT_EQ(service.impl->calls.load(), 0);
  Seen s = finish(1);
  EXPECT_EQ(service.impl->calls.load(), 1);
  EXPECT_THAT(s.frames, ElementsAre("HEADERS s=1 END_HEADERS", "DATA s=1 len=5", "HEADERS s=1 END_STREAM END_HEADERS"));
  EXPECT_THAT(s.data, ElementsAre(std::string(5, '\0')));
  EXPECT_EQ(s.status, "0");
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

TEST_F(CallTest, ReplyFramesItsEncoding) {
  service.impl->script = [](rpc::CallContext&) {
    auto r = std::make_unique<inv::GetEntityReply>();
    r->Entity = std::make_unique<inv::Entity>();
    r->Entity->Kind = "sku";
    return Reply{std::move(r), rpc::Error()};
  };
  call(1, grpc_request(), message(0, 0));
  Seen s = finish(1);
  ASSERT_EQ(s.data.size(), 1u);
  // 7 bytes: field 1 (entity), 5 bytes long, holding field 1 (kind) "sku": 0a 05 0a 03 73 6b 75.
  EXPECT_EQ(s.data[0], message(0, 7, std::string("\x0a\x05\x0a\x03sku", 7)));
  EXPECT_EQ(s.status, "0");
}

// A reply that cannot be encoded ends the call with INTERNAL, and the call layer says so on its
// own diagnostics, the one line the server writes at the default settings.
TEST_F(CallTest, AReplyThatCannotBeEncodedIsReportedOnTheCallsDiagnostics) {
  service.impl->script = [](rpc::CallContext&) {
    auto r = std::make_unique<inv::GetEntityReply>();
    r->Entity = std::make_unique<inv::Entity>();
    r->Entity->Kind = "\xff";  // not UTF-8: a proto3 string cannot carry it
    return Reply{std::move(r), rpc::Error()};
  };
  call(1, grpc_request(), message(0, 0));
  Seen s = finish(1);
  EXPECT_TRUE(s.data.empty());
  EXPECT_EQ(s.status, "13");
  const std::vector<std::string> lines = call_log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("ERROR: grpc: server failed to encode response:  rpc error: code = Internal desc = "
                                            "grpc: error while marshaling: "));
  EXPECT_THAT(h.diagnostics.take(), testing::IsEmpty()) << "the transport says nothing of it";
}

TEST_F(CallTest, RequestsThatReachTheHandler) {
  struct Row {
    const char* name;
    Fields fields;
    std::string bytes;
  };
  const std::string path(kGetEntityPath);
  Fields json = grpc_request();
  for (auto& [n, v] : json)
    if (n == "content-type") v = "application/grpc+json";
  const Row rows[] = {
      {"path without its leading slash", grpc_request(path.substr(1)), message(0, 0)},
      {"identity encoding", grpc_request(path, {{"grpc-encoding", "identity"}}), message(0, 0)},
      {"json subtype, decoded as protobuf", json, message(0, 3, "\x12\x01x")},
      {"a second message is never read", grpc_request(), message(0, 0) + message(7, 1, "z")},
  };
  uint32_t id = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = service.impl->calls.load();
    call(id, r.fields, r.bytes);
    Seen s = finish(id);
    EXPECT_EQ(service.impl->calls.load() - before, 1);
    EXPECT_EQ(s.status, "0");
    EXPECT_THAT(s.data, ElementsAre(std::string(5, '\0')));
    id += 2;
  }
}

// Every way a call ends with a status before or instead of a reply: trailers only, no handler
// unless the row says so.
struct StatusCase {
  const char* name;
  std::string path;
  Fields extra;
  std::string bytes;  // the request data, END_STREAM after it
  std::function<Reply(rpc::CallContext&)> script;
  int handler_calls;
  const char* status;
  std::string message;
};

TEST_F(CallTest, StatusesOfFailedCalls) {
  const std::string path(kGetEntityPath);
  auto fails_with = [](rpc::Error e) { return [e](rpc::CallContext&) { return Reply{nullptr, e}; }; };
  const StatusCase cases[] = {
      {"unknown service", "/no.such.Service/GetEntity", {}, message(0, 0), nullptr, 0, "12",
       "unknown service no.such.Service"},
      {"two leading slashes", "/" + path, {}, message(0, 0), nullptr, 0, "12", "unknown service /" + kService},
      {"unknown method", "/" + kService + "/getEntity", {}, message(0, 0), nullptr, 0, "12",
       "unknown method getEntity for service " + kService},
      {"empty method", "/" + kService + "/", {}, message(0, 0), nullptr, 0, "12",
       "unknown method  for service " + kService},
      {"no slash", "/GetEntity", {}, message(0, 0), nullptr, 0, "8", "malformed method name: \"/GetEntity\""},
      {"empty path", "", {}, message(0, 0), nullptr, 0, "8", "malformed method name: \"\""},
      {"gzip", path, {{"grpc-encoding", "gzip"}}, message(0, 0), nullptr, 0, "12",
       "grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
      {"Identity", path, {{"grpc-encoding", "Identity"}}, message(0, 0), nullptr, 0, "12",
       "grpc: Decompressor is not installed for grpc-encoding \"Identity\""},
      {"compressed flag", path, {}, message(1, 0), nullptr, 0, "13",
       "grpc: compressed flag set with identity or empty encoding"},
      {"compressed flag, identity", path, {{"grpc-encoding", "identity"}}, message(1, 2, "ab"), nullptr, 0, "13",
       "grpc: compressed flag set with identity or empty encoding"},
      {"flag 2", path, {}, message(2, 1, "x"), nullptr, 0, "13", "grpc: received unexpected payload format 2"},
      {"flag 255", path, {}, message(255, 0), nullptr, 0, "13", "grpc: received unexpected payload format 255"},
      {"one byte over the limit", path, {}, message(1, 4194305), nullptr, 0, "8",
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"largest length", path, {}, message(0, 4294967295u), nullptr, 0, "8",
       "grpc: received message larger than max (4294967295 vs. 4194304)"},
      {"end before the message", path, {}, "", nullptr, 0, "13", "grpc: the request ended before its message"},
      {"end inside the prefix", path, {}, message(0, 3).substr(0, 3), nullptr, 0, "13",
       "grpc: the request ended inside its message"},
      {"end inside the payload", path, {}, message(0, 3, "ab"), nullptr, 0, "13",
       "grpc: the request ended inside its message"},
      {"handler status", path, {}, message(0, 0), fails_with(rpc::Error::from_status(rpc::Code::NotFound, "no such entity")),
       1, "5", "no such entity"},
      {"handler plain error", path, {}, message(0, 0), fails_with(rpc::Error::plain("disk on fire")), 1, "2",
       "disk on fire"},
      {"handler returns its context's error", path, {}, message(0, 0),
       [](rpc::CallContext& ctx) {
         ctx.cancel();
         return Reply{std::make_unique<inv::GetEntityReply>(), ctx.err()};
       },
       1, "2", "context canceled"},
  };
  uint32_t id = 1;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    service.impl->script = c.script;
    const int before = service.impl->calls.load();
    call(id, grpc_request(c.path, c.extra), c.bytes);
    Seen s = finish(id);
    EXPECT_EQ(service.impl->calls.load() - before, c.handler_calls);
    EXPECT_TRUE(s.data.empty());
    EXPECT_TRUE(s.trailers_only);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.message, c.message);
    id += 2;
  }
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

// Consecutive calls of one factory share the route last found: each call still goes where its
// own path leads, whatever the call before it named.
TEST_F(CallTest, EachCallIsRoutedByItsOwnPath) {
  const std::string path(kGetEntityPath);
  struct Row {
    const char* name;
    std::string path;
    Fields extra;
    const char* status;
    int handler_calls;
  };
  const Row rows[] = {
      {"known", path, {}, "0", 1},
      {"known again", path, {}, "0", 1},
      {"unknown method of the same service", "/" + kService + "/GetEntitx", {}, "12", 0},
      {"known after an unknown method", path, {}, "0", 1},
      {"a longer path", path + "s", {}, "12", 0},
      {"a shorter path", path.substr(0, path.size() - 1), {}, "12", 0},
      {"without the leading slash", path.substr(1), {}, "0", 1},
      {"unknown service", "/no.such.Service/GetEntity", {}, "12", 0},
      {"known, gzip", path, {{"grpc-encoding", "gzip"}}, "12", 0},
      {"known", path, {}, "0", 1},
      {"known, gzip after a known call", path, {{"grpc-encoding", "gzip"}}, "12", 0},
      {"no slash", "/GetEntity", {}, "8", 0},
      {"known at the end", path, {}, "0", 1},
  };
  uint32_t id = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = service.impl->calls.load();
    call(id, grpc_request(r.path, r.extra), message(0, 0));
    Seen s = finish(id);
    EXPECT_EQ(service.impl->calls.load() - before, r.handler_calls);
    EXPECT_EQ(s.status, r.status);
    id += 2;
  }
}

TEST_F(CallTest, LargestAcceptedMessageReachesTheHandler) {
  // 4194304 payload bytes: one unknown length-delimited field (15) of 4194299 bytes.
  constexpr uint32_t kLimit = 4194304;
  constexpr uint32_t kField = kLimit - 5;
  std::string head = message(0, kLimit) + "\x7a";
  for (uint32_t v = kField; v != 0; v >>= 7) head += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
  ASSERT_EQ(head.size(), 5u + 5u);
  h.client.headers(1, grpc_request(), false);
  h.client.data(1, head);
  h.send();
  // The whole message is credited to the client's windows as soon as its length is known.
  h.write();
  h.client.data_of(1, kField, true);
  h.send();
  Seen s = finish(1);
  EXPECT_EQ(service.impl->calls.load(), 1);
  EXPECT_EQ(s.status, "0");
  EXPECT_THAT(s.data, ElementsAre(std::string(5, '\0')));
}

TEST_F(CallTest, DeadlinePassingWhileTheMessageIsAwaited) {
  h.client.headers(1, grpc_request(kGetEntityPath, {{"grpc-timeout", "100m"}}), false);
  h.client.data(1, message(0, 4, "ab"));  // half the payload
  h.send();
  h.clock.advance(99ms);
  h.transport.on_timer();
  h.write();
  EXPECT_EQ(seen(h, 1).status, std::nullopt);
  h.clock.advance(1ms);
  h.transport.on_timer();
  Seen s = finish(1);
  EXPECT_EQ(service.impl->calls.load(), 0);
  EXPECT_TRUE(s.trailers_only);
  EXPECT_EQ(s.status, "4");
  EXPECT_EQ(s.message, "context deadline exceeded");
}

TEST_F(CallTest, DeadlinePassingDuringTheHandlerDoesNotStopTheReply) {
  // Nothing interrupts a handler: what it returns is sent, even past the deadline; its context
  // says the deadline has passed, and returning that error makes the call UNKNOWN.
  struct Row {
    bool return_context_error;
    const char* status;
    std::string message;
    size_t data_frames;
  };
  const Row rows[] = {{false, "0", "", 1}, {true, "2", "context deadline exceeded", 0}};
  uint32_t id = 1;
  for (const Row& row : rows) {
    std::optional<bool> done_in_handler;
    service.impl->script = [&](rpc::CallContext& ctx) {
      h.clock.advance(2s);
      h.transport.on_timer();
      done_in_handler = ctx.done();
      return Reply{std::make_unique<inv::GetEntityReply>(), row.return_context_error ? ctx.err() : rpc::Error()};
    };
    call(id, grpc_request(kGetEntityPath, {{"grpc-timeout", "1S"}}), message(0, 0));
    Seen s = finish(id);
    EXPECT_EQ(done_in_handler, true);
    EXPECT_EQ(s.status, row.status);
    EXPECT_EQ(s.message, row.message);
    EXPECT_EQ(s.data.size(), row.data_frames);
    id += 2;
  }
}

TEST_F(CallTest, ResetDuringTheHandlerCancelsItsContextAndNothingIsSentAfter) {
  call(1, grpc_request(), message(0, 0));
  ASSERT_EQ(runner.queued.size(), 1u);
  h.write();
  const size_t frames_before = h.server.frames().size();
  std::optional<bool> done_in_handler;
  std::string err_in_handler;
  service.impl->script = [&](rpc::CallContext& ctx) {
    done_in_handler = ctx.done();
    err_in_handler = ctx.err().text();
    return Reply{std::make_unique<inv::GetEntityReply>(), rpc::Error()};
  };
  h.client.rst_stream(1, h2::ErrorCode::kCancel);
  h.send();
  finish(1);
  EXPECT_EQ(service.impl->calls.load(), 1);  // the implementation still runs to its end
  EXPECT_EQ(done_in_handler, true);
  EXPECT_EQ(err_in_handler, "context canceled");
  for (size_t i = frames_before; i < h.server.frames().size(); ++i) EXPECT_NE(h.server.frames()[i].stream, 1u) << h.server.frames()[i].summary();
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

TEST_F(CallTest, ResetWhileTheMessageIsAwaitedEndsTheCallSilently) {
  h.client.headers(1, grpc_request(), false);
  h.client.data(1, message(0, 10, "abc"));
  h.send();
  h.write();
  const size_t frames_before = h.server.frames().size();
  h.client.rst_stream(1, h2::ErrorCode::kCancel);
  h.send();
  finish(1);
  EXPECT_EQ(runner.queued.size(), 0u);
  EXPECT_EQ(service.impl->calls.load(), 0);
  for (size_t i = frames_before; i < h.server.frames().size(); ++i) EXPECT_NE(h.server.frames()[i].stream, 1u) << h.server.frames()[i].summary();
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

TEST_F(CallTest, ConnectionClosingDuringTheHandlerEndsTheCall) {
  call(1, grpc_request(), message(0, 0));
  h.write();
  const size_t frames_before = h.server.frames().size();
  h.transport.close();
  std::optional<bool> done_in_handler;
  service.impl->script = [&](rpc::CallContext& ctx) {
    done_in_handler = ctx.done();
    return Reply{std::make_unique<inv::GetEntityReply>(), rpc::Error()};
  };
  finish(1);
  EXPECT_EQ(service.impl->calls.load(), 1);
  EXPECT_EQ(done_in_handler, true);
  EXPECT_EQ(h.server.frames().size(), frames_before);
  EXPECT_EQ(h.transport.live_streams(), 0u);
}

}  // namespace
