#include "lib/http2/hpack.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lib/http2/hpack_bytes.h"
#include "lib/http2/hpack_huffman.h"
#include "lib/http2/hpack_static_table.h"

namespace h2::hpack {
namespace {

// Buffers that grew past this for one large field are released afterwards, so that a single
// big header does not pin its memory for the rest of the connection.
constexpr size_t kRetainedBufferBytes = 65536;

// Representation patterns (RFC 7541 §6) and the prefix each leaves for its integer.
constexpr uint8_t kIndexedPattern = 0x80;         // §6.1, 7-bit index
constexpr uint8_t kIncrementalPattern = 0x40;     // §6.2.1, 6-bit name index
constexpr uint8_t kSizeUpdatePattern = 0x20;      // §6.3, 5-bit size
constexpr uint8_t kWithoutIndexingPattern = 0x00;  // §6.2.2 (and 0x10, never indexed, §6.2.3)
constexpr uint8_t kHuffmanFlag = 0x80;            // §5.2, 7-bit length

// Advances p past the integer, but writes `value` only on success. With a 7-bit prefix, the bytes
// 7f ad 01 give 127 + 45 + (1 << 7) = 300.
DecodeError read_integer(const uint8_t*& p, const uint8_t* end, uint8_t prefix_bits,
                         uint32_t& value) {
  if (p == end) return DecodeError::kTruncated;
  const uint32_t prefix_max = (1u << prefix_bits) - 1;
  uint32_t v = *p++ & prefix_max;
  if (v < prefix_max) {
    value = v;
    return DecodeError::kNone;
  }
  // Sixty-four bits hold even a full fifth group (127 << 28), so the sum cannot wrap before it is
  // compared with the 32-bit limit.
  uint64_t acc = v;
  for (unsigned shift = 0;; shift += 7) {
    if (p == end) return DecodeError::kTruncated;
    const uint8_t b = *p++;
    acc += static_cast<uint64_t>(b & 0x7f) << shift;
    if (acc > UINT32_MAX) return DecodeError::kIntegerOverflow;
    if (!(b & 0x80)) break;
    // Five 7-bit groups already cover 32 bits; a sixth could only be padding with zero groups,
    // which would let a peer make us buffer an endless integer.
    if (shift >= 28) return DecodeError::kIntegerOverflow;
  }
  value = static_cast<uint32_t>(acc);
  return DecodeError::kNone;
}

// A value equal to the prefix maximum does not take the short path: 127 with a 7-bit prefix needs
// a following zero byte, because a prefix of all ones announces a continuation.
void append_integer(uint32_t value, uint8_t prefix_bits, uint8_t pattern, std::string& out) {
  if (value < (1u << prefix_bits) - 1) {
    out.push_back(static_cast<char>(pattern | value));
    return;
  }
  uint8_t buf[kMaxIntegerLength];
  out.append(reinterpret_cast<const char*>(buf), encode_integer(value, prefix_bits, pattern, buf));
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a text;
// the last return serves values outside the enumeration. The length quoted for kStringTooLong is
// typed by hand and has to follow kMaxStringLength.
const char* describe(DecodeError error) {
  switch (error) {
    case DecodeError::kNone: return "no error";
    case DecodeError::kTruncated: return "input ends inside an integer or string";
    case DecodeError::kIntegerOverflow: return "integer does not fit 32 bits";
    case DecodeError::kStringTooLong: return "string literal longer than 16777216 bytes";
    case DecodeError::kHuffmanEos: return "EOS symbol in Huffman-coded string";
    case DecodeError::kHuffmanBadPadding: return "invalid Huffman padding";
    case DecodeError::kBadIndex: return "header table index out of range";
    case DecodeError::kTableSizeTooLarge: return "dynamic table size update above the limit";
    case DecodeError::kTableSizeUpdateNotAtStart: return "dynamic table size update after a header field";
    case DecodeError::kIncompleteBlock: return "header block ends inside a representation";
  }
  return "unknown HPACK error";
}

// `out` needs room for up to kMaxIntegerLength bytes. For 4096 with a 5-bit prefix and flags 0x20,
// the first byte is 0x3f and 4096 - 31 = 4065 remains; its low seven bits give 0xe1 and the rest,
// 31, gives 0x1f.
size_t encode_integer(uint32_t value, uint8_t prefix_bits, uint8_t first_byte_flags, uint8_t* out) {
  const uint32_t prefix_max = (1u << prefix_bits) - 1;
  if (value < prefix_max) {
    out[0] = static_cast<uint8_t>(first_byte_flags | value);
    return 1;
  }
  out[0] = static_cast<uint8_t>(first_byte_flags | prefix_max);
  value -= prefix_max;
  size_t n = 1;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

// On an error both `value` and `consumed` keep what the caller had in them.
DecodeError decode_integer(std::span<const uint8_t> in, uint8_t prefix_bits, uint32_t& value,
                           size_t& consumed) {
  const uint8_t* p = in.data();
  DecodeError error = read_integer(p, in.data() + in.size(), prefix_bits, value);
  if (error == DecodeError::kNone) consumed = static_cast<size_t>(p - in.data());
  return error;
}

// The coded length is computed before anything is written, because it precedes the octets and its
// own size depends on it. On a tie kWhenShorter picks the plain form, so an empty string becomes
// the single byte 0x00.
void encode_string(std::string_view s, HuffmanPolicy huffman, std::string& out) {
  if (huffman != HuffmanPolicy::kNever) {
    const size_t coded = huffman::encoded_length(s);
    if (huffman == HuffmanPolicy::kAlways || coded < s.size()) {
      append_integer(static_cast<uint32_t>(coded), 7, kHuffmanFlag, out);
      const size_t at = out.size();
      out.resize(at + coded);
      // The destination is taken from `out` after the resize, which may have moved the buffer.
      huffman::encode(s, reinterpret_cast<uint8_t*>(out.data() + at));
      return;
    }
  }
  append_integer(static_cast<uint32_t>(s.size()), 7, 0, out);
  out.append(s);
}

// ---- Decoder ----

Decoder::Decoder() : Decoder(kDefaultTableSize) {}

Decoder::Decoder(uint32_t table_size)
    : table_(table_size), table_size_limit_(std::min(table_size, DynamicTable::kCapacity)) {}

// Drops a representation left over from an abandoned block, but not error_: a failed decoder stays
// failed across blocks.
void Decoder::begin_block() {
  at_block_start_ = true;
  partial_.clear();
}

// Leftover bytes make the failure permanent, like any other decoding error. An error recorded
// earlier is returned in preference to kIncompleteBlock.
DecodeError Decoder::end_block() {
  if (error_ != DecodeError::kNone) return error_;
  if (!partial_.empty()) return fail(DecodeError::kIncompleteBlock);
  at_block_start_ = true;
  return DecodeError::kNone;
}

DecodeError Decoder::decode_block(std::span<const uint8_t> block, FieldSink& sink) {
  begin_block();
  DecodeError error = feed(block, sink);
  return error != DecodeError::kNone ? error : end_block();
}

// Recording the error here is what makes feed() and end_block() return it from now on, so each
// failure inside them has to pass through this method.
DecodeError Decoder::fail(DecodeError error) {
  error_ = error;
  partial_.clear();
  return error;
}

// Wire indexes count from 1 through the static table and go on into the dynamic one, while at()
// counts from 0. With the standard's 61 static entries, index 62 is at(0), the newest entry. The
// views point into the table, so a later change of the table can invalidate them.
HeaderField Decoder::indexed_field(uint32_t index) const {
  // parse() has checked 1 <= index <= kStaticTableSize + table_.count().
  if (index <= kStaticTableSize) return kStaticTable[index];
  return table_.at(index - kStaticTableSize - 1);
}

namespace {

// Reads a string literal's header and checks that its octets are all there.
DecodeError read_string_header(const uint8_t*& p, const uint8_t* end, const uint8_t*& data,
                               uint32_t& length, bool& huffman, size_t& missing) {
  // If the input ends before the length is complete, one more byte is all that is known to be
  // needed.
  missing = 1;
  if (p == end) return DecodeError::kTruncated;
  huffman = (*p & kHuffmanFlag) != 0;
  DecodeError error = read_integer(p, end, 7, length);
  if (error != DecodeError::kNone) return error;
  // Refused on the announced length, before any of the octets are waited for or stored.
  if (length > kMaxStringLength) return DecodeError::kStringTooLong;
  // Comparing counts avoids forming a pointer beyond the input. With a length of 10 and 4 octets
  // present, `missing` becomes 6.
  const size_t available = static_cast<size_t>(end - p);
  if (available < length) {
    missing = length - available;
    return DecodeError::kTruncated;
  }
  data = p;
  p += length;
  return DecodeError::kNone;
}

}  // namespace

// Needs at least one byte. Being const, it can be run again on the same bytes once more have
// arrived, which finish_partial() relies on. On success the indexes and sizes in `r` are already
// checked for apply(), and its strings point into the input, which must outlive their use.
Decoder::Parsed Decoder::parse(const uint8_t* begin, const uint8_t* end, Representation& r) const {
  const uint8_t* p = begin;
  const uint8_t first = *p;
  uint8_t prefix_bits;
  // The highest set pattern bit decides the kind, so the tests must run from the top down; lower
  // bits may belong to the integer. For example 0x44 is a literal to be added to the table, with
  // name index 4.
  if (first & kIndexedPattern) {
    r.kind = Kind::kIndexed;
    prefix_bits = 7;
  } else if (first & kIncrementalPattern) {
    r.kind = Kind::kLiteral;
    r.add_to_table = true;
    prefix_bits = 6;
  } else if (first & kSizeUpdatePattern) {
    // apply() leaves at_block_start_ set after a size update, so several updates may open a block,
    // but none may follow a field.
    if (!at_block_start_) return {DecodeError::kTableSizeUpdateNotAtStart, 0};
    r.kind = Kind::kSizeUpdate;
    prefix_bits = 5;
  } else {
    r.kind = Kind::kLiteral;
    r.add_to_table = false;
    // The 4-bit prefix masks out bit 0x10, so never-indexed fields are decoded exactly like those
    // without indexing, and the sink is not told the difference.
    prefix_bits = 4;
  }
  DecodeError error = read_integer(p, end, prefix_bits, r.number);
  if (error != DecodeError::kNone) return {error, 1};

  // The limit holds only for the table as it is now. That is why each representation is applied
  // before the next one is parsed: an insertion can make an index valid or shift its meaning.
  const uint32_t index_limit = kStaticTableSize + table_.count();
  switch (r.kind) {
    case Kind::kIndexed:
      if (r.number == 0 || r.number > index_limit) return {DecodeError::kBadIndex, 0};
      break;
    case Kind::kSizeUpdate:
      // Compared with the limit fixed at construction, not with the current maximum, so a peer
      // that lowered the table may raise it again up to that limit.
      if (r.number > table_size_limit_) return {DecodeError::kTableSizeTooLarge, 0};
      break;
    case Kind::kLiteral: {
      if (r.number > index_limit) return {DecodeError::kBadIndex, 0};
      size_t missing = 0;
      if (r.number == 0) {
        error = read_string_header(p, end, r.name.data, r.name.length, r.name.huffman, missing);
        if (error != DecodeError::kNone) return {error, missing};
      }
      error = read_string_header(p, end, r.value.data, r.value.length, r.value.huffman, missing);
      if (error != DecodeError::kNone) return {error, missing};
      break;
    }
  }
  return {DecodeError::kNone, static_cast<size_t>(p - begin)};
}

namespace {

// The memo's largest size: the longest value it keeps and room to decode it.
constexpr size_t kMemoSize =
    Decoder::kMemoCodedLength + huffman::max_decoded_length(Decoder::kMemoCodedLength) + 1;
// The decoder keeps the memo's size and decoded length in 16-bit members, and the narrowing casts
// in read_value() depend on this bound.
static_assert(kMemoSize <= UINT16_MAX);

// Room given to a Huffman string: one byte more than it can decode to, which lets the decoder
// take its fast path, unless that would pass the string limit, which is then enforced instead.
size_t huffman_capacity(uint32_t coded_length) {
  const size_t most = huffman::max_decoded_length(coded_length);
  return most < kMaxStringLength ? most + 1 : kMaxStringLength;
}

// Plain literals become views of the input; Huffman ones are decoded to `out`, which advances.
DecodeError read_literal(const uint8_t* data, uint32_t length, bool is_huffman, char*& out,
                         std::string_view& text) {
  if (!is_huffman) {
    text = {reinterpret_cast<const char*>(data), length};
    return DecodeError::kNone;
  }
  size_t decoded = 0;
  // The capacity is the same one apply() counted when sizing the scratch buffer. A name decodes to
  // no more than its share, so the value behind it still has its full room.
  DecodeError error = huffman::decode({data, length}, out, huffman_capacity(length), decoded);
  if (error != DecodeError::kNone) return error;
  text = {out, decoded};
  out += decoded;
  return DecodeError::kNone;
}

}  // namespace

// Expects a representation that parse() accepted. The field reaches the table and the sink only
// after both strings have decoded, so a Huffman error delivers nothing.
DecodeError Decoder::apply(const Representation& r, FieldSink& sink) {
  if (r.kind == Kind::kSizeUpdate) {
    ++table_changes_;
    table_.set_max_size(r.number);
    return DecodeError::kNone;
  }
  at_block_start_ = false;
  // Counted before decoding and even if the field turns out not to be stored; table_changes()
  // promises only that an unchanged count means an unchanged table.
  if (r.add_to_table) ++table_changes_;
  if (r.kind == Kind::kIndexed) {
    const HeaderField field = indexed_field(r.number);
    sink.on_field(field.name, field.value);
    return DecodeError::kNone;
  }

  // Huffman output goes to the scratch buffer, the name first and the value after it (unless
  // the value goes to the memo).
  size_t need = 0;
  // Room for both strings is reserved before either is decoded, since growing the buffer between
  // them would leave the name's view dangling.
  if (r.number == 0 && r.name.huffman) need += huffman_capacity(r.name.length);
  if (r.value.huffman && !memoizable(r)) need += huffman_capacity(r.value.length);
  if (scratch_size_ < need) {
    scratch_ = std::make_unique_for_overwrite<char[]>(need);
    scratch_size_ = static_cast<uint32_t>(need);
  }
  char* out = scratch_.get();

  std::string_view name;
  std::string_view value;
  DecodeError error = DecodeError::kNone;
  if (r.number != 0) {
    name = indexed_field(r.number).name;
  } else {
    error = read_literal(r.name.data, r.name.length, r.name.huffman, out, name);
  }
  if (error == DecodeError::kNone) error = read_value(r, out, value);
  if (error == DecodeError::kNone) {
    // The name may be a view of an older entry that this insertion evicted, so both views are
    // taken again from the new entry before the sink sees them.
    if (r.add_to_table && table_.insert(name, value)) {
      const HeaderField stored = table_.at(0);
      name = stored.name;
      value = stored.value;
    }
    sink.on_field(name, value);
  }
  // Must come after the sink call, because the name and value may lie in this buffer.
  if (scratch_size_ > kRetainedBufferBytes) {
    scratch_.reset();
    scratch_size_ = 0;
  }
  return error;
}

// Compares coded bytes, so a repeated value is recognised without decoding it. The memo holds the
// coded bytes first and the decoded text right behind them.
DecodeError Decoder::read_value(const Representation& r, char*& out, std::string_view& value) {
  if (!memoizable(r)) return read_literal(r.value.data, r.value.length, r.value.huffman, out, value);
  const uint32_t coded = r.value.length;
  // memoizable() guarantees at least one coded byte, so the empty memo's length of 0 cannot match
  // and memcmp is not reached while memo_ is null.
  if (coded == memo_coded_length_ && std::memcmp(memo_.get(), r.value.data, coded) == 0) {
    value = {memo_.get() + coded, memo_decoded_length_};
    return DecodeError::kNone;
  }
  // Room for the coded bytes and the decoder's fast path; grown, never shrunk, within the bound.
  const size_t need = coded + huffman_capacity(coded);
  if (memo_size_ < need) {
    // Rounds up to a multiple of 32, for example 70 to 96, capped at kMemoSize, which covers the
    // largest need. The old contents are not carried over, as they are about to be replaced.
    const size_t size = std::min((need + 31) & ~size_t{31}, kMemoSize);
    memo_ = std::make_unique_for_overwrite<char[]>(size);
    memo_size_ = static_cast<uint16_t>(size);
  }
  // The memo is marked empty before its buffer is overwritten, so a failed decode cannot leave old
  // coded bytes paired with damaged text.
  memo_coded_length_ = 0;
  size_t decoded = 0;
  const DecodeError error = huffman::decode({r.value.data, coded}, memo_.get() + coded, huffman_capacity(coded), decoded);
  if (error != DecodeError::kNone) return error;
  std::memcpy(memo_.get(), r.value.data, coded);
  memo_coded_length_ = static_cast<uint16_t>(coded);
  memo_decoded_length_ = static_cast<uint16_t>(decoded);
  value = {memo_.get() + coded, decoded};
  return DecodeError::kNone;
}

// Returns kNone in two cases: with partial_ empty when the representation was finished, or with
// bytes still in it when the fragment ran out. feed() tells them apart by looking at partial_.
DecodeError Decoder::finish_partial(const uint8_t*& p, const uint8_t* end, FieldSink& sink) {
  for (;;) {
    Representation r;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(partial_.data());
    // Parsing restarts from the first byte on every pass, because appending may move the buffer
    // that `r` points into. A name literal cut after its first byte asks for 1 byte, then for the
    // rest of the name, then for the value's length, and so on. At least one byte is asked for
    // each time, so the loop ends.
    const Parsed parsed = parse(base, base + partial_.size(), r);
    if (parsed.error == DecodeError::kTruncated) {
      if (p == end) return DecodeError::kNone;
      // Take only what the representation still lacks (a lower bound), so that the bytes kept
      // never run into the next representation and each octet is copied once.
      const size_t take = std::min(parsed.length, static_cast<size_t>(end - p));
      partial_.append(reinterpret_cast<const char*>(p), take);
      p += take;
      continue;
    }
    if (parsed.error != DecodeError::kNone) return parsed.error;
    const DecodeError error = apply(r, sink);
    // Only now may the bytes go, since plain literals were handed to the sink as views of them.
    // clear() keeps the capacity, hence the swap below for a large buffer.
    partial_.clear();
    if (partial_.capacity() > kRetainedBufferBytes) std::string().swap(partial_);
    return error;
  }
}

DecodeError Decoder::feed(std::span<const uint8_t> fragment, FieldSink& sink) {
  if (error_ != DecodeError::kNone) return error_;
  const uint8_t* p = fragment.data();
  const uint8_t* const end = p + fragment.size();
  if (!partial_.empty()) {
    const DecodeError error = finish_partial(p, end, sink);
    if (error != DecodeError::kNone) return fail(error);
    // Still unfinished means that the whole fragment was taken in, so nothing is left to parse.
    if (!partial_.empty()) return DecodeError::kNone;
  }
  while (p < end) {
    // Fast path for the commonest representation in steady state: a one-byte index.
    if (*p > kIndexedPattern && *p < 0xff) {
      // The bounds exclude 0x80, whose index 0 is left for parse() to refuse, and 0xff, whose
      // integer continues in the next byte. What follows must keep the same checks and state
      // changes as parse() and apply().
      const uint32_t index = *p & 0x7f;
      if (index > kStaticTableSize + table_.count()) return fail(DecodeError::kBadIndex);
      at_block_start_ = false;
      const HeaderField field = indexed_field(index);
      sink.on_field(field.name, field.value);
      ++p;
      continue;
    }
    Representation r;
    const Parsed parsed = parse(p, end, r);
    if (parsed.error == DecodeError::kTruncated) {
      // Nothing of the cut representation has been applied, so keeping its raw bytes is enough to
      // start it afresh. partial_ is empty at this point.
      partial_.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
      return DecodeError::kNone;
    }
    if (parsed.error != DecodeError::kNone) return fail(parsed.error);
    const DecodeError error = apply(r, sink);
    if (error != DecodeError::kNone) return fail(error);
    p += parsed.length;
  }
  return DecodeError::kNone;
}

// ---- Encoder ----

Encoder::Encoder() : Encoder(kDefaultTableSize) {}

Encoder::Encoder(uint32_t table_size, HuffmanPolicy huffman) : table_(table_size), huffman_(huffman) {}

// Several calls between blocks lead to one update, since encode() reads the table's maximum only
// when it writes the update.
void Encoder::set_max_table_size(uint32_t v) {
  if (v >= table_.max_size()) return;
  table_.set_max_size(v);
  table_changed();
  size_update_pending_ = true;
}

// Has to follow each change of table_, since both caches hold indexes into it. The flag also keeps
// encode() from remembering a block that changed the table while being encoded.
void Encoder::table_changed() {
  table_changed_ = true;
  std::fill(std::begin(recent_), std::end(recent_), 0);  // the indexes have moved
  if (memory_)
    for (Remembered& r : memory_->blocks) r.valid = false;
}

namespace {

// Whether `stored` (see Encoder::Remembered::fields) holds exactly `fields`, given that the
// counts of fields and of their bytes agree.
bool same_fields(std::string_view stored, std::span<const HeaderField> fields) {
  // Relies on the layout remember() writes. The lengths matter: "ab" with "c" and "a" with "bc"
  // agree in field count and total bytes, and only the lengths tell them apart. They are read with
  // memcpy because they lie at unaligned offsets.
  const char* p = stored.data();
  for (const HeaderField& f : fields) {
    for (std::string_view want : {f.name, f.value}) {
      uint32_t n;
      std::memcpy(&n, p, sizeof n);
      p += sizeof n;
      if (n != want.size() || (n != 0 && std::memcmp(p, want.data(), n) != 0)) return false;
      p += n;
    }
  }
  return true;
}

}  // namespace

void Encoder::encode_block(std::span<const HeaderField> fields, std::string& out) { encode(fields, nullptr, out); }

void Encoder::encode_size_update(std::string& out) {
  if (!size_update_pending_) return;
  append_integer(table_.max_size(), 5, kSizeUpdatePattern, out);
  size_update_pending_ = false;
}

void encode_unindexed_block(std::span<const HeaderField> fields, HuffmanPolicy huffman, std::string& out) {
  for (const HeaderField& field : fields) {
    const StaticMatch in_static = find_static(field.name, field.value);
    if (in_static.exact_index != 0) {
      append_integer(in_static.exact_index, 7, kIndexedPattern, out);
      continue;
    }
    append_integer(in_static.name_index, 4, kWithoutIndexingPattern, out);
    if (in_static.name_index == 0) encode_string(field.name, huffman, out);
    encode_string(field.value, huffman, out);
  }
}

void Encoder::encode_fixed_block(std::span<const HeaderField> fields, std::string& out) {
  encode(fields, fields.data(), out);
}

void Encoder::encode(std::span<const HeaderField> fields, const HeaderField* fixed, std::string& out) {
  // The update has to open the block, so it is written before a remembered encoding can be copied,
  // and `start` is taken after it so that it is not remembered with the fields.
  if (size_update_pending_) {
    append_integer(table_.max_size(), 5, kSizeUpdatePattern, out);
    size_update_pending_ = false;
  }
  if (memory_) {
    // A null address must skip this search, as it would match blocks remembered without one. The
    // count is compared too, because a shorter list can begin at the same address.
    if (fixed != nullptr) {
      for (const Remembered& r : memory_->blocks) {
        if (r.valid && r.fixed == fixed && r.count == fields.size()) {
          out.append(r.encoding);
          return;
        }
      }
    }
    size_t bytes = 0;
    for (const HeaderField& f : fields) bytes += f.name.size() + f.value.size();
    for (Remembered& r : memory_->blocks) {
      if (r.valid && r.count == fields.size() && r.bytes == bytes && same_fields(r.fields, fields)) {
        // A block first remembered by its contents gets its address here, so the next call finds
        // it in the search above.
        if (fixed != nullptr) r.fixed = fixed;
        out.append(r.encoding);
        return;
      }
    }
  }
  const size_t start = out.size();
  // Cleared for this block alone; a call to set_max_table_size() may have left it set.
  table_changed_ = false;
  for (const HeaderField& field : fields) encode_field(field, out);
  if (!table_changed_) remember(fields, fixed, std::string_view(out).substr(start));
}

// The size test counts 8 bytes of lengths per field, which limits a remembered block to 32 fields
// and makes the 16-bit casts below exact. The slots are reused in turn, whether or not the
// replaced block is still valid.
void Encoder::remember(std::span<const HeaderField> fields, const HeaderField* fixed, std::string_view encoding) {
  size_t bytes = encoding.size();
  for (const HeaderField& f : fields) bytes += 8 + f.name.size() + f.value.size();
  if (bytes > kMaxRememberedBytes) return;
  if (!memory_) memory_ = std::make_unique<Memory>();
  Remembered& r = memory_->blocks[memory_->next];
  memory_->next = static_cast<uint8_t>((memory_->next + 1) % kRememberedBlocks);
  r.fields.clear();
  r.count = static_cast<uint16_t>(fields.size());
  r.bytes = 0;
  r.fixed = fixed;
  for (const HeaderField& f : fields) {
    r.bytes += static_cast<uint16_t>(f.name.size() + f.value.size());
    for (std::string_view part : {f.name, f.value}) {
      const uint32_t n = static_cast<uint32_t>(part.size());
      r.fields.append(reinterpret_cast<const char*>(&n), sizeof n);
      r.fields.append(part);
    }
  }
  r.encoding.assign(encoding);
  r.valid = true;
}

// Looks for the shortest form first: the index last sent from this slot, an exact static match, an
// exact dynamic match, then a literal. The slot is only a hint, as different fields can share one,
// so the entry is compared in full before its index is used.
void Encoder::encode_field(const HeaderField& field, std::string& out) {
  uint8_t& recent = recent_[recent_slot(field)];
  if (recent != 0) {
    // The table has not changed since this index was found for a field equal to its entry.
    const HeaderField entry = recent <= kStaticTableSize ? kStaticTable[recent] : table_.at(recent - kStaticTableSize - 1);
    if (entry.name == field.name && entry.value == field.value) {
      append_integer(recent, 7, kIndexedPattern, out);
      return;
    }
  }
  const uint32_t name_fingerprint = detail::fingerprint(field.name);
  const StaticMatch in_static = find_static(field.name, field.value, name_fingerprint);
  if (in_static.exact_index != 0) {
    append_integer(in_static.exact_index, 7, kIndexedPattern, out);
    recent = static_cast<uint8_t>(in_static.exact_index);
    return;
  }
  uint32_t name_index = in_static.name_index;
  if (table_.count() > 0) {
    const DynamicTable::Match in_dynamic = table_.find(field.name, field.value, name_fingerprint);
    if (in_dynamic.exact != 0) {
      // find() counts dynamic entries from 1 and uses 0 for no match, so its result is added to
      // the static size without adjustment.
      append_integer(kStaticTableSize + in_dynamic.exact, 7, kIndexedPattern, out);
      recent = static_cast<uint8_t>(kStaticTableSize + in_dynamic.exact);
      return;
    }
    // A static name match wins because its index is lower and so never takes more bytes.
    if (name_index == 0 && in_dynamic.name != 0) name_index = kStaticTableSize + in_dynamic.name;
  }
  // Adding an entry that cannot fit would only empty the peer's table, so such fields and every
  // field of a zero-size table go without indexing.
  const bool add = field.name.size() + field.value.size() + DynamicTable::kEntryOverhead <= table_.max_size();
  if (add) {
    append_integer(name_index, 6, kIncrementalPattern, out);
  } else {
    append_integer(name_index, 4, kWithoutIndexingPattern, out);
  }
  if (name_index == 0) encode_string(field.name, huffman_, out);
  encode_string(field.value, huffman_, out);
  if (add) {
    // Inserted only after the literal is written, because name_index refers to the table before
    // the insertion, and the decoder likewise resolves the name before it inserts.
    table_.insert(field.name, field.value);
    table_changed();
  }
}

}  // namespace h2::hpack
