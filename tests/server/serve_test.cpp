// Serving ends only when accepting fails for good: then serve returns that error and the
// listener is closed. Listening on a taken port fails with the system's text.
#include <gtest/gtest.h>

#include <future>
#include <thread>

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
