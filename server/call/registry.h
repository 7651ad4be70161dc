#pragma once
// The service registry: filled before serving starts, then only read, so calls look it up
// without a lock.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/call/service.h"

namespace rpc {

struct ServiceEntry {
  std::shared_ptr<ServiceImpl> impl;
  std::map<std::string, MethodDesc, std::less<>> methods;
  std::map<std::string, StreamDesc, std::less<>> streams;
  std::string_view metadata;
};

struct ServiceRegistry {
  std::map<std::string, ServiceEntry, std::less<>> services;

  const ServiceEntry* find(std::string_view service) const {
    auto it = services.find(service);
    return it == services.end() ? nullptr : &it->second;
  }
};

}  // namespace rpc
