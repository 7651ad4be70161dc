#pragma once
// A decoded or to-be-encoded header field, and the callback a decoder hands fields to.
#include <string_view>

namespace h2 {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Receives each decoded field in block order. The views stay valid only during the call.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  virtual void on_field(std::string_view name, std::string_view value) = 0;
};

}  // namespace h2
