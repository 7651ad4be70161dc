// The Inventory service binding (protos/inventory.pb): the service record, registration and the
// GetEntity method handler with and without an interceptor.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "protos/inventory.pb.h"
#include "lib/base/clock.h"
#include "tests/support/bytes.h"

namespace trelvik::quendaris::inventory::v1alpha1 {
namespace {

using testsupport::as_span;
using testsupport::from_hex;

// Records what GetEntity saw and answers with what the test set up.
class FakeServer final : public InventoryServer {
 public:
  // Both halves of the returned pair come from the fields below, independently of each other, so a
  // test can ask for a reply with an error, neither, or just one of them.
  std::pair<std::unique_ptr<GetEntityReply>, rpc::Error> GetEntity(rpc::CallContext& ctx,
                                                                  const GetEntityRequest* in) override {
    ++calls;
    last_ctx = &ctx;
    last_request = in;
    // The text is taken during the call because the handler owns the request; afterwards
    // last_request is good only for comparing addresses. The static String also accepts null,
    // giving "<nil>" instead of dereferencing it.
    seen = GetEntityRequest::String(in);
    // Each call hands out a fresh copy of reply, so one fake can serve several handler calls
    // within a test.
    return {reply_null ? nullptr : std::make_unique<GetEntityReply>(reply), error};
  }

  int calls = 0;
  rpc::CallContext* last_ctx = nullptr;
  const GetEntityRequest* last_request = nullptr;
  std::string seen;
  GetEntityReply reply;
  bool reply_null = false;
  rpc::Error error;
};

// Derives from ServiceImpl but not from InventoryServer, which makes it the wrong kind of
// implementation for both the handler and ServiceDesc::implements.
class OtherService final : public rpc::ServiceImpl {};

// A request that is not a GetEntityRequest, for the continuation's type check.
struct Stranger final : proto::Message {
  void Reset() override {}
  std::string String() const override { return ""; }
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override { return {}; }
  proto::Error XXX_Unmarshal(std::span<const uint8_t>) override { return {}; }
  proto::Error XXX_Marshal(std::string&, bool) const override { return {}; }
  void XXX_Merge(const proto::Message&) override {}
  int XXX_Size() const override { return 0; }
  void XXX_DiscardUnknown() override {}
  const char* XXX_FullName() const override { return "test.Stranger"; }
};

class Handler : public ::testing::Test {
 protected:
  // The decode function the call layer would hand over: decode `payload` with the codec.
  rpc::DecodeFunc decoder(std::string payload) {
    // The payload is captured by value, since the parameter is gone by the time the handler runs
    // the function. The fixture is captured by pointer and has to outlive it. Counting comes
    // before decoding, so a failed decode is counted too.
    return [this, payload](proto::Message* m) -> rpc::Error {
      ++decode_calls;
      decoded_into = m;
      // The type is checked here, while the message is certainly alive; tests read only the
      // resulting flag.
      decoded_a_request = dynamic_cast<GetEntityRequest*>(m) != nullptr;
      // An Error converts to true when it holds a failure. The codec's text is then wrapped in an
      // Internal status, which is where the "grpc: error unmarshalling request: " prefix expected
      // by the tests comes from.
      if (proto::Error e = proto::Codec::Unmarshal(as_span(payload), m))
        return rpc::Error::from_status(rpc::Code::Internal, "grpc: error unmarshalling request: " + e.text());
      return rpc::Error();
    };
  }

  rpc::ManualClock clock;
  // Built from clock, so clock has to stay declared above it: members are initialised in
  // declaration order.
  rpc::CallContext ctx{clock, std::nullopt, rpc::Metadata(), "127.0.0.1:1234"};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  int decode_calls = 0;
  proto::Message* decoded_into = nullptr;  // only compared: the handler owns the request
  bool decoded_a_request = false;
};

TEST_F(Handler, DecodesIntoANewRequestAndCallsGetEntity) {
  server->reply.Facts.emplace_back();
  server->reply.Facts[0].Name = "n";
  // The payload holds field 1 with three bytes, 0A 01 61, which is an entity of kind "a", followed
  // by field 2 with the one byte 78, "x". The null last argument means no interceptor.
  rpc::HandlerResult r = Inventory_GetEntity_Handler(server.get(), ctx, decoder(from_hex("0A 03 0A 01 61 12 01 78")),
                                                     nullptr);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(decode_calls, 1);
  ASSERT_NE(decoded_into, nullptr);
  EXPECT_TRUE(decoded_a_request);
  EXPECT_EQ(server->calls, 1);
  EXPECT_EQ(server->last_ctx, &ctx);
  // Only addresses are compared, as the request may already be destroyed at this point.
  EXPECT_EQ(server->last_request, decoded_into);  // the request decoded is the one GetEntity gets
  EXPECT_EQ(server->seen, "entity:<kind:\"a\" > include_facts:\"x\" ");
  ASSERT_NE(r.reply, nullptr);
  EXPECT_EQ(r.reply->String(), "facts:<name:\"n\" > ");
  EXPECT_NE(dynamic_cast<GetEntityReply*>(r.reply.get()), nullptr);
}

TEST_F(Handler, EmptyPayloadIsAnEmptyRequest) {
  rpc::HandlerResult r = Inventory_GetEntity_Handler(server.get(), ctx, decoder(""), nullptr);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(server->calls, 1);
  EXPECT_EQ(server->seen, "");
  std::string out;
  // Marshal returns an Error, so false is success. A reply with nothing set encodes to zero bytes.
  ASSERT_FALSE(proto::Codec::Marshal(r.reply.get(), out));
  EXPECT_TRUE(out.empty());
}

TEST_F(Handler, DecodeFailureNeverReachesGetEntity) {
  // 0A 01 announces an entity one byte long and then stops, so decoding fails with "unexpected
  // EOF" and the server is never called.
  rpc::HandlerResult r = Inventory_GetEntity_Handler(server.get(), ctx, decoder(from_hex("0A 01")), nullptr);
  EXPECT_EQ(server->calls, 0);
  EXPECT_EQ(r.reply, nullptr);
  ASSERT_TRUE(r.error.has_status());
  EXPECT_EQ(r.error.status().code, static_cast<uint32_t>(rpc::Code::Internal));
  EXPECT_EQ(r.error.status().message, "grpc: error unmarshalling request: unexpected EOF");
}

TEST_F(Handler, ResultsPassThroughAsTheyAre) {
  server->reply_null = true;
  // A null reply without an error is not turned into a failure by the handler; it shows up only
  // when the reply is marshalled, as the check below demonstrates.
  rpc::HandlerResult absent = Inventory_GetEntity_Handler(server.get(), ctx, decoder(""), nullptr);
  EXPECT_FALSE(absent.error);
  EXPECT_EQ(absent.reply, nullptr);
  std::string out;
  EXPECT_EQ(proto::Codec::Marshal(absent.reply.get(), out).text(), "proto: Marshal called with nil");

  server->reply_null = false;
  // With reply_null cleared, the fake returns a reply and an error together, and the handler has
  // to pass on both.
  server->error = rpc::Error::from_status(rpc::Code::NotFound, "no such entity");
  rpc::HandlerResult failed = Inventory_GetEntity_Handler(server.get(), ctx, decoder(""), nullptr);
  EXPECT_EQ(failed.error.text(), "rpc error: code = NotFound desc = no such entity");
  EXPECT_NE(failed.reply, nullptr);  // the call layer ignores a reply that comes with an error

  // An error without a status keeps its bare text; no "rpc error: code = ..." wrapper is added on
  // the way through.
  server->error = rpc::Error::plain("plain failure");
  EXPECT_EQ(Inventory_GetEntity_Handler(server.get(), ctx, decoder(""), nullptr).error.text(), "plain failure");
}

TEST_F(Handler, InterceptorGetsInfoAndAContinuation) {
  int intercepted = 0;
  // Checks run inside the interceptor because only there can the state between decoding and
  // GetEntity be seen: the request is already decoded, yet the server's call count is still 0.
  // Calling next then raises it to 1.
  const rpc::UnaryServerInterceptor interceptor = [&](rpc::CallContext& c, proto::Message* req,
                                                      const rpc::UnaryServerInfo& info,
                                                      const rpc::UnaryHandler& next) -> rpc::HandlerResult {
    ++intercepted;
    EXPECT_EQ(&c, &ctx);
    EXPECT_EQ(req, decoded_into);
    EXPECT_EQ(info.server, server.get());
    EXPECT_EQ(info.full_method, "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity");
    EXPECT_EQ(server->calls, 0);  // GetEntity runs only through the continuation
    return next(c, req);
  };
  rpc::HandlerResult r =
      Inventory_GetEntity_Handler(server.get(), ctx, decoder(from_hex("12 01 79")), &interceptor);
  EXPECT_EQ(intercepted, 1);
  EXPECT_EQ(server->calls, 1);
  EXPECT_EQ(server->seen, "include_facts:\"y\" ");
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.reply, nullptr);
}

TEST_F(Handler, InterceptorResultIsReturnedAsIs) {
  // Never calls next, so GetEntity does not run and the refusal itself becomes the handler's
  // result.
  const rpc::UnaryServerInterceptor refuse = [](rpc::CallContext&, proto::Message*, const rpc::UnaryServerInfo&,
                                                const rpc::UnaryHandler&) -> rpc::HandlerResult {
    return {nullptr, rpc::Error::from_status(rpc::Code::PermissionDenied, "no")};
  };
  rpc::HandlerResult r = Inventory_GetEntity_Handler(server.get(), ctx, decoder(""), &refuse);
  EXPECT_EQ(server->calls, 0);
  EXPECT_EQ(r.reply, nullptr);
  EXPECT_EQ(r.error.text(), "rpc error: code = PermissionDenied desc = no");

  // Decoding still comes first: a bad request never reaches the interceptor.
  int intercepted = 0;
  const rpc::UnaryServerInterceptor count = [&](rpc::CallContext& c, proto::Message* req, const rpc::UnaryServerInfo&,
                                                const rpc::UnaryHandler& next) {
    ++intercepted;
    return next(c, req);
  };
  // 0E is 14, that is field 1 with wire type 6 (1 * 8 + 6), which the decoder cannot skip. The
  // error is returned before the interceptor is consulted, so the counter stays 0.
  rpc::HandlerResult bad = Inventory_GetEntity_Handler(server.get(), ctx, decoder(from_hex("0E")), &count);
  EXPECT_EQ(intercepted, 0);
  EXPECT_EQ(bad.error.status().message, "grpc: error unmarshalling request: proto: can't skip unknown wire type 6");
}

TEST_F(Handler, ContinuationRefusesARequestOfAnotherType) {
  Stranger stranger;
  // Drops the decoded request and passes a Stranger on instead. The continuation receives a plain
  // proto::Message, so it has to check the actual type before calling GetEntity.
  const rpc::UnaryServerInterceptor swap = [&](rpc::CallContext& c, proto::Message*, const rpc::UnaryServerInfo&,
                                               const rpc::UnaryHandler& next) { return next(c, &stranger); };
  rpc::HandlerResult r = Inventory_GetEntity_Handler(server.get(), ctx, decoder(""), &swap);
  EXPECT_EQ(server->calls, 0);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.reply, nullptr);
}

TEST_F(Handler, RefusesAnImplementationOfAnotherService) {
  OtherService other;
  // The implementation's type is checked before anything is decoded, hence the decode count of 0
  // below.
  rpc::HandlerResult r = Inventory_GetEntity_Handler(&other, ctx, decoder(""), nullptr);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(decode_calls, 0);
}

TEST(ServiceDesc, Record) {
  const rpc::ServiceDesc& d = Inventory_serviceDesc;
  EXPECT_EQ(d.service_name, "trelvik.quendaris.inventory.v1alpha1.Inventory");
  EXPECT_EQ(d.service_name.size(), 46u);
  EXPECT_EQ(d.handler_type, "InventoryServer");
  ASSERT_EQ(d.methods.size(), 1u);
  EXPECT_EQ(d.methods[0].method_name, "GetEntity");
  EXPECT_EQ(d.methods[0].handler, &Inventory_GetEntity_Handler);
  EXPECT_TRUE(d.streams.empty());
  EXPECT_EQ(d.metadata, "protos/inventory.proto");
  // One slash, the 46 characters of the service name, another slash and the 9 of "GetEntity" make
  // 57.
  EXPECT_EQ(Inventory_GetEntity_FullMethodName.size(), 57u);

  FakeServer impl;
  OtherService other;
  // The check goes by the object's dynamic type: a FakeServer passes through its InventoryServer
  // base, while another service and null are both rejected.
  EXPECT_TRUE(d.implements(&impl));
  EXPECT_FALSE(d.implements(&other));
  EXPECT_FALSE(d.implements(nullptr));
}

TEST(ServiceDesc, RegisterHandsOverTheRecordAndTheImplementation) {
  // Keeps the descriptor's address rather than a copy, so the test can tell that the global record
  // itself was handed over. The implementation is held through a shared_ptr, and comparing raw
  // pointers shows it is the same object.
  struct Registrar final : rpc::ServiceRegistrar {
    void register_service(const rpc::ServiceDesc& desc, std::shared_ptr<rpc::ServiceImpl> impl) override {
      ++calls;
      got_desc = &desc;
      got_impl = std::move(impl);
    }
    int calls = 0;
    const rpc::ServiceDesc* got_desc = nullptr;
    std::shared_ptr<rpc::ServiceImpl> got_impl;
  };
  Registrar registrar;
  auto impl = std::make_shared<FakeServer>();
  RegisterInventoryServer(registrar, impl);
  EXPECT_EQ(registrar.calls, 1);
  EXPECT_EQ(registrar.got_desc, &Inventory_serviceDesc);
  EXPECT_EQ(registrar.got_impl.get(), impl.get());
}

}  // namespace
}  // namespace trelvik::quendaris::inventory::v1alpha1
