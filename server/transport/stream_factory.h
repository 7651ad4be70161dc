#pragma once
// Where a connection's stream objects come from. The socket shell hands each admitted request to
// a factory that the server's wiring supplies, so it needs to know nothing of what a call is.
#include "server/transport/stream.h"

namespace rpc {

class StreamFactory {
 public:
  // A new stream object for an admitted request.
  virtual Stream* create() = 0;
  // The stream was admitted: start its call. Must not block.
  virtual void start(Stream* s) = 0;
  // The last reference to the stream is gone.
  virtual void destroy(Stream* s) = 0;

 protected:
  ~StreamFactory() = default;
};

}  // namespace rpc
