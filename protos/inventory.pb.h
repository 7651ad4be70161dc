#pragma once
// Messages, embedded descriptor, registrations and service binding of protos/inventory.proto.
//
// Each message is a plain record with public fields. The wire operations (XXX_*) delegate to the
// table-driven runtime in lib/proto with the type's information record. Getters come twice: as
// members, and as static helpers that accept an absent (null) message and then yield the default.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/proto/message.h"
#include "lib/proto/message_info.h"
#include "server/transport/context.h"
#include "server/call/service.h"
#include "server/wire/status.h"

namespace trelvik::quendaris::inventory::v1alpha1 {

// The schema file's name: its registry key and the service's metadata.
inline constexpr std::string_view kInventoryProtoFileName = "protos/inventory.proto";

// The size caches are written with 32-bit atomic stores (std::atomic_ref).
inline constexpr size_t kSizeCacheAlignment = std::atomic_ref<int32_t>::required_alignment;

struct Entity final : public proto::Message {
  std::string Kind;
  std::string Id;
  std::string XXX_unrecognized;
  alignas(kSizeCacheAlignment) mutable int32_t XXX_sizecache = 0;

  Entity() = default;
  Entity(const Entity&) = default;
  Entity& operator=(const Entity&) = default;
  Entity(Entity&&) noexcept = default;
  Entity& operator=(Entity&&) noexcept = default;
  ~Entity() override;  // hands long strings' storage back for reuse

  const std::string& GetKind() const { return Kind; }
  const std::string& GetId() const { return Id; }
  static const std::string& GetKind(const Entity* m);
  static const std::string& GetId(const Entity* m);

  void Reset() override;
  std::string String() const override;
  static std::string String(const Entity* m);  // "<nil>" for an absent message
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override;  // index path [2]
  proto::Error XXX_Unmarshal(std::span<const uint8_t> in) override;
  proto::Error XXX_Marshal(std::string& out, bool deterministic) const override;
  void XXX_Merge(const proto::Message& src) override;  // a source of another type changes nothing
  int XXX_Size() const override;
  void XXX_DiscardUnknown() override;
  const char* XXX_FullName() const override;
};

struct Fact final : public proto::Message {
  std::string Name;
  std::string Value;
  std::string XXX_unrecognized;
  alignas(kSizeCacheAlignment) mutable int32_t XXX_sizecache = 0;

  Fact() = default;
  Fact(const Fact&) = default;
  Fact& operator=(const Fact&) = default;
  Fact(Fact&&) noexcept = default;
  Fact& operator=(Fact&&) noexcept = default;
  ~Fact() override;  // hands long strings' storage back for reuse

  const std::string& GetName() const { return Name; }
  const std::string& GetValue() const { return Value; }
  static const std::string& GetName(const Fact* m);
  static const std::string& GetValue(const Fact* m);

  void Reset() override;
  std::string String() const override;
  static std::string String(const Fact* m);
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override;  // index path [3]
  proto::Error XXX_Unmarshal(std::span<const uint8_t> in) override;
  proto::Error XXX_Marshal(std::string& out, bool deterministic) const override;
  void XXX_Merge(const proto::Message& src) override;
  int XXX_Size() const override;
  void XXX_DiscardUnknown() override;
  const char* XXX_FullName() const override;
};

// Inside the next two records the member `Entity` hides the type of the same name, so the type is
// always spelled v1alpha1::Entity there.
struct GetEntityRequest final : public proto::Message {
  std::unique_ptr<v1alpha1::Entity> Entity;  // absent (null) by default
  std::vector<std::string> IncludeFacts;
  std::string XXX_unrecognized;
  alignas(kSizeCacheAlignment) mutable int32_t XXX_sizecache = 0;

  GetEntityRequest() = default;
  GetEntityRequest(const GetEntityRequest& other);  // deep copy
  GetEntityRequest& operator=(const GetEntityRequest& other);
  GetEntityRequest(GetEntityRequest&&) noexcept = default;
  GetEntityRequest& operator=(GetEntityRequest&&) noexcept = default;
  ~GetEntityRequest() override;  // hands long strings' storage back for reuse

  const v1alpha1::Entity* GetEntity() const { return Entity.get(); }
  const std::vector<std::string>& GetIncludeFacts() const { return IncludeFacts; }
  static const v1alpha1::Entity* GetEntity(const GetEntityRequest* m);
  static const std::vector<std::string>& GetIncludeFacts(const GetEntityRequest* m);

  void Reset() override;
  std::string String() const override;
  static std::string String(const GetEntityRequest* m);
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override;  // index path [0]
  proto::Error XXX_Unmarshal(std::span<const uint8_t> in) override;
  proto::Error XXX_Marshal(std::string& out, bool deterministic) const override;
  void XXX_Merge(const proto::Message& src) override;
  int XXX_Size() const override;
  void XXX_DiscardUnknown() override;
  const char* XXX_FullName() const override;
};

struct GetEntityReply final : public proto::Message {
  std::unique_ptr<v1alpha1::Entity> Entity;  // absent (null) by default
  std::vector<Fact> Facts;
  std::string XXX_unrecognized;
  alignas(kSizeCacheAlignment) mutable int32_t XXX_sizecache = 0;

  GetEntityReply() = default;
  GetEntityReply(const GetEntityReply& other);  // deep copy
  GetEntityReply& operator=(const GetEntityReply& other);
  GetEntityReply(GetEntityReply&&) noexcept = default;
  GetEntityReply& operator=(GetEntityReply&&) noexcept = default;
  ~GetEntityReply() override;  // hands long strings' storage back for reuse

  const v1alpha1::Entity* GetEntity() const { return Entity.get(); }
  const std::vector<Fact>& GetFacts() const { return Facts; }
  static const v1alpha1::Entity* GetEntity(const GetEntityReply* m);
  static const std::vector<Fact>& GetFacts(const GetEntityReply* m);

  void Reset() override;
  std::string String() const override;
  static std::string String(const GetEntityReply* m);
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const override;  // index path [1]
  proto::Error XXX_Unmarshal(std::span<const uint8_t> in) override;
  proto::Error XXX_Marshal(std::string& out, bool deterministic) const override;
  void XXX_Merge(const proto::Message& src) override;
  int XXX_Size() const override;
  void XXX_DiscardUnknown() override;
  const char* XXX_FullName() const override;
};

// The runtime information records: each type's field table, constant-initialised.
extern const proto::MessageInfo xxx_messageInfo_GetEntityRequest;
extern const proto::MessageInfo xxx_messageInfo_GetEntityReply;
extern const proto::MessageInfo xxx_messageInfo_Entity;
extern const proto::MessageInfo xxx_messageInfo_Fact;

// The serialized FileDescriptorProto of protos/inventory.proto as one gzip member. The suffix is
// the first 8 bytes of SHA-256("protos/inventory.proto") in hex. Its bytes, with their length,
// are what Descriptor() returns first.
extern const uint8_t fileDescriptor_1a8706afd37ce83a[];

// ---- Service binding ----

inline constexpr std::string_view Inventory_ServiceName = "trelvik.quendaris.inventory.v1alpha1.Inventory";
inline constexpr std::string_view Inventory_GetEntity_FullMethodName =
    "/trelvik.quendaris.inventory.v1alpha1.Inventory/GetEntity";

// What an implementation of the Inventory service provides.
class InventoryServer : public rpc::ServiceImpl {
 public:
  // A null reply with no error is passed on as an absent reply, which the codec refuses to encode.
  virtual std::pair<std::unique_ptr<GetEntityReply>, rpc::Error> GetEntity(rpc::CallContext& ctx,
                                                                          const GetEntityRequest* in) = 0;
};

// Serves one GetEntity call: decodes into a new GetEntityRequest with `dec` (returning its error,
// with no reply, when it fails), then calls GetEntity of `srv`, through `interceptor` when one is
// given, and returns the reply and error as they come.
rpc::HandlerResult Inventory_GetEntity_Handler(rpc::ServiceImpl* srv, rpc::CallContext& ctx, const rpc::DecodeFunc& dec,
                                               const rpc::UnaryServerInterceptor* interceptor);

// The service record: name, handler interface, the one method, no streams, the schema file. It
// refers to a record built on first use, which RegisterInventoryServer reaches directly, so
// registering works from any static initialiser.
extern const rpc::ServiceDesc& Inventory_serviceDesc;

// Hands the service record and `srv` to the server's service registration.
void RegisterInventoryServer(rpc::ServiceRegistrar& s, std::shared_ptr<InventoryServer> srv);

}  // namespace trelvik::quendaris::inventory::v1alpha1
