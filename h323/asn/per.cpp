/*
 * Implements an aligned form of the ASN.1 Packed Encoding Rules at bit level. Encoder appends bits
 * most-significant first into a zero-filled buffer that grows on demand, and finish pads it to
 * whole octets. Decoder reads the same layouts back from a span, checks every read against the end
 * and throws DecodeError with an absolute bit offset; child decoders over nested open types share
 * the parent's allocation budget and report positions in the outermost input. BitString and
 * ObjectId storage, extension-addition bitmaps, the Dumper text form of values and UTF-16/UTF-8
 * conversion sit alongside.
 */
#include "h323/asn/per.h"

#include <algorithm>
#include <cstdio>

namespace asn {

namespace {

// Bits needed for a constrained whole number with `range` values (range >= 2).
unsigned BitsFor(uint64_t range) {
  // Counts the bits of range - 1: range 2 needs 1 bit, range 5 (values 0..4) needs 3.
  unsigned n = 0;
  uint64_t v = range - 1;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Octets of a non-negative binary integer (at least one).
unsigned OctetsFor(uint64_t v) {
  // Example: 0 and 0xFF need 1 octet, 0x1FF needs 2.
  unsigned n = 1;
  while (v > 0xFF) {
    ++n;
    v >>= 8;
  }
  return n;
}

// Octets of a 2's-complement binary integer.
unsigned TwosOctetsFor(int64_t v) {
  // Smallest n whose signed range -2^(8n-1)..2^(8n-1)-1 holds v, capped at 8: -128 needs 1 octet,
  // 128 needs 2.
  unsigned n = 1;
  while (n < 8) {
    int64_t lo = -(int64_t(1) << (8 * n - 1));
    int64_t hi = (int64_t(1) << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++n;
  }
  return n;
}

// kNoUpper leaves the size unbounded above.
bool InRoot(size_t n, const SizeC& c) { return n >= c.lb && (c.ub == kNoUpper || n <= c.ub); }

// The items of a string are octet-aligned unless the string has a fixed size
// of at most 16 bits.
bool Aligned(const SizeC& c, unsigned bitsPerItem) { return !(c.fixed() && uint64_t(c.ub) * bitsPerItem <= 16); }

// Character value as written in the encoding, or -1 when c is not permitted.
int64_t CharValue(const CharSet& cs, uint32_t c) {
  // lower_bound needs cs.chars sorted ascending; a code above 0xFFFF is refused even if its
  // truncated char16_t matches a table entry.
  if (cs.chars) {
    const char16_t* end = cs.chars + cs.count;
    const char16_t* it = std::lower_bound(cs.chars, end, char16_t(c));
    if (c > 0xFFFF || it == end || *it != c) return -1;
    return cs.reindex ? int64_t(it - cs.chars) : int64_t(c);
  }
  return c <= cs.max ? int64_t(c) : -1;
}

// With reindex the value is a position in the table and must be below count; otherwise the value
// is the character code itself.
uint32_t CharFromValue(const CharSet& cs, uint64_t v, bool& ok) {
  ok = true;
  if (cs.reindex) {
    if (v >= cs.count) {
      ok = false;
      return 0;
    }
    return cs.chars[v];
  }
  return uint32_t(v);  // decoders accept any code the field can hold
}

// Two lowercase hex digits per octet, with no separators.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// BitString, ObjectId

void BitString::set(size_t i, bool on) {
  // Bit 0 is the most significant bit of byte 0, so i = 10 touches byte 1 with mask 0x20; bytes
  // must already be long enough.
  uint8_t mask = uint8_t(0x80 >> (i % 8));
  if (on) {
    bytes[i / 8] |= mask;
  } else {
    bytes[i / 8] &= uint8_t(~mask);
  }
}

// Only the first bits bits are compared, so unused padding bits in the last byte never affect
// equality.
bool BitString::operator==(const BitString& o) const {
  if (bits != o.bits) return false;
  for (size_t i = 0; i < bits; ++i) {
    if (get(i) != o.get(i)) return false;
  }
  return true;
}

namespace {
// Writes v in base 128, most significant group first, with 0x80 on every octet but the last: 300
// becomes 0x82 0x2C; ten groups cover 64 bits.
void PutSubId(Bytes& out, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = uint8_t(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(uint8_t(tmp[--n] | 0x80));
  out.push_back(tmp[0]);
}
}  // namespace

ObjectId::ObjectId(std::initializer_list<uint64_t> arcs) : ObjectId(std::vector<uint64_t>(arcs)) {}

// The first two arcs share one subidentifier, 40 * arc0 + arc1, so arc1 is limited to 0..39 unless
// arc0 is 2; 1.2.840 encodes as 0x2A 0x86 0x48.
ObjectId::ObjectId(const std::vector<uint64_t>& arcs) {
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) {
    throw std::invalid_argument("object identifier needs two valid first arcs");
  }
  PutSubId(ber_, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) PutSubId(ber_, arcs[i]);
}

// Accepts only digits separated by single dots: an empty text, a leading, trailing or doubled dot,
// or an arc past 64 bits throws.
ObjectId ObjectId::FromText(std::string_view text) {
  std::vector<uint64_t> arcs;
  uint64_t cur = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (cur > (UINT64_MAX - 9) / 10) throw std::invalid_argument("object identifier arc too large");
      cur = cur * 10 + uint64_t(c - '0');
      digit = true;
    } else if (c == '.' && digit) {
      arcs.push_back(cur);
      cur = 0;
      digit = false;
    } else {
      throw std::invalid_argument("malformed object identifier text");
    }
  }
  if (!digit) throw std::invalid_argument("malformed object identifier text");
  arcs.push_back(cur);
  return ObjectId(arcs);
}

// Checks only that the contents are non-empty and that the last octet ends a subidentifier.
bool ObjectId::FromContents(Bytes contents, ObjectId& out) {
  if (contents.empty() || (contents.back() & 0x80)) return false;
  out.ber_ = std::move(contents);
  return true;
}

// Rebuilds arcs from the subidentifiers; the first is split as below 40 → 0, below 80 → 1,
// otherwise 2 with the rest, so 42 gives 1.2 and 100 gives 2.20.
std::vector<uint64_t> ObjectId::arcs() const {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (uint8_t b : ber_) {
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (arcs.empty()) {
      uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      arcs.push_back(first);
      arcs.push_back(v - 40 * first);
    } else {
      arcs.push_back(v);
    }
    v = 0;
  }
  return arcs;
}

std::string ObjectId::text() const {
  std::string s;
  for (uint64_t a : arcs()) {
    if (!s.empty()) s += '.';
    s += std::to_string(a);
  }
  return s;
}

// ---------------------------------------------------------------------------
// Encoder

void Encoder::reserve_bits(size_t n) {
  // Growth at least doubles the buffer, so appends are amortised; new octets are zero, which bit
  // and bits rely on because they only OR ones in.
  size_t need = (bitpos_ + n + 7) / 8;
  if (buf_.size() < need) buf_.resize(std::max(need, buf_.size() * 2));
}

void Encoder::bit(bool b) {
  reserve_bits(1);
  if (b) buf_[bitpos_ / 8] |= uint8_t(0x80 >> (bitpos_ % 8));
  ++bitpos_;
}

// Writes the low n bits of value, most significant first, splitting at octet boundaries: at bit
// offset 5 a 6-bit value puts its top 3 bits in the current octet and the rest in the next.
void Encoder::bits(uint64_t value, unsigned n) {
  reserve_bits(n);
  while (n) {
    unsigned room = 8 - bitpos_ % 8;
    unsigned take = n < room ? n : room;
    uint8_t chunk = uint8_t((value >> (n - take)) & ((1u << take) - 1));
    buf_[bitpos_ / 8] |= uint8_t(chunk << (room - take));
    bitpos_ += take;
    n -= take;
  }
}

// Only the position moves; the skipped bits stay zero because later writes and finish resize with
// zeros.
void Encoder::align() { bitpos_ = (bitpos_ + 7) & ~size_t(7); }

// At an octet boundary the bytes are copied straight in; otherwise each octet goes through bits.
void Encoder::octets(const uint8_t* p, size_t n) {
  if (bitpos_ % 8 == 0) {
    reserve_bits(8 * n);
    std::copy(p, p + n, buf_.begin() + std::ptrdiff_t(bitpos_ / 8));
    bitpos_ += 8 * n;
  } else {
    for (size_t i = 0; i < n; ++i) bits(p[i], 8);
  }
}

// An empty encoding still yields one zero octet; the position is reset after the buffer is moved
// out.
Bytes Encoder::finish() {
  align();
  buf_.resize(bitpos_ / 8);
  if (buf_.empty()) buf_.push_back(0);
  bitpos_ = 0;
  return std::move(buf_);
}

// Range 1 writes nothing; up to 255 uses the minimal bit field unaligned; 256 one aligned octet;
// up to 65536 two aligned octets. Larger ranges write the octet count minus one as a constrained
// number, then the value in that many aligned octets: range 2^32 with offset 300 gives 2 bits
// holding 1, then 0x01 0x2C.
void Encoder::constrained_whole(uint64_t offset, uint64_t range) {
  if (range == 1) return;
  if (range <= 255) {
    bits(offset, BitsFor(range));
  } else if (range == 256) {
    align();
    bits(offset, 8);
  } else if (range <= 65536) {
    align();
    bits(offset, 16);
  } else {
    unsigned n = OctetsFor(offset);
    unsigned max = OctetsFor(range - 1);
    constrained_whole(n - 1, max);
    align();
    bits(offset, 8 * n);
  }
}

// Up to 63 the form is a 0 bit and 6 bits; larger numbers take a 1 bit, an octet-count length and
// the value octets, so 100 becomes 1, length 0x01, 0x64.
void Encoder::normally_small(uint64_t n) {
  if (n <= 63) {
    bit(false);
    bits(n, 6);
  } else {
    bit(true);
    unsigned len = OctetsFor(n);
    length(len, SizeC{});
    bits(n, 8 * len);
  }
}

// Lengths under a bound below 64K are written as constrained offsets from lb (no bits at all for a
// fixed size); otherwise an aligned octet for n below 128, two octets with the 10 prefix below
// 16384, and larger lengths throw.
void Encoder::length(size_t n, const SizeC& c) {
  if (c.ub != kNoUpper && c.ub < 65536) {
    constrained_whole(n - c.lb, uint64_t(c.ub) - c.lb + 1);
    return;
  }
  align();
  if (n < 128) {
    bits(n, 8);
  } else if (n < 16384) {
    bits(0x8000 | n, 16);
  } else {
    throw EncodeError("length needs fragmentation");
  }
}

// Lengths 1..64 are written as a 0 bit and n - 1 in 6 bits (3 becomes 0 000010); longer ones as a
// 1 bit and a general length.
void Encoder::normally_small_length(size_t n) {
  if (n <= 64) {
    bit(false);
    bits(n - 1, 6);
  } else {
    bit(true);
    length(n, SizeC{});
  }
}

// An extensible constraint never throws here, since out-of-root sizes are signalled by the
// extension bit instead.
void Encoder::check_size(size_t n, const SizeC& c) const {
  if (!c.ext && !InRoot(n, c)) {
    throw EncodeError("size " + std::to_string(n) + " outside SIZE(" + std::to_string(c.lb) + ".." +
                      (c.ub == kNoUpper ? std::string("MAX") : std::to_string(c.ub)) + ")");
  }
}

// Returns true when the caller must still write an explicit length (out-of-root extension or no
// small upper bound); for SIZE(1..4) and n = 3 it writes 2 bits holding 2 and returns false.
bool Encoder::size_prefix(size_t n, const SizeC& c) {
  check_size(n, c);
  if (c.ext) {
    bool out = !InRoot(n, c);
    bit(out);
    if (out) return true;
  }
  if (c.ub != kNoUpper && c.ub < 65536) {
    if (c.lb != c.ub) constrained_whole(n - c.lb, uint64_t(c.ub) - c.lb + 1);
    return false;
  }
  return true;
}

// Fully constrained roots write the offset from lb; a lower bound alone writes the non-negative
// offset in octets with a length; anything else, including out-of-root extensible values, writes
// two's complement, so -1 becomes length 1 and 0xFF. Unsigned subtraction gives correct offsets
// for negative bounds: v = -5 with lb = -10 gives 5.
void Encoder::integer(int64_t v, const IntC& c) {
  bool in_root = (!c.has_lb || v >= c.lb) && (!c.has_ub || v <= c.ub);
  if (c.ext) {
    bit(!in_root);
  } else if (!in_root) {
    throw EncodeError("integer " + std::to_string(v) + " outside its constraint " + std::to_string(c.lb) + ".." +
                      std::to_string(c.ub));
  }
  if (in_root && c.has_lb && c.has_ub) {
    constrained_whole(uint64_t(v) - uint64_t(c.lb), uint64_t(c.ub) - uint64_t(c.lb) + 1);
  } else if (in_root && c.has_lb) {
    uint64_t off = uint64_t(v) - uint64_t(c.lb);
    unsigned n = OctetsFor(off);
    length(n, SizeC{});
    bits(off, 8 * n);
  } else {
    unsigned n = TwosOctetsFor(v);
    length(n, SizeC{});
    bits(uint64_t(v), 8 * n);
  }
}

// Root values are indexed over root_count; extension values are written as a normally small index
// after the extension bit.
void Encoder::enumerated(uint32_t index, uint32_t root_count, bool ext, bool is_ext_value) {
  if (ext) bit(is_ext_value);
  if (is_ext_value) {
    normally_small(index);
  } else {
    constrained_whole(index, root_count);
  }
}

void Encoder::choice_index(uint32_t index, uint32_t root_count, bool ext) {
  if (ext) bit(false);
  constrained_whole(index, root_count);
}

void Encoder::choice_ext_index(uint32_t ext_index) {
  bit(true);
  normally_small(ext_index);
}

// Octets are aligned unless the size is fixed at two octets or fewer.
void Encoder::octet_string(const Bytes& v, const SizeC& c) {
  bool aligned = Aligned(c, 8);
  fragments(v.size(), c, [&](size_t from, size_t count) {
    if (aligned) align();
    octets(v.data() + from, count);
  });
}

// The byte vector must hold at least bits bits; a fixed size of at most 16 bits stays unaligned.
void Encoder::bit_string(const BitString& v, const SizeC& c) {
  if (v.bytes.size() * 8 < v.bits) throw EncodeError("BIT STRING shorter than its bit count");
  bool aligned = Aligned(c, 1);
  fragments(v.bits, c, [&](size_t from, size_t count) {
    if (aligned) align();
    for (size_t i = from; i < from + count; ++i) bit(v.get(i));
  });
}

// Contents are the BER subidentifiers, preceded by an unconstrained octet length.
void Encoder::object_id(const ObjectId& v) {
  if (v.empty()) throw EncodeError("empty OBJECT IDENTIFIER");
  const Bytes& b = v.contents();
  length(b.size(), SizeC{});
  octets(b.data(), b.size());
}

// Each char is looked up as an unsigned byte, so codes 0x80..0xFF are not negative, and is written
// in cs.bits bits.
void Encoder::string(std::string_view v, const SizeC& c, const CharSet& cs) {
  bool aligned = Aligned(c, cs.bits);
  fragments(v.size(), c, [&](size_t from, size_t count) {
    if (aligned) align();
    for (size_t i = from; i < from + count; ++i) {
      int64_t cv = CharValue(cs, uint8_t(v[i]));
      if (cv < 0) throw EncodeError(std::string("character '") + v[i] + "' not in the permitted alphabet");
      bits(uint64_t(cv), cs.bits);
    }
  });
}

void Encoder::bmp_string(std::u16string_view v, const SizeC& c, const CharSet& cs) {
  bool aligned = Aligned(c, cs.bits);
  fragments(v.size(), c, [&](size_t from, size_t count) {
    if (aligned) align();
    for (size_t i = from; i < from + count; ++i) {
      int64_t cv = CharValue(cs, v[i]);
      if (cv < 0) throw EncodeError("character not in the permitted alphabet");
      bits(uint64_t(cv), cs.bits);
    }
  });
}

// Always aligned and written as raw octets, with no alphabet check.
void Encoder::general_string(std::string_view v, const SizeC& c) {
  fragments(v.size(), c, [&](size_t from, size_t count) {
    align();
    octets(reinterpret_cast<const uint8_t*>(v.data()) + from, count);
  });
}

// The open type's contents take an unconstrained length with no size constraint; no extra
// alignment is requested per fragment.
void Encoder::open_bytes(const Bytes& contents) {
  fragments(contents.size(), SizeC{}, [&](size_t from, size_t count) { octets(contents.data() + from, count); });
}

// ---------------------------------------------------------------------------
// Extensions

bool any_present(const bool* present, uint32_t n, const Extensions& x) {
  // Unknown additions kept from a decoded value count as present, so re-encoding keeps them.
  if (!x.unknown.empty()) return true;
  for (uint32_t i = 0; i < n; ++i) {
    if (present[i]) return true;
  }
  return false;
}

// x.unknown is merged in order, so it must be sorted by ascending index. Example: known 3 with
// present {0,1,0}, one unknown at index 4, signalled 0: total 5, bitmap 0 1 0 0 1.
void write_extension_bitmap(Encoder& e, const bool* present, uint32_t known, const Extensions& x,
                            uint32_t& total) {
  // The bitmap covers every addition up to the last present one, and at least
  // as many as the sender of a decoded value signalled.
  uint32_t last = 0;
  for (uint32_t i = 0; i < known; ++i) {
    if (present[i]) last = i + 1;
  }
  for (const UnknownAddition& u : x.unknown) last = std::max(last, u.index + 1);
  total = std::max(last, x.signalled);
  e.normally_small_length(total);
  size_t u = 0;
  for (uint32_t i = 0; i < total; ++i) {
    bool on = false;
    if (i < known) {
      on = present[i];
    } else if (u < x.unknown.size() && x.unknown[u].index == i) {
      on = true;
      ++u;
    }
    e.bit(on);
  }
}

// The length is checked against the remaining input before the vector is allocated; signalled
// records it so re-encoding writes at least as many bits.
std::vector<bool> read_extension_bitmap(Decoder& d, Extensions& x) {
  size_t n = d.normally_small_length();
  if (n > d.remaining_bits()) d.fail("extension bitmap longer than the input");
  std::vector<bool> present(n);
  for (size_t i = 0; i < n; ++i) present[i] = d.bit();
  x.signalled = uint32_t(n);
  return present;
}

// ---------------------------------------------------------------------------
// Decoder

Decoder::Decoder(std::span<const uint8_t> data)
    : data_(data.data()), end_(8 * data.size()), shared_(&own_) {
  // Budget: 256 bytes per input octet plus 1 MiB, so a 100-octet input may allocate 1,074,176
  // bytes across all nested decoders.
  own_.budget = 256 * uint64_t(data.size()) + (1u << 20);
}

// origin_ places the child's bit 0 where its span began in the outermost input, provided the span
// ends at the parent's current position; the budget is shared, not copied.
Decoder::Decoder(std::span<const uint8_t> data, Decoder& parent)
    : data_(data.data()),
      end_(8 * data.size()),
      origin_(parent.origin_ + parent.pos_ - 8 * data.size()),
      shared_(parent.shared_) {}

void Decoder::fail(const std::string& what) const { throw DecodeError(what, origin_ + pos_); }

// Written as a subtraction so that pos_ + n cannot overflow.
void Decoder::need(size_t n) const {
  if (n > end_ - pos_) fail("truncated input: " + std::to_string(n) + " bits needed");
}

// Called before any allocation sized by the input, so a huge declared length fails instead of
// allocating.
void Decoder::spend(uint64_t n) {
  if (n > shared_->budget) fail("value too large for the input size");
  shared_->budget -= n;
}

bool Decoder::bit() {
  need(1);
  bool b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return b;
}

// Mirrors Encoder::bits, reading most significant first across octet boundaries.
uint64_t Decoder::bits(unsigned n) {
  need(n);
  uint64_t v = 0;
  while (n) {
    unsigned room = 8 - pos_ % 8;
    unsigned take = n < room ? n : room;
    uint8_t byte = data_[pos_ / 8];
    v = (v << take) | ((byte >> (room - take)) & ((1u << take) - 1));
    pos_ += take;
    n -= take;
  }
  return v;
}

// Fails rather than letting the position pass the end while padding.
void Decoder::align() {
  size_t p = (pos_ + 7) & ~size_t(7);
  if (p > end_) fail("truncated input at alignment");
  pos_ = p;
}

void Decoder::octets(uint8_t* out, size_t n) {
  need(8 * n);
  if (pos_ % 8 == 0) {
    std::copy(data_ + pos_ / 8, data_ + pos_ / 8 + n, out);
    pos_ += 8 * n;
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(bits(8));
  }
}

// Same layouts as Encoder::constrained_whole; values the field can hold but the range excludes
// (5..7 in 3 bits for range 5) fail.
uint64_t Decoder::constrained_whole(uint64_t range) {
  uint64_t v;
  if (range == 1) return 0;
  if (range <= 255) {
    v = bits(BitsFor(range));
  } else if (range == 256) {
    align();
    v = bits(8);
  } else if (range <= 65536) {
    align();
    v = bits(16);
  } else {
    unsigned max = OctetsFor(range - 1);
    unsigned n = unsigned(constrained_whole(max)) + 1;
    align();
    v = bits(8 * n);
  }
  if (v >= range) fail("constrained number out of range");
  return v;
}

// The long form must give 1..8 octets and may not be fragmented, so the value fits 64 bits.
uint64_t Decoder::normally_small() {
  if (!bit()) return bits(6);
  bool more = false;
  size_t n = unconstrained_length(more);
  if (more || n == 0 || n > 8) fail("bad normally small number");
  return bits(unsigned(8 * n));
}

size_t Decoder::normally_small_length() {
  if (!bit()) return size_t(bits(6)) + 1;
  bool more = false;
  size_t n = unconstrained_length(more);
  if (more || n == 0) fail("bad normally small length");
  return n;
}

// 0xxxxxxx gives 0..127; 10xxxxxx plus an octet gives a 14-bit length (0x81 0x00 is 256); 11
// followed by m of 1..4 gives m × 16K with more set (0xC2 is 32768).
size_t Decoder::unconstrained_length(bool& more) {
  align();
  uint8_t b = uint8_t(bits(8));
  more = false;
  if (!(b & 0x80)) return b;
  if (!(b & 0x40)) return (size_t(b & 0x3F) << 8) | size_t(bits(8));
  unsigned m = b & 0x3F;
  if (m < 1 || m > 4) fail("bad fragment length");
  more = true;
  return size_t(m) * 16384;
}

// A set extension bit switches to the unconstrained form; fragmented or extensible lengths skip
// the root check.
size_t Decoder::length(const SizeC& c, bool& more) {
  more = false;
  if (c.ext && bit()) return unconstrained_length(more);
  if (c.ub != kNoUpper && c.ub < 65536) {
    if (c.lb == c.ub) return c.lb;
    return c.lb + size_t(constrained_whole(uint64_t(c.ub) - c.lb + 1));
  }
  size_t n = unconstrained_length(more);
  if (!more && !InRoot(n, c) && !c.ext) fail("length " + std::to_string(n) + " outside the size constraint");
  return n;
}

// Semi-constrained values add lb with checks for wraparound and for a result below lb;
// unconstrained values are sign-extended, so one octet 0xFF gives -1.
int64_t Decoder::integer(const IntC& c) {
  bool in_root = true;
  if (c.ext) in_root = !bit();
  if (in_root && c.has_lb && c.has_ub) {
    return int64_t(uint64_t(c.lb) + constrained_whole(uint64_t(c.ub) - uint64_t(c.lb) + 1));
  }
  bool more = false;
  size_t n = unconstrained_length(more);
  if (more || n == 0) fail("bad integer length");
  if (n > 8) fail("integer too large");
  uint64_t raw = bits(unsigned(8 * n));
  if (in_root && c.has_lb) {
    uint64_t v = uint64_t(c.lb) + raw;
    if (v < raw && c.lb >= 0) fail("integer too large");
    if (int64_t(v) < c.lb) fail("integer too large");
    return int64_t(v);
  }
  if (n < 8 && (raw >> (8 * n - 1)) & 1) raw |= ~uint64_t(0) << (8 * n);  // sign-extend
  return int64_t(raw);
}

// Extension indexes are capped at 0xFFFF; root indexes are checked below root_count by
// constrained_whole.
uint32_t Decoder::index(uint32_t root_count, bool ext, bool& is_ext, const char* kind) {
  is_ext = ext && bit();
  if (is_ext) {
    uint64_t v = normally_small();
    if (v > 0xFFFF) fail(std::string(kind) + " extension index too large");
    return uint32_t(v);
  }
  return uint32_t(constrained_whole(root_count));
}

uint32_t Decoder::enumerated(uint32_t root_count, bool ext, bool& is_ext) {
  return index(root_count, ext, is_ext, "enumeration");
}

uint32_t Decoder::choice_index(uint32_t root_count, bool ext, bool& is_ext) {
  return index(root_count, ext, is_ext, "choice");
}

// Each fragment is charged to the budget before the buffer grows.
void Decoder::octet_string(Bytes& v, const SizeC& c) {
  bool aligned = Aligned(c, 8);
  v.clear();
  fragments(c, 8, [&](size_t n) {
    spend(n);
    if (aligned) align();
    size_t from = v.size();
    v.resize(from + n);
    octets(v.data() + from, n);
  });
}

// Charged per fragment in octets, rounded up by one, before the bits are stored.
void Decoder::bit_string(BitString& v, const SizeC& c) {
  bool aligned = Aligned(c, 1);
  v = BitString();
  fragments(c, 1, [&](size_t n) {
    spend(n / 8 + 1);
    if (aligned) align();
    size_t from = v.bits;
    v.bits += n;
    v.bytes.resize((v.bits + 7) / 8);
    for (size_t i = from; i < v.bits; ++i) v.set(i, bit());
  });
}

// A fragmented length is refused; FromContents rejects empty contents or a dangling subidentifier.
void Decoder::object_id(ObjectId& v) {
  bool more = false;
  size_t n = unconstrained_length(more);
  if (more) fail("object identifier too long");
  Bytes b(n);
  octets(b.data(), n);
  if (!ObjectId::FromContents(std::move(b), v)) fail("malformed object identifier");
}

// std::string holds bytes, so any decoded character above 0xFF fails.
void Decoder::string(std::string& v, const SizeC& c, const CharSet& cs) {
  bool aligned = Aligned(c, cs.bits);
  v.clear();
  fragments(c, cs.bits, [&](size_t n) {
    spend(n);
    if (aligned) align();
    for (size_t i = 0; i < n; ++i) {
      bool ok = false;
      uint32_t ch = CharFromValue(cs, bits(cs.bits), ok);
      if (!ok || ch > 0xFF) fail("character outside the permitted alphabet");
      v.push_back(char(ch));
    }
  });
}

// Charged at two bytes per character, matching char16_t storage.
void Decoder::bmp_string(std::u16string& v, const SizeC& c, const CharSet& cs) {
  bool aligned = Aligned(c, cs.bits);
  v.clear();
  fragments(c, cs.bits, [&](size_t n) {
    spend(2 * n);
    if (aligned) align();
    for (size_t i = 0; i < n; ++i) {
      bool ok = false;
      uint32_t ch = CharFromValue(cs, bits(cs.bits), ok);
      if (!ok || ch > 0xFFFF) fail("character outside the permitted alphabet");
      v.push_back(char16_t(ch));
    }
  });
}

void Decoder::general_string(std::string& v, const SizeC& c) {
  v.clear();
  fragments(c, 8, [&](size_t n) {
    spend(n);
    align();
    size_t from = v.size();
    v.resize(from + n);
    octets(reinterpret_cast<uint8_t*>(v.data()) + from, n);
  });
}

// An unfragmented open type is returned as a view into the input data, valid only while that data
// lives.
std::span<const uint8_t> Decoder::open_span() {
  bool more = false;
  size_t n = unconstrained_length(more);
  if (more) {
    // A fragmented open type (16K or longer) is gathered into one buffer that
    // lives as long as the decode: it is charged to the budget like any value.
    auto holder = std::make_unique<Bytes>();
    for (;;) {
      need(8 * n);
      spend(n);
      size_t from = holder->size();
      holder->resize(from + n);
      octets(holder->data() + from, n);
      if (!more) break;
      n = unconstrained_length(more);
    }
    gathered_.push_back(std::move(holder));
    return *gathered_.back();
  }
  need(8 * n);
  std::span<const uint8_t> s(data_ + pos_ / 8, n);
  pos_ += 8 * n;
  return s;
}

// Copies the span so the result owns its bytes.
Bytes Decoder::open_bytes() {
  std::span<const uint8_t> s = open_span();
  return Bytes(s.begin(), s.end());
}

// The message adds the octet index, so bit 83 reads "at bit 83 (octet 10)".
Result DecodeFailure(const DecodeError& err) {
  Result r;
  r.ok = false;
  r.bit = err.bit;
  r.error = std::string(err.what()) + " at bit " + std::to_string(err.bit) + " (octet " +
            std::to_string(err.bit / 8) + ")";
  return r;
}

// ---------------------------------------------------------------------------
// Dumper

void Dumper::newline() {
  // Each nesting level indents two spaces.
  out_ += '\n';
  out_.append(size_t(2 * indent_), ' ');
}

void Dumper::begin_struct() {
  out_ += '{';
  ++indent_;
}

void Dumper::key(const char* name) {
  newline();
  out_ += name;
  out_ += " = ";
}

void Dumper::end_struct() {
  --indent_;
  newline();
  out_ += '}';
}

// The count is not used.
void Dumper::begin_list(size_t) {
  out_ += '[';
  ++indent_;
}

void Dumper::item(size_t i) {
  newline();
  out_ += '[';
  out_ += std::to_string(i);
  out_ += "] ";
}

void Dumper::end_list() {
  --indent_;
  // An empty list prints "[]" on one line, since nothing was written after its '['.
  if (out_.back() != '[') newline();
  out_ += ']';
}

void Dumper::alternative(const char* name) {
  out_ += name;
  out_ += " : ";
}

void Dumper::text(std::string_view s) { out_ += s; }

void dump(Dumper& d, int64_t v) { d.text(std::to_string(v)); }
void dump(Dumper& d, bool v) { d.text(v ? "TRUE" : "FALSE"); }
void dump(Dumper& d, const Null&) { d.text("NULL"); }
// Example: one octet 0xAB prints 'ab'H (1 octets).
void dump(Dumper& d, const Bytes& v) {
  d.text("'" + Hex(v.data(), v.size()) + "'H (" + std::to_string(v.size()) + " octets)");
}
void dump(Dumper& d, const BitString& v) {
  std::string s = "'";
  for (size_t i = 0; i < v.bits; ++i) s += v.get(i) ? '1' : '0';
  d.text(s + "'B");
}
void dump(Dumper& d, const ObjectId& v) { d.text(v.text()); }
// Quotes and backslashes are escaped; control bytes and bytes from 0x7F up print as \xNN, so UTF-8
// letters show as escapes.
void dump(Dumper& d, const std::string& v) {
  std::string s = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += c;
    } else if (uint8_t(c) < 0x20 || uint8_t(c) >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(uint8_t(c)));
      s += buf;
    } else {
      s += c;
    }
  }
  d.text(s + "\"");
}
void dump(Dumper& d, const std::u16string& v) { dump(d, ToUtf8(v)); }
void dump(Dumper& d, const UnknownAlternative& v) {
  d.text("unknown extension #" + std::to_string(v.index) + " '" + Hex(v.encoding.data(), v.encoding.size()) + "'H");
}
void dump_extensions(Dumper& d, const Extensions& x) {
  for (const UnknownAddition& u : x.unknown) {
    std::string k = "unknown-addition-" + std::to_string(u.index);
    d.key(k.c_str());
    d.text("'" + Hex(u.encoding.data(), u.encoding.size()) + "'H");
  }
}

// Each UTF-16 unit is converted alone; surrogates, paired or not, become U+FFFD, so no unit takes
// more than 3 bytes: 0xE9 becomes C3 A9.
std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) {
    uint32_t cp = c;
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Two- and three-byte sequences take the low six bits of their following bytes whatever their high
// bits; a four-byte sequence gives one U+FFFD, and a stray or truncated lead byte gives U+FFFD and
// advances one byte. E2 82 AC gives 0x20AC.
std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = uint8_t(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((b & 0x1Fu) << 6) | (uint8_t(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((b & 0x0Fu) << 12) | ((uint8_t(s[i + 1]) & 0x3Fu) << 6) | (uint8_t(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < s.size()) {
      cp = 0xFFFD;
      len = 4;
    }
    out.push_back(char16_t(cp));
    i += len;
  }
  return out;
}

}  // namespace asn
