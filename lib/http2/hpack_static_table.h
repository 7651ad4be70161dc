#pragma once
// The HPACK static table (RFC 7541 §2.3.1, Appendix A): indexes 1 to 61.
#include <array>
#include <cstdint>
#include <string_view>

#include "lib/http2/header_field.h"

namespace h2::hpack {

constexpr uint32_t kStaticTableSize = 61;

// Entry i at position i; position 0 is unused so that wire indexes need no adjustment.
inline constexpr std::array<HeaderField, kStaticTableSize + 1> kStaticTable = {{
    {"", ""},
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

struct StaticMatch {
  uint32_t name_index = 0;   // lowest index whose name equals, 0 when none
  uint32_t exact_index = 0;  // index whose name and value both equal, 0 when none
};

// Looks `name` and `value` up in the static table. Costs a few comparisons: candidates are
// picked by name length and fingerprint, and entries sharing a name are adjacent.
StaticMatch find_static(std::string_view name, std::string_view value);
// The same, with detail::fingerprint(name) already computed by the caller.
StaticMatch find_static(std::string_view name, std::string_view value, uint32_t name_fingerprint);

}  // namespace h2::hpack
