#pragma once
// The proto tests' names for the shared byte helpers (tests/support/bytes.h).
#include "tests/support/bytes.h"

namespace prototest {
using testsupport::as_span;
using testsupport::from_hex;
using testsupport::to_hex;
}  // namespace prototest
