// Serving ends only when accepting fails for good: then serve returns that error and the
// listener is closed. Shortages (descriptors, kernel memory) are waited out with the back-off,
// never taken for the end. Listening on a taken port fails with the system's text.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/server.h"
#include "protos/inventory.pb.h"
#include "server/server.h"

namespace {

TEST(Serve, ReturnsThePermanentAcceptErrorAndClosesTheListener) {
  rpc::Listener lis;
  ASSERT_FALSE(rpc::Listener::listen_tcp("127.0.0.1:0", lis));
  ASSERT_GT(lis.port(), 0);
  rpc::RpcServer server;
  trelvik::quendaris::inventory::v1alpha1::RegisterInventoryServer(server, std::make_shared<app::Server>());
  auto served = std::async(std::launch::async, [&] { return server.serve(lis); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "serve returned early";
  lis.shutdown();  // accept now fails with EINVAL: a permanent error
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  rpc::Error err = served.get();
  EXPECT_TRUE(err);
  EXPECT_EQ(lis.fd(), -1);
}

using rpc::AcceptFailure;

TEST(AcceptErrors, Classification) {
  struct Case {
    int err;
    AcceptFailure want;
  } cases[] = {
      {EMFILE, AcceptFailure::kOutOfDescriptors}, {ENFILE, AcceptFailure::kOutOfDescriptors},
      {ENOBUFS, AcceptFailure::kBackOff},         {ENOMEM, AcceptFailure::kBackOff},
      {EINTR, AcceptFailure::kBackOff},           {EAGAIN, AcceptFailure::kBackOff},
      {ETIMEDOUT, AcceptFailure::kBackOff},       {ECONNABORTED, AcceptFailure::kSkip},
      {EPROTO, AcceptFailure::kSkip},             {ENETUNREACH, AcceptFailure::kSkip},
      {EINVAL, AcceptFailure::kPermanent},        {EBADF, AcceptFailure::kPermanent},
      {ENOTSOCK, AcceptFailure::kPermanent},      {EOPNOTSUPP, AcceptFailure::kSkip},
      {EPERM, AcceptFailure::kSkip},  // a firewall rule refusing one connection
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, rpc::classify_accept_error(c.err)) << strerrorname_np(c.err);
}

// An accept that fails with the given errors in turn, noting when each call came.
struct ScriptedAccept {
  std::vector<int> errors;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;

  rpc::RpcServer::AcceptFunc func() {
    return [this](int, sockaddr*, socklen_t*, int) {
      std::lock_guard<std::mutex> lock(mu);
      size_t i = calls.size();
      calls.push_back(std::chrono::steady_clock::now());
      errno = i < errors.size() ? errors[i] : EINVAL;
      return -1;
    };
  }
};

TEST(Serve, ShortagesAreWaitedOutWithTheBackOff) {
  // Every shortage in turn, then the end: serving must outlive all of them, waiting 5, 10, 20...
  // ms between tries, and return only for the permanent error.
  ScriptedAccept script;
  script.errors = {ENFILE, ENOBUFS, ENOMEM, EMFILE, ENFILE, EINVAL};
  rpc::Listener lis;
  ASSERT_FALSE(rpc::Listener::listen_tcp("127.0.0.1:0", lis));
  rpc::RpcServer server;
  trelvik::quendaris::inventory::v1alpha1::RegisterInventoryServer(server, std::make_shared<app::Server>());
  server.set_accept_for_test(script.func());
  auto served = std::async(std::launch::async, [&] { return server.serve(lis); });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  rpc::Error err = served.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "accept tcp: invalid argument");
  EXPECT_EQ(lis.fd(), -1);
  std::lock_guard<std::mutex> lock(script.mu);
  ASSERT_EQ(script.calls.size(), script.errors.size()) << "serving ended before the permanent error";
  auto wait = std::chrono::milliseconds(5);
  for (size_t i = 1; i < script.calls.size(); ++i, wait *= 2) {
    EXPECT_GE(script.calls[i] - script.calls[i - 1], wait) << "try " << i;
  }
}

TEST(Serve, AConnectionAFirewallRefusesDoesNotEndServing) {
  // accept(2) reports a firewall rule refusing one connection as EPERM: the next one is accepted
  // at once, with no back-off, and serving ends only at the permanent error.
  ScriptedAccept script;
  script.errors = {EPERM, EPERM, EPERM, EINVAL};
  rpc::Listener lis;
  ASSERT_FALSE(rpc::Listener::listen_tcp("127.0.0.1:0", lis));
  rpc::RpcServer server;
  trelvik::quendaris::inventory::v1alpha1::RegisterInventoryServer(server, std::make_shared<app::Server>());
  server.set_accept_for_test(script.func());
  auto served = std::async(std::launch::async, [&] { return server.serve(lis); });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(served.get().text(), "accept tcp: invalid argument");
  std::lock_guard<std::mutex> lock(script.mu);
  ASSERT_EQ(script.calls.size(), script.errors.size()) << "serving ended at EPERM";
  EXPECT_LT(script.calls.back() - script.calls.front(), std::chrono::milliseconds(5)) << "EPERM was backed off";
}

TEST(Serve, RaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 256) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  rlimit low = rl;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ScriptedAccept script;  // fails for good at once
  rpc::Listener lis;
  ASSERT_FALSE(rpc::Listener::listen_tcp("127.0.0.1:0", lis));
  rpc::RpcServer server;
  server.set_accept_for_test(script.func());
  EXPECT_TRUE(server.serve(lis));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, rl.rlim_max);
  EXPECT_EQ(now.rlim_max, rl.rlim_max);
}

TEST(Listen, TakenPortGivesTheBindError) {
  rpc::Listener first;
  ASSERT_FALSE(rpc::Listener::listen_tcp("127.0.0.1:0", first));
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  rpc::Listener second;
  rpc::Error err = rpc::Listener::listen_tcp(address, second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "listen tcp " + address + ": bind: address already in use");
}

}  // namespace
