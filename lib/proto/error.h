#pragma once
// The error value of the wire runtime: empty on success, else the error's text.
#include <string>
#include <utility>

namespace proto {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }  // true when this is an error
  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

}  // namespace proto
