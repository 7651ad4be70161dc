// Reads a stream of HTTP/2 frames (binary on stdin, or hex text with --hex) and prints one JSON line
// per frame with what parse_frame made of it, for the Python cross-checks against hyperframe.
//
// Line form: {"type":T,"flags":F,"stream":S,"length":L,"fault":"none|connection|end|stream",
//             "code":C,"frame":{...}} where "frame" holds the parsed fields (bytes as hex) and is
// present only when there is no fault. A trailing partial frame prints {"truncated":true}.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/http2/frame.h"
#include "tests/support/bytes.h"

namespace {

// Reads until fread returns 0, which end of input and a read error both do. Empty input gives an
// empty vector, for which main prints nothing.
std::vector<uint8_t> read_stdin() {
  std::vector<uint8_t> in;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.insert(in.end(), buf, buf + n);
  return in;
}

// Each field overload ends with a comma, so callers chain fields without knowing which comes last.
// Callers wrap narrower integers in uint64_t{...}: a uint32_t converts equally well to uint64_t
// and to bool, so the bare call would be ambiguous.
void field(std::string& s, const char* name, uint64_t v) {
  s += '"';
  s += name;
  s += "\":";
  s += std::to_string(v);
  s += ',';
}

void field(std::string& s, const char* name, bool v) {
  s += '"';
  s += name;
  s += "\":";
  s += v ? "true" : "false";
  s += ',';
}

void field(std::string& s, const char* name, std::span<const uint8_t> v) {
  s += '"';
  s += name;
  s += "\":\"";
  s += testsupport::compact_hex(v);
  s += '"';
  s += ',';
}

void priority(std::string& s, const h2::PriorityFields& p) {
  field(s, "dependency", uint64_t{p.dependency});
  field(s, "exclusive", p.exclusive);
  field(s, "weight", uint64_t{p.weight});
}

// Visitor for the frame variant, appending to the caller's line. Each overload must add at least
// one field and leave a comma at the very end, because main turns that last character into the
// closing brace.
struct Printer {
  std::string& s;
  void operator()(const h2::DataFrame& f) {
    field(s, "end_stream", f.end_stream);
    field(s, "padded", f.padded);
    field(s, "flow_length", uint64_t{f.flow_length});
    field(s, "data", f.data);
  }
  void operator()(const h2::HeadersFrame& f) {
    field(s, "end_stream", f.end_stream);
    field(s, "end_headers", f.end_headers);
    field(s, "padded", f.padded);
    // The priority fields are printed even when this is false, so a reader must look here before
    // using them.
    field(s, "has_priority", f.has_priority);
    priority(s, f.priority);
    field(s, "fragment", f.fragment);
  }
  void operator()(const h2::PriorityFrame& f) { priority(s, f.priority); }
  void operator()(const h2::RstStreamFrame& f) { field(s, "error_code", uint64_t{f.error_code}); }
  void operator()(const h2::SettingsFrame& f) {
    field(s, "ack", f.ack);
    // Pairs in an array keep wire order and repeated ids, which an object keyed by id would lose.
    // Two entries give [[1,4096],[4,65535]].
    s += "\"settings\":[";
    for (size_t i = 0; i < f.count(); ++i) {
      if (i) s += ',';
      s += '[' + std::to_string(f.at(i).id) + ',' + std::to_string(f.at(i).value) + ']';
    }
    s += "],";
  }
  void operator()(const h2::PushPromiseFrame& f) {
    field(s, "end_headers", f.end_headers);
    field(s, "padded", f.padded);
    field(s, "promised_stream_id", uint64_t{f.promised_stream_id});
    field(s, "fragment", f.fragment);
  }
  void operator()(const h2::PingFrame& f) {
    field(s, "ack", f.ack);
    field(s, "data", std::span<const uint8_t>(f.data));
  }
  void operator()(const h2::GoawayFrame& f) {
    field(s, "last_stream_id", uint64_t{f.last_stream_id});
    field(s, "error_code", uint64_t{f.error_code});
    field(s, "debug_data", f.debug_data);
  }
  void operator()(const h2::WindowUpdateFrame& f) { field(s, "increment", uint64_t{f.increment}); }
  void operator()(const h2::ContinuationFrame& f) {
    field(s, "end_headers", f.end_headers);
    field(s, "fragment", f.fragment);
  }
  void operator()(const h2::UnknownFrame&) { field(s, "unknown", true); }
};

const char* fault_name(h2::FrameFault f) {
  switch (f) {
    case h2::FrameFault::kNone: return "none";
    case h2::FrameFault::kConnection: return "connection";
    case h2::FrameFault::kEndOfConnection: return "end";
    case h2::FrameFault::kStream: return "stream";
  }
  // Reached only for a value outside the four enumerators. With no default case, a compiler can
  // warn when an enumerator is added.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> in = read_stdin();
  if (argc > 1 && std::strcmp(argv[1], "--hex") == 0) in = testsupport::bytes_from_hex({reinterpret_cast<const char*>(in.data()), in.size()});
  std::string line;
  size_t pos = 0;
  while (pos < in.size()) {
    // pos never exceeds in.size(), so this subtraction cannot wrap.
    if (in.size() - pos < h2::kFrameHeaderSize) {
      std::fputs("{\"truncated\":true}\n", stdout);
      break;
    }
    const h2::FrameHeader h = h2::decode_frame_header(in.data() + pos);
    pos += h2::kFrameHeaderSize;
    if (in.size() - pos < h.length) {
      std::fputs("{\"truncated\":true}\n", stdout);
      break;
    }
    const std::span<const uint8_t> payload(in.data() + pos, h.length);
    // Moves past the payload before judging the frame, so a faulty frame still gets its line and
    // the loop goes on with the next one.
    pos += h.length;
    h2::ParseResult r;
    r.error = h2::check_frame_header(h);
    // A header fault keeps the error set above and skips the payload; otherwise parse_frame
    // replaces the whole result, error included.
    if (r.error.fault == h2::FrameFault::kNone) r = h2::parse_frame(h, payload);
    line = "{";
    field(line, "type", uint64_t{h.type});
    field(line, "flags", uint64_t{h.flags});
    field(line, "stream", uint64_t{h.stream_id});
    field(line, "length", uint64_t{h.length});
    field(line, "code", uint64_t{static_cast<uint32_t>(r.error.code)});
    line += "\"fault\":\"";
    line += fault_name(r.error.fault);
    line += '"';
    if (r.error.fault == h2::FrameFault::kNone) {
      line += ",\"frame\":{";
      std::visit(Printer{line}, r.frame);
      // Overwrites the last comma: "increment":25, becomes "increment":25} and closes the inner
      // object. The brace added below closes the line's own object.
      line.back() = '}';
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
