#pragma once
// HPACK header compression (RFC 7541): the block decoder used by a connection's reader and the
// block encoder used by its writer. Both are sans-IO: bytes in, fields out, and back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/http2/header_field.h"
#include "lib/http2/hpack_error.h"
#include "lib/http2/hpack_static_table.h"
#include "lib/http2/hpack_table.h"

namespace h2::hpack {

// The dynamic table size both sides start with (RFC 7540 §6.5.2), and the largest our decoder
// accepts: we never advertise SETTINGS_HEADER_TABLE_SIZE, so a peer may not go above it.
constexpr uint32_t kDefaultTableSize = 4096;
static_assert(kDefaultTableSize <= DynamicTable::kCapacity);
// Longest name or value we decode. Longer would exceed the largest header list we accept anyway,
// and refusing it early bounds what a peer can make us buffer.
constexpr size_t kMaxStringLength = 16777216;

// ---- Primitives (RFC 7541 §5) ----

// Longest integer encoding of a 32-bit value: the prefix byte and five 7-bit groups.
constexpr size_t kMaxIntegerLength = 6;

// Writes `value` with an N-bit prefix (1 <= prefix_bits <= 8) to out, OR-ing `first_byte_flags`
// (the representation's pattern bits above the prefix) into the first byte. Returns bytes written.
size_t encode_integer(uint32_t value, uint8_t prefix_bits, uint8_t first_byte_flags, uint8_t* out);

// Reads an N-bit-prefix integer from the start of `in`. Errors: kTruncated (input ends inside it),
// kIntegerOverflow (it does not fit 32 bits, or runs past kMaxIntegerLength bytes).
DecodeError decode_integer(std::span<const uint8_t> in, uint8_t prefix_bits, uint32_t& value,
                           size_t& consumed);

enum class HuffmanPolicy : uint8_t {
  kWhenShorter,  // Huffman-code a string only when that makes it shorter
  kNever,
  kAlways,
};

// Appends a string literal (RFC 7541 §5.2): H bit, 7-bit-prefix length, octets.
void encode_string(std::string_view s, HuffmanPolicy huffman, std::string& out);

// ---- Decoder ----

class Decoder {
 public:
  // Table 4096, size updates above 4096 refused, strings up to kMaxStringLength bytes.
  Decoder();
  // For a connection that advertised SETTINGS_HEADER_TABLE_SIZE = table_size (clamped to
  // DynamicTable::kCapacity): the table starts at that size and updates may not exceed it.
  explicit Decoder(uint32_t table_size);

  // Starts a header block. A block may arrive as several fragments (HEADERS, then CONTINUATION).
  void begin_block();

  // Decodes every complete representation in `fragment`, calling sink.on_field for each field in
  // order. Views handed to the sink point into `fragment`, the dynamic table or a buffer of the
  // decoder (its scratch space or its memory of the last value), and last only for the call. A representation cut by the fragment's end is
  // copied inside (never more than that one, at most two strings of kMaxStringLength plus a few
  // bytes) and finished by the next feed. Errors: every DecodeError but kTruncated and
  // kIncompleteBlock. An error is final: this and every later call return it, since the dynamic
  // table may no longer match the peer's.
  DecodeError feed(std::span<const uint8_t> fragment, FieldSink& sink);

  // Ends the block. Error kIncompleteBlock when a representation was left unfinished.
  DecodeError end_block();

  // begin_block + feed + end_block.
  DecodeError decode_block(std::span<const uint8_t> block, FieldSink& sink);

  // Current size in RFC 7541 §4.1 terms, and the current maximum.
  uint32_t dynamic_table_size() const { return table_.size(); }
  uint32_t dynamic_table_max_size() const { return table_.max_size(); }
  const DynamicTable& dynamic_table() const { return table_; }
  // Counts the representations that could change the dynamic table (insertions and size
  // updates): a block that leaves it unchanged decodes the same way again while it stays so.
  uint64_t table_changes() const { return table_changes_; }
  // Memory the decoder holds between feeds beyond its table: the unfinished representation
  // and the reused Huffman output buffer.
  size_t buffered_bytes() const { return partial_.capacity() + scratch_size_ + memo_size_; }

  // Longest Huffman-coded value whose decoded form is remembered for the next block.
  static constexpr uint32_t kMemoCodedLength = 256;

 private:
  struct StringRef {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool huffman = false;
  };
  enum class Kind : uint8_t { kIndexed, kLiteral, kSizeUpdate };
  // One parsed representation (RFC 7541 §6), its strings still pointing at the input.
  struct Representation {
    Kind kind = Kind::kIndexed;
    bool add_to_table = false;
    uint32_t number = 0;  // the index, the name index (0: literal name), or the new table size
    StringRef name;
    StringRef value;
  };
  // kNone with `length` = bytes used, kTruncated with `length` = bytes still missing at least,
  // or another error.
  struct Parsed {
    DecodeError error;
    size_t length;
  };

  Parsed parse(const uint8_t* begin, const uint8_t* end, Representation& r) const;
  DecodeError apply(const Representation& r, FieldSink& sink);
  DecodeError fail(DecodeError error);
  DecodeError finish_partial(const uint8_t*& p, const uint8_t* end, FieldSink& sink);
  HeaderField indexed_field(uint32_t index) const;

  // Huffman values of 1..kMemoCodedLength bytes sent without indexing go through the memo (an
  // indexed one comes back as an index instead).
  static bool memoizable(const Representation& r) {
    return r.value.huffman && !r.add_to_table && r.value.length - 1 < kMemoCodedLength;
  }
  DecodeError read_value(const Representation& r, char*& out, std::string_view& value);

  DynamicTable table_;
  uint32_t table_size_limit_;  // largest size update accepted (RFC 7541 §6.3)
  bool at_block_start_ = true;
  DecodeError error_ = DecodeError::kNone;
  uint16_t memo_coded_length_ = 0;  // 0: nothing remembered
  std::string partial_;  // bytes of the one representation cut by a fragment's end
  // Huffman output of the field being delivered; reused across fields, taken at first use.
  std::unique_ptr<char[]> scratch_;
  uint32_t scratch_size_ = 0;
  // The last Huffman-coded value that was not to be indexed, its coded bytes and then what they
  // decoded to: a peer that sends the same value so on every request (a :path, commonly) has it
  // decoded once, and the field then points here. Taken at first use and sized to what it holds.
  uint16_t memo_decoded_length_ = 0;
  uint16_t memo_size_ = 0;
  std::unique_ptr<char[]> memo_;
  uint64_t table_changes_ = 0;
};

// ---- Encoder ----

// Appends `fields` as a block that reads no dynamic table and leaves every one as it was: an exact
// static-table match as its index, any other field as a literal without indexing (naming a static
// entry that has its name). Such a block encodes the same whatever a connection's tables hold, so
// it can be made away from the connection's encoder (off its thread, say) and sent in its turn,
// after Encoder::encode_size_update.
void encode_unindexed_block(std::span<const HeaderField> fields, HuffmanPolicy huffman, std::string& out);

class Encoder {
 public:
  // Dynamic table 4096 bytes, Huffman coding when shorter.
  Encoder();
  // Starts with a table of table_size bytes (clamped to DynamicTable::kCapacity), as agreed with
  // the peer; no size update is sent for it.
  explicit Encoder(uint32_t table_size, HuffmanPolicy huffman = HuffmanPolicy::kWhenShorter);

  // Lowers (never raises) the table size to v when v is below the current maximum, evicting at
  // once; the next block then begins with a dynamic table size update to v (RFC 7541 §4.2,
  // §6.3). Since the size only goes down, the last value is also the smallest, and one update
  // signals every lowering made since the previous block.
  void set_max_table_size(uint32_t v);

  // Appends the encoding of `fields`, in order, to `out`. Per field: an exact static or dynamic
  // table match is sent as an index; otherwise a literal, naming a table entry when one has the
  // name, added to the dynamic table when it fits the table, else sent without indexing.
  // Strings are Huffman-coded per the policy given at construction. Every name and value must be
  // shorter than 2^32 bytes (HPACK lengths are 32-bit here; peers refuse far less anyway).
  // A block that leaves the dynamic table as it was (every field an index or a literal without
  // indexing) is remembered, up to kRememberedBlocks of them: the same fields while the table
  // is still unchanged encode to the same bytes, which are then copied instead of found again.
  void encode_block(std::span<const HeaderField> fields, std::string& out);
  // As encode_block, for `fields` that never change while the encoder lives (a constant list):
  // once remembered, the block is known again by its address, without comparing its fields.
  void encode_fixed_block(std::span<const HeaderField> fields, std::string& out);
  // Appends the dynamic table size update owed at the start of the next block, if one is: what a
  // block made elsewhere (encode_unindexed_block) is to be sent behind.
  void encode_size_update(std::string& out);

  uint32_t dynamic_table_size() const { return table_.size(); }
  uint32_t dynamic_table_max_size() const { return table_.max_size(); }
  const DynamicTable& dynamic_table() const { return table_; }

 private:
  // `fixed`: the constant list's address (encode_fixed_block), else null.
  void encode(std::span<const HeaderField> fields, const HeaderField* fixed, std::string& out);
  void encode_field(const HeaderField& field, std::string& out);
  void remember(std::span<const HeaderField> fields, const HeaderField* fixed, std::string_view encoding);

  // Two: a unary call's header block and its trailer block, sent one after the other.
  static constexpr size_t kRememberedBlocks = 2;
  // Longer blocks are not worth keeping: finding them again costs little beside their bytes.
  static constexpr size_t kMaxRememberedBytes = 256;
  struct Remembered {
    bool valid = false;      // encoded against the table as it is now
    uint16_t count = 0;      // fields (a remembered block is at most kMaxRememberedBytes long)
    uint16_t bytes = 0;      // of their names and values together
    const HeaderField* fixed = nullptr;  // the constant list these fields are, if known
    std::string fields;      // each name and value, each after its 4-byte length
    std::string encoding;
  };
  static_assert(kMaxRememberedBytes <= UINT16_MAX);
  struct Memory {
    Remembered blocks[kRememberedBlocks];
    uint8_t next = 0;
  };
  // Every change of the table makes what was remembered invalid.
  void table_changed();
  static size_t recent_slot(const HeaderField& field) {
    return (field.name.size() * 3 + field.value.size() * 2) % kRecentSlots;
  }

  DynamicTable table_;
  HuffmanPolicy huffman_;
  bool size_update_pending_ = false;
  bool table_changed_ = false;  // by the block being encoded
  // Taken at the first block worth remembering: an idle connection holds none.
  std::unique_ptr<Memory> memory_;
  // Indexes lately sent for an exact match, one slot per field hash, 0 for none; emptied
  // whenever the dynamic table changes. A field equal to its slot's entry is then sent as that
  // index, which is what the lookup would find again: a connection's replies repeat the same
  // few fields. The slots fill what would otherwise be the object's padding.
  static constexpr size_t kRecentSlots = 6;
  uint8_t recent_[kRecentSlots] = {};
  static_assert(kStaticTableSize + DynamicTable::kCapacity / DynamicTable::kEntryOverhead <= UINT8_MAX);
};

}  // namespace h2::hpack
