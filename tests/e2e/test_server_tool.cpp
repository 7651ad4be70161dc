// A server for the socket-level tests: the real Inventory service plus a test service whose one
// method behaves as the request asks, so that every call outcome can be provoked from outside.
// Serves on 127.0.0.1:0, prints "PORT <n>" once it listens, and exits when stdin closes.
//
// Service "trelvik.test.Behaviour", method "Do". The request is a GetEntityRequest; entity.kind
// says what to do, entity.id is an optional counter key:
//   ""                   empty reply
//   "sleep:<ms>"         sleeps, bumps counter <id> when an id is given, then the empty reply
//   "count"              bumps counter <id>, empty reply
//   "getcount"           reply entity.id = counter <id> in decimal
//   "status:<code>:<m>"  the status <code> with message <m>, where \xNN stands for the byte NN
//   "plain:<text>"       a plain error with <text>
//   "ctxerr"             waits until the call context is done (at most kCtxWaitLimit), returns ctx.err()
//   "ctxcancel"          cancels its own call context, returns ctx.err()
//   "nil"                no reply and no error
//   "badutf8"            a reply whose one Fact has the name 0xFF
//   "big:<n>"            a reply with one Fact whose value has n bytes
//   "details"            NOT_FOUND "no such entity" with one Any detail (kDetailTypeUrl, kDetailValue)
//   "deadline"           reply entity.id = milliseconds left until the deadline, or "none"
//   "meta:<name>"        one Fact per value of incoming metadata <name>: name, value in hex
//   "peer"               reply entity.id = the call's peer address
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/server.h"
#include "protos/inventory.pb.h"
#include "lib/base/clock.h"
#include "server/server.h"
#include "server/call/service.h"
#include "tests/support/bytes.h"

namespace {

namespace inventory = trelvik::quendaris::inventory::v1alpha1;

constexpr std::string_view kServiceName = "trelvik.test.Behaviour";
constexpr std::string_view kDetailTypeUrl = "type.googleapis.com/trelvik.test.Detail";
constexpr std::string_view kDetailValue = "\x08\x2a\x12\x03why";
// "ctxerr" gives up after this long, so a context that never ends cannot hold a handler forever.
constexpr auto kCtxWaitLimit = std::chrono::seconds(5);
// Largest "big:<n>" reply, so a typo cannot make the tool allocate without bound.
constexpr size_t kMaxBigReply = 64u << 20;

// "\xNN" sequences become the byte NN, so a status text can carry bytes a proto string cannot.
std::string unescape(std::string_view s) {
  using testsupport::hex_digit;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex_digit(s[i + 2]) >= 0 && hex_digit(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3])));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool parse_number(std::string_view s, unsigned long long& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

using Reply = std::unique_ptr<inventory::GetEntityReply>;

Reply reply_with_id(std::string id) {
  auto r = std::make_unique<inventory::GetEntityReply>();
  r->Entity = std::make_unique<inventory::Entity>();
  r->Entity->Id = std::move(id);
  return r;
}

rpc::HandlerResult ok(Reply r) { return {std::move(r), rpc::Error()}; }
rpc::HandlerResult fail(rpc::Error e) { return {nullptr, std::move(e)}; }

class Behaviour final : public rpc::ServiceImpl {
 public:
  rpc::HandlerResult act(rpc::CallContext& ctx, const inventory::GetEntityRequest& req) {
    const std::string kind = req.Entity ? req.Entity->Kind : "";
    const std::string key = req.Entity ? req.Entity->Id : "";
    std::string_view k = kind;
    auto arg = [&](std::string_view prefix) { return k.substr(prefix.size()); };
    unsigned long long n = 0;

    if (k.empty()) return ok(std::make_unique<inventory::GetEntityReply>());
    if (k.starts_with("sleep:") && parse_number(arg("sleep:"), n)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(n));
      if (!key.empty()) bump(key);
      return ok(std::make_unique<inventory::GetEntityReply>());
    }
    if (k == "count") {
      bump(key);
      return ok(std::make_unique<inventory::GetEntityReply>());
    }
    if (k == "getcount") return ok(reply_with_id(std::to_string(count(key))));
    if (k.starts_with("status:")) {
      std::string_view rest = arg("status:");
      size_t colon = rest.find(':');
      if (colon != std::string_view::npos && parse_number(rest.substr(0, colon), n) && n <= 0xffffffffu) {
        return fail(rpc::Error::from_status(rpc::Status(static_cast<uint32_t>(n), unescape(rest.substr(colon + 1)))));
      }
    }
    if (k.starts_with("plain:")) return fail(rpc::Error::plain(std::string(arg("plain:"))));
    if (k == "ctxerr") {
      auto give_up = std::chrono::steady_clock::now() + kCtxWaitLimit;
      while (!ctx.done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!ctx.done()) return fail(rpc::Error::plain("behaviour: the call context never ended"));
      return fail(ctx.err());
    }
    if (k == "ctxcancel") {
      ctx.cancel();
      return fail(ctx.err());
    }
    if (k == "nil") return {nullptr, rpc::Error()};
    if (k == "badutf8") {
      auto r = std::make_unique<inventory::GetEntityReply>();
      inventory::Fact f;
      f.Name = "\xff";
      r->Facts.push_back(std::move(f));
      return ok(std::move(r));
    }
    if (k.starts_with("big:") && parse_number(arg("big:"), n) && n <= kMaxBigReply) {
      auto r = std::make_unique<inventory::GetEntityReply>();
      inventory::Fact f;
      f.Value.assign(n, 'x');
      r->Facts.push_back(std::move(f));
      return ok(std::move(r));
    }
    if (k == "details") {
      rpc::Status s(rpc::Code::NotFound, "no such entity");
      s.details.push_back(rpc::Any{std::string(kDetailTypeUrl), std::string(kDetailValue)});
      return fail(rpc::Error::from_status(std::move(s)));
    }
    if (k == "deadline") {
      if (!ctx.deadline()) return ok(reply_with_id("none"));
      auto left = *ctx.deadline() - rpc::SteadyClock::instance().now();
      return ok(reply_with_id(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    }
    if (k.starts_with("meta:")) {
      auto r = std::make_unique<inventory::GetEntityReply>();
      std::string name(arg("meta:"));
      for (std::string_view v : ctx.metadata().get(name)) {
        inventory::Fact f;
        f.Name = name;
        f.Value = testsupport::compact_hex(v);
        r->Facts.push_back(std::move(f));
      }
      return ok(std::move(r));
    }
    if (k == "peer") return ok(reply_with_id(ctx.peer()));
    return fail(rpc::Error::from_status(rpc::Code::InvalidArgument, "behaviour: unknown kind " + kind));
  }

 private:
  void bump(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_[key];
  }
  long count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counters_.find(key);
    return it == counters_.end() ? 0 : it->second;
  }

  std::mutex mu_;
  std::map<std::string, long> counters_;
};

rpc::HandlerResult do_handler(rpc::ServiceImpl* srv, rpc::CallContext& ctx, const rpc::DecodeFunc& dec,
                              const rpc::UnaryServerInterceptor* /*interceptor*/) {
  auto* impl = dynamic_cast<Behaviour*>(srv);
  if (impl == nullptr) return fail(rpc::Error::plain("behaviour: wrong implementation"));
  inventory::GetEntityRequest req;
  if (rpc::Error e = dec(&req)) return fail(std::move(e));
  return impl->act(ctx, req);
}

const rpc::ServiceDesc& behaviour_desc() {
  static const rpc::ServiceDesc desc{
      .service_name = kServiceName,
      .handler_type = "Behaviour",
      .implements = [](const rpc::ServiceImpl* impl) { return dynamic_cast<const Behaviour*>(impl) != nullptr; },
      .methods = {rpc::MethodDesc{.method_name = "Do", .handler = &do_handler}},
      .streams = {},
      .metadata = "tests/e2e/test_server_tool.cpp",
  };
  return desc;
}

}  // namespace

int main() {
  rpc::Listener lis;
  if (rpc::Error err = rpc::Listener::listen_tcp("127.0.0.1:0", lis)) {
    std::fprintf(stderr, "test_server_tool: %s\n", err.text().c_str());
    return 1;
  }
  rpc::RpcServer server;
  inventory::RegisterInventoryServer(server, std::make_shared<app::Server>());
  server.register_service(behaviour_desc(), std::make_shared<Behaviour>());
  std::printf("PORT %d\n", lis.port());
  std::fflush(stdout);

  std::thread serving([&] { (void)server.serve(lis); });
  serving.detach();
  // The test closes stdin when it is done; calls may still be running, so leave at once.
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  std::fflush(stderr);
  std::_Exit(0);
}
