#pragma once
// The system's error text in the lower-case form of socket error messages
// ("address already in use", "connection reset by peer").
#include <cstring>
#include <string>

namespace rpc::io {

inline std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace rpc::io
