#include "protos/inventory.pb.h"

#include <typeinfo>

#include "lib/proto/decode.h"
#include "lib/proto/long_strings.h"
#include "lib/proto/encode.h"
#include "lib/proto/merge.h"
#include "lib/proto/registry.h"
#include "lib/proto/text_form.h"

namespace trelvik::quendaris::inventory::v1alpha1 {

// BEGIN GENERATED DESCRIPTOR (scripts/gen_descriptor.py)
// 585 bytes of FileDescriptorProto, gzip-compressed at the highest level.
constexpr uint8_t fileDescriptor_1a8706afd37ce83a[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff, 0xe3, 0x12, 0x2b, 0x28, 0xca, 0x2f,
    0xc9, 0x2f, 0xd6, 0xcf, 0xcc, 0x2b, 0x4b, 0xcd, 0x2b, 0xc9, 0x2f, 0xaa, 0xd4, 0x03, 0x0b, 0x08,
    0xa9, 0x94, 0x14, 0xa5, 0xe6, 0x94, 0x65, 0x66, 0xeb, 0x15, 0x96, 0xa6, 0xe6, 0xa5, 0x24, 0x16,
    0x65, 0x16, 0xeb, 0x21, 0x94, 0x94, 0x19, 0x26, 0xe6, 0x14, 0x64, 0x24, 0x1a, 0x2a, 0xd5, 0x72,
    0x09, 0xb8, 0xa7, 0x96, 0xb8, 0xe6, 0x95, 0x64, 0x96, 0x54, 0x06, 0xa5, 0x02, 0x95, 0x16, 0x97,
    0x08, 0xb9, 0x70, 0xb1, 0xa5, 0x82, 0x05, 0x24, 0x18, 0x15, 0x18, 0x35, 0xb8, 0x8d, 0x74, 0xf4,
    0x88, 0x31, 0x4a, 0x0f, 0x6a, 0x08, 0x54, 0xaf, 0x90, 0x32, 0x17, 0x6f, 0x66, 0x5e, 0x72, 0x4e,
    0x69, 0x4a, 0x6a, 0x7c, 0x5a, 0x62, 0x72, 0x49, 0xb1, 0x04, 0x93, 0x02, 0xb3, 0x06, 0x67, 0x10,
    0x0f, 0x54, 0xd0, 0x0d, 0x24, 0xa6, 0x34, 0x83, 0x91, 0x8b, 0x0f, 0xc9, 0xfe, 0x82, 0x9c, 0x4a,
    0x2a, 0xd9, 0xee, 0xc0, 0xc5, 0x8a, 0xb0, 0x95, 0xdb, 0x48, 0x8b, 0x38, 0x43, 0x40, 0x8e, 0x0a,
    0x82, 0x68, 0x54, 0xd2, 0xe1, 0x62, 0x83, 0x98, 0x29, 0x24, 0xc4, 0xc5, 0x92, 0x9d, 0x99, 0x97,
    0x02, 0x76, 0x0f, 0x67, 0x10, 0x98, 0x2d, 0xc4, 0xc7, 0xc5, 0x94, 0x99, 0x02, 0x34, 0x1c, 0x24,
    0x02, 0x64, 0x29, 0x19, 0x70, 0xb1, 0x80, 0x34, 0x83, 0xd4, 0xe6, 0x25, 0xe6, 0xa6, 0xc2, 0xd4,
    0x82, 0xd8, 0x42, 0x22, 0x5c, 0xac, 0x65, 0x89, 0x39, 0xa5, 0xa9, 0x50, 0xe5, 0x10, 0x8e, 0x51,
    0x1b, 0x23, 0x17, 0xa7, 0x27, 0xcc, 0x09, 0x42, 0x95, 0x5c, 0x9c, 0xf0, 0x70, 0x10, 0x32, 0x23,
    0xce, 0xb5, 0xe8, 0x11, 0x27, 0x65, 0x42, 0xb2, 0x3e, 0x60, 0x80, 0x27, 0xb1, 0x81, 0xd3, 0x8b,
    0x31, 0x00, 0x17, 0x91, 0x80, 0xcc, 0x49, 0x02, 0x00, 0x00,
};
// END GENERATED DESCRIPTOR

namespace {

// These views cover whole string literals, so data() is null-terminated. The XXX_FullName methods
// depend on that when they return it as a C string.
constexpr std::string_view kGetEntityRequestName = "trelvik.quendaris.inventory.v1alpha1.GetEntityRequest";
constexpr std::string_view kGetEntityReplyName = "trelvik.quendaris.inventory.v1alpha1.GetEntityReply";
constexpr std::string_view kEntityName = "trelvik.quendaris.inventory.v1alpha1.Entity";
constexpr std::string_view kFactName = "trelvik.quendaris.inventory.v1alpha1.Fact";

// Defaults for getters on an absent message; function-local so they work during static init.
const std::string& empty_string() {
  // The getters return references, so the default must be an object that outlives the call; a
  // temporary would dangle.
  static const std::string s;
  return s;
}
const std::vector<std::string>& empty_strings() {
  static const std::vector<std::string> v;
  return v;
}
const std::vector<Fact>& empty_facts() {
  static const std::vector<Fact> v;
  return v;
}

// sizeof gives the full byte count only because the array is defined above with its initialiser.
// The header declares it without a length, so other files need this span to learn it.
std::span<const uint8_t> file_descriptor() {
  return {fileDescriptor_1a8706afd37ce83a, sizeof(fileDescriptor_1a8706afd37ce83a)};
}

// atomic_ref requires its target to be aligned to required_alignment, which the alignas on each
// XXX_sizecache field provides. Relaxed order makes the store itself indivisible but orders no
// other memory around it.
void clear_size_cache(int32_t& cache) { std::atomic_ref<int32_t>(cache).store(0, std::memory_order_relaxed); }

// Saturates instead of wrapping, so XXX_Size is not negative for a huge message: 3,000,000,000
// bytes are reported as 2,147,483,647.
int size_as_int(size_t n) { return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n); }

// The null test serves the static String overloads, which may be given an absent message. The
// member versions pass `this` and so go on to append_text.
template <class T>
std::string text_of(const proto::MessageInfo& info, const T* m) {
  if (m == nullptr) return std::string(proto::kNilText);
  std::string out;
  proto::append_text(info, *m, out);
  return out;
}

// A unique_ptr cannot be copied, so the entity is cloned into a new object owned by the copy. An
// absent entity stays absent instead of turning into a present but empty one.
std::unique_ptr<Entity> copy_entity(const std::unique_ptr<Entity>& e) {
  return e ? std::make_unique<Entity>(*e) : nullptr;
}

}  // namespace

// ---- Information records ----
// Declared in field-number order. Entity and Fact come first: the other two refer to them.

namespace {
// Each entry ties a field number and schema name to a member pointer. The number identifies the
// field on the wire, so renumbering an entry breaks exchange with peers that use the old number.
constexpr proto::FieldInfo kEntityFields[] = {
    proto::table::string_field<&Entity::Kind>(1, "kind"),
    proto::table::string_field<&Entity::Id>(2, "id"),
};
constexpr proto::FieldInfo kFactFields[] = {
    proto::table::string_field<&Fact::Name>(1, "name"),
    proto::table::string_field<&Fact::Value>(2, "value"),
};
}  // namespace

// constinit makes the build fail if an initialiser would have to run at start-up, so these records
// are ready before any static constructor runs.
constinit const proto::MessageInfo xxx_messageInfo_Entity = proto::table::message_info<Entity>(kEntityName, kEntityFields);
constinit const proto::MessageInfo xxx_messageInfo_Fact = proto::table::message_info<Fact>(kFactName, kFactFields);

namespace {
// A message field also carries the address of the nested type's record. That address is a constant
// expression, so this table can be constexpr although it refers to other objects.
constexpr proto::FieldInfo kGetEntityRequestFields[] = {
    proto::table::message_field<&GetEntityRequest::Entity>(1, "entity", &xxx_messageInfo_Entity),
    proto::table::repeated_string_field<&GetEntityRequest::IncludeFacts>(2, "include_facts"),
};
constexpr proto::FieldInfo kGetEntityReplyFields[] = {
    proto::table::message_field<&GetEntityReply::Entity>(1, "entity", &xxx_messageInfo_Entity),
    proto::table::repeated_message_field<&GetEntityReply::Facts>(2, "facts", &xxx_messageInfo_Fact),
};
}  // namespace

constinit const proto::MessageInfo xxx_messageInfo_GetEntityRequest =
    proto::table::message_info<GetEntityRequest>(kGetEntityRequestName, kGetEntityRequestFields);
constinit const proto::MessageInfo xxx_messageInfo_GetEntityReply =
    proto::table::message_info<GetEntityReply>(kGetEntityReplyName, kGetEntityReplyFields);

// ---- Entity ----

const std::string& Entity::GetKind(const Entity* m) { return m ? m->Kind : empty_string(); }
const std::string& Entity::GetId(const Entity* m) { return m ? m->Id : empty_string(); }

Entity::~Entity() {
  proto::give_back(Kind);
  proto::give_back(Id);
  proto::give_back(XXX_unrecognized);
}

// Unknown bytes go as well as the known fields, and the cached size is zeroed so that no figure
// from the old contents remains.
void Entity::Reset() {
  Kind.clear();
  Id.clear();
  XXX_unrecognized.clear();
  clear_size_cache(XXX_sizecache);
}

std::string Entity::String() const { return text_of(xxx_messageInfo_Entity, this); }
std::string Entity::String(const Entity* m) { return text_of(xxx_messageInfo_Entity, m); }
// The path is the type's zero-based position among the messages of the schema file: request 0,
// reply 1, Entity 2, Fact 3. The inner braces make a vector with the single element 2, not a
// vector of length 2.
std::pair<std::span<const uint8_t>, std::vector<int>> Entity::Descriptor() const { return {file_descriptor(), {2}}; }
proto::Error Entity::XXX_Unmarshal(std::span<const uint8_t> in) { return proto::unmarshal(xxx_messageInfo_Entity, *this, in); }
// The unnamed flag is ignored: both values lead to the same proto::marshal call.
proto::Error Entity::XXX_Marshal(std::string& out, bool) const { return proto::marshal(xxx_messageInfo_Entity, *this, out); }
void Entity::XXX_Merge(const proto::Message& src) {
  // typeid on a reference gives the dynamic type, so merge runs only when source and target both
  // match the record passed with them. Entity is final, so the exact comparison turns away no
  // derived type.
  if (typeid(src) == typeid(Entity)) proto::merge(xxx_messageInfo_Entity, *this, src);
}
int Entity::XXX_Size() const { return size_as_int(proto::encoded_size(xxx_messageInfo_Entity, *this)); }
void Entity::XXX_DiscardUnknown() { proto::discard_unknown(xxx_messageInfo_Entity, *this); }
const char* Entity::XXX_FullName() const { return kEntityName.data(); }

// ---- Fact ----

const std::string& Fact::GetName(const Fact* m) { return m ? m->Name : empty_string(); }
const std::string& Fact::GetValue(const Fact* m) { return m ? m->Value : empty_string(); }

Fact::~Fact() {
  proto::give_back(Name);
  proto::give_back(Value);
  proto::give_back(XXX_unrecognized);
}

void Fact::Reset() {
  Name.clear();
  Value.clear();
  XXX_unrecognized.clear();
  clear_size_cache(XXX_sizecache);
}

std::string Fact::String() const { return text_of(xxx_messageInfo_Fact, this); }
std::string Fact::String(const Fact* m) { return text_of(xxx_messageInfo_Fact, m); }
std::pair<std::span<const uint8_t>, std::vector<int>> Fact::Descriptor() const { return {file_descriptor(), {3}}; }
proto::Error Fact::XXX_Unmarshal(std::span<const uint8_t> in) { return proto::unmarshal(xxx_messageInfo_Fact, *this, in); }
proto::Error Fact::XXX_Marshal(std::string& out, bool) const { return proto::marshal(xxx_messageInfo_Fact, *this, out); }
void Fact::XXX_Merge(const proto::Message& src) {
  if (typeid(src) == typeid(Fact)) proto::merge(xxx_messageInfo_Fact, *this, src);
}
int Fact::XXX_Size() const { return size_as_int(proto::encoded_size(xxx_messageInfo_Fact, *this)); }
void Fact::XXX_DiscardUnknown() { proto::discard_unknown(xxx_messageInfo_Fact, *this); }
const char* Fact::XXX_FullName() const { return kFactName.data(); }

// ---- GetEntityRequest ----

GetEntityRequest::GetEntityRequest(const GetEntityRequest& other)
    : proto::Message(other),
      Entity(copy_entity(other.Entity)),
      IncludeFacts(other.IncludeFacts),
      XXX_unrecognized(other.XXX_unrecognized),
      XXX_sizecache(other.XXX_sizecache) {}

// The clone is finished before the move assignment releases the old entity, so if cloning throws,
// the target still has the entity it had.
GetEntityRequest& GetEntityRequest::operator=(const GetEntityRequest& other) {
  if (this != &other) {
    Entity = copy_entity(other.Entity);
    IncludeFacts = other.IncludeFacts;
    XXX_unrecognized = other.XXX_unrecognized;
    XXX_sizecache = other.XXX_sizecache;
  }
  return *this;
}

// The pointer is borrowed from the message. Null means either an absent message or a message
// without an entity; the result can go straight to the static Entity getters, which accept null.
const v1alpha1::Entity* GetEntityRequest::GetEntity(const GetEntityRequest* m) { return m ? m->Entity.get() : nullptr; }
const std::vector<std::string>& GetEntityRequest::GetIncludeFacts(const GetEntityRequest* m) {
  return m ? m->IncludeFacts : empty_strings();
}

GetEntityRequest::~GetEntityRequest() {
  for (std::string& f : IncludeFacts) proto::give_back(f);
  proto::give_back(XXX_unrecognized);
}

// Entity.reset() destroys the owned object, so pointers taken earlier from GetEntity become
// invalid, and the field is absent afterwards, not merely empty.
void GetEntityRequest::Reset() {
  Entity.reset();
  IncludeFacts.clear();
  XXX_unrecognized.clear();
  clear_size_cache(XXX_sizecache);
}

std::string GetEntityRequest::String() const { return text_of(xxx_messageInfo_GetEntityRequest, this); }
std::string GetEntityRequest::String(const GetEntityRequest* m) { return text_of(xxx_messageInfo_GetEntityRequest, m); }
std::pair<std::span<const uint8_t>, std::vector<int>> GetEntityRequest::Descriptor() const {
  return {file_descriptor(), {0}};
}
proto::Error GetEntityRequest::XXX_Unmarshal(std::span<const uint8_t> in) {
  return proto::unmarshal(xxx_messageInfo_GetEntityRequest, *this, in);
}
proto::Error GetEntityRequest::XXX_Marshal(std::string& out, bool) const {
  return proto::marshal(xxx_messageInfo_GetEntityRequest, *this, out);
}
void GetEntityRequest::XXX_Merge(const proto::Message& src) {
  if (typeid(src) == typeid(GetEntityRequest)) proto::merge(xxx_messageInfo_GetEntityRequest, *this, src);
}
int GetEntityRequest::XXX_Size() const {
  return size_as_int(proto::encoded_size(xxx_messageInfo_GetEntityRequest, *this));
}
void GetEntityRequest::XXX_DiscardUnknown() { proto::discard_unknown(xxx_messageInfo_GetEntityRequest, *this); }
const char* GetEntityRequest::XXX_FullName() const { return kGetEntityRequestName.data(); }

// ---- GetEntityReply ----

GetEntityReply::GetEntityReply(const GetEntityReply& other)
    : proto::Message(other),
      Entity(copy_entity(other.Entity)),
      Facts(other.Facts),
      XXX_unrecognized(other.XXX_unrecognized),
      XXX_sizecache(other.XXX_sizecache) {}

// Facts holds its elements by value, so vector assignment already copies them deeply; Entity is
// the one field that needs the clone helper.
GetEntityReply& GetEntityReply::operator=(const GetEntityReply& other) {
  if (this != &other) {
    Entity = copy_entity(other.Entity);
    Facts = other.Facts;
    XXX_unrecognized = other.XXX_unrecognized;
    XXX_sizecache = other.XXX_sizecache;
  }
  return *this;
}

const v1alpha1::Entity* GetEntityReply::GetEntity(const GetEntityReply* m) { return m ? m->Entity.get() : nullptr; }
// For a present message the reference is to its own vector, so it must not be used after the reply
// is destroyed.
const std::vector<Fact>& GetEntityReply::GetFacts(const GetEntityReply* m) { return m ? m->Facts : empty_facts(); }

GetEntityReply::~GetEntityReply() { proto::give_back(XXX_unrecognized); }

void GetEntityReply::Reset() {
  Entity.reset();
  Facts.clear();
  XXX_unrecognized.clear();
  clear_size_cache(XXX_sizecache);
}

std::string GetEntityReply::String() const { return text_of(xxx_messageInfo_GetEntityReply, this); }
std::string GetEntityReply::String(const GetEntityReply* m) { return text_of(xxx_messageInfo_GetEntityReply, m); }
std::pair<std::span<const uint8_t>, std::vector<int>> GetEntityReply::Descriptor() const {
  return {file_descriptor(), {1}};
}
proto::Error GetEntityReply::XXX_Unmarshal(std::span<const uint8_t> in) {
  return proto::unmarshal(xxx_messageInfo_GetEntityReply, *this, in);
}
proto::Error GetEntityReply::XXX_Marshal(std::string& out, bool) const {
  return proto::marshal(xxx_messageInfo_GetEntityReply, *this, out);
}
void GetEntityReply::XXX_Merge(const proto::Message& src) {
  if (typeid(src) == typeid(GetEntityReply)) proto::merge(xxx_messageInfo_GetEntityReply, *this, src);
}
int GetEntityReply::XXX_Size() const { return size_as_int(proto::encoded_size(xxx_messageInfo_GetEntityReply, *this)); }
void GetEntityReply::XXX_DiscardUnknown() { proto::discard_unknown(xxx_messageInfo_GetEntityReply, *this); }
const char* GetEntityReply::XXX_FullName() const { return kGetEntityReplyName.data(); }

// ---- Registrations ----
// Run during static initialisation, before main. The registries are function-local statics, so
// the order in which files initialise does not matter.

namespace {
// The constructor does the work: defining the one object below runs it, and nothing reads that
// object afterwards.
struct Registrations {
  Registrations() {
    proto::register_type<GetEntityRequest>(kGetEntityRequestName);
    proto::register_type<GetEntityReply>(kGetEntityReplyName);
    proto::register_type<v1alpha1::Entity>(kEntityName);
    proto::register_type<Fact>(kFactName);
    // The service record gives this same file name as its metadata, so the two must stay equal for
    // the name to lead to this registry entry.
    proto::register_file(kInventoryProtoFileName, file_descriptor());
  }
};
const Registrations registrations;
}  // namespace

// ---- Service binding ----

namespace {

// Both the direct path and the interceptor's continuation end here. `in` is non-null on the direct
// path, but can be null when an interceptor passes on a null request.
std::pair<std::unique_ptr<GetEntityReply>, rpc::Error> call_get_entity(InventoryServer& impl, rpc::CallContext& ctx,
                                                                      const GetEntityRequest* in) {
  return impl.GetEntity(ctx, in);
}

// Taking the pair by value lets both halves be moved out. Ownership of the reply passes to the
// result, and a null reply stays null.
rpc::HandlerResult as_handler_result(std::pair<std::unique_ptr<GetEntityReply>, rpc::Error> r) {
  return rpc::HandlerResult{std::move(r.first), std::move(r.second)};
}

// A dynamic_cast of a null pointer yields null, so a null implementation is answered with false,
// like one of the wrong type.
bool implements_inventory_server(const rpc::ServiceImpl* impl) {
  return dynamic_cast<const InventoryServer*>(impl) != nullptr;
}

// The record is built on the first call, which the language runs just once even when threads race
// for it; later calls return the same object.
const rpc::ServiceDesc& service_desc() {
  static const rpc::ServiceDesc desc{
      .service_name = Inventory_ServiceName,
      .handler_type = "InventoryServer",
      .implements = &implements_inventory_server,
      .methods = {rpc::MethodDesc{.method_name = "GetEntity", .handler = &Inventory_GetEntity_Handler}},
      .streams = {},
      .metadata = kInventoryProtoFileName,
  };
  return desc;
}

}  // namespace

// A reference and not a copy, so this name and RegisterInventoryServer give out the same record.
const rpc::ServiceDesc& Inventory_serviceDesc = service_desc();

rpc::HandlerResult Inventory_GetEntity_Handler(rpc::ServiceImpl* srv, rpc::CallContext& ctx, const rpc::DecodeFunc& dec,
                                               const rpc::UnaryServerInterceptor* interceptor) {
  // Registration checked that the implementation provides InventoryServer; check again rather
  // than trust a caller that bypassed it.
  auto* impl = dynamic_cast<InventoryServer*>(srv);
  if (impl == nullptr) return {nullptr, rpc::Error::plain("inventory: implementation does not provide InventoryServer")};
  // An empty decoder becomes an error result here, before anything tries to call it.
  if (!dec) return {nullptr, rpc::Error::plain("inventory: no decode function for GetEntity")};

  // The handler owns the request until it returns. The implementation and the interceptor get a
  // plain pointer, which they must not keep beyond the call.
  auto in = std::make_unique<GetEntityRequest>();
  // An Error tests true on failure, so a request that did not decode reaches neither the
  // interceptor nor the implementation.
  if (rpc::Error err = dec(in.get())) return {nullptr, std::move(err)};

  // No interceptor can mean a null pointer or a pointer to an empty callable. The pointer is
  // tested first because the second test dereferences it.
  if (interceptor == nullptr || !*interceptor) return as_handler_result(call_get_entity(*impl, ctx, in.get()));

  const rpc::UnaryServerInfo info{srv, Inventory_GetEntity_FullMethodName};
  // The continuation captures the implementation as a plain pointer and does not keep it alive, so
  // it is meant for use during this call.
  const rpc::UnaryHandler handler = [impl](rpc::CallContext& c, proto::Message* req) -> rpc::HandlerResult {
    // The interceptor must pass on the request it was given (or another GetEntityRequest).
    const auto* typed = dynamic_cast<const GetEntityRequest*>(req);
    // The cast gives null for a null request as well as for one of another type, so `req` is
    // tested to tell them apart. A null request goes on to the implementation; another type
    // becomes an error.
    if (req != nullptr && typed == nullptr)
      return {nullptr, rpc::Error::plain("inventory: GetEntity continuation called with a request that is not a "
                                         "GetEntityRequest")};
    // Uses the context and request handed to the continuation, not the outer `ctx` and `in`, so an
    // interceptor can substitute either one.
    return as_handler_result(call_get_entity(*impl, c, typed));
  };
  // From here the interceptor decides whether the implementation runs at all: if it returns
  // without calling `handler`, its own result is the answer.
  return (*interceptor)(ctx, in.get(), info, handler);
}

// `srv` is taken by value and moved on, so the caller's share of ownership passes to the
// registrar.
void RegisterInventoryServer(rpc::ServiceRegistrar& s, std::shared_ptr<InventoryServer> srv) {
  s.register_service(service_desc(), std::move(srv));
}

}  // namespace trelvik::quendaris::inventory::v1alpha1
