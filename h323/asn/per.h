// ASN.1 BASIC-ALIGNED PER (X.691) runtime: value types, bit encoder and decoder,
// the PER building blocks the generated schema code calls, and the top-level
// Encode / Decode / Dump entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace asn {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Value types

// The value of an ASN.1 NULL.
struct Null {
  bool operator==(const Null&) const = default;
};

// A BIT STRING: `bits` bits, first bit in the most significant bit of bytes[0].
struct BitString {
  Bytes bytes;
  size_t bits = 0;

  BitString() = default;
  explicit BitString(size_t nbits) : bytes((nbits + 7) / 8), bits(nbits) {}
  size_t size() const { return bits; }
  bool get(size_t i) const { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
  void set(size_t i, bool on);
  bool operator==(const BitString& o) const;
};

// An OBJECT IDENTIFIER, held as its BER contents octets (what PER carries).
class ObjectId {
 public:
  ObjectId() = default;
  ObjectId(std::initializer_list<uint64_t> arcs);
  explicit ObjectId(const std::vector<uint64_t>& arcs);
  // "0.0.8.2250.0.4"; throws std::invalid_argument on a malformed text.
  static ObjectId FromText(std::string_view text);
  // Takes BER contents octets; false when they are not a valid encoding.
  static bool FromContents(Bytes contents, ObjectId& out);

  std::vector<uint64_t> arcs() const;
  std::string text() const;
  const Bytes& contents() const { return ber_; }
  bool empty() const { return ber_.empty(); }
  bool operator==(const ObjectId& o) const = default;

 private:
  Bytes ber_;
};

// An extension addition that this schema does not know, kept as the octets of
// its open type so that re-encoding reproduces it.
struct UnknownAddition {
  uint32_t index = 0;  // position among the extension additions, from 0
  Bytes encoding;
  bool operator==(const UnknownAddition&) const = default;
};

// Per extensible SEQUENCE: unknown additions plus the number of additions the
// sender signalled (its bitmap length; 0 for a value built locally). Only the
// unknown additions take part in comparisons.
struct Extensions {
  std::vector<UnknownAddition> unknown;
  uint32_t signalled = 0;
  bool operator==(const Extensions& o) const { return unknown == o.unknown; }
};

// Holds an OPTIONAL component that is part of a type cycle on the heap.
// Behaves like std::optional.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }
  bool operator==(const Box& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return *p_ == *o.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// ---------------------------------------------------------------------------
// Errors and results

class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& what, size_t bit) : std::runtime_error(what), bit(bit) {}
  size_t bit;  // bit offset in the outermost input where decoding failed
};

// Wrong alternative read from a CHOICE.
class BadChoiceAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct Result {
  bool ok = true;
  std::string error;      // what went wrong, with the type path and bit position
  size_t bit = 0;         // bit offset of the failure
  size_t trailing = 0;    // whole octets left unread after a successful decode
  explicit operator bool() const { return ok; }
};

// ---------------------------------------------------------------------------
// Constraints (as the generator writes them)

inline constexpr uint32_t kNoUpper = 0xFFFFFFFFu;

struct IntC {
  int64_t lb = 0;
  int64_t ub = 0;
  bool has_lb = false;
  bool has_ub = false;
  bool ext = false;  // (lb..ub, ...)
};

struct SizeC {
  uint32_t lb = 0;
  uint32_t ub = kNoUpper;  // kNoUpper: no upper bound
  bool ext = false;
  bool fixed() const { return ub != kNoUpper && lb == ub; }
};

// Effective permitted alphabet of a known-multiplier character string.
struct CharSet {
  const char16_t* chars;  // sorted permitted characters; null: every code 0..max
  uint32_t count;         // number of permitted characters
  uint32_t max;           // largest permitted character code
  uint8_t bits;           // bits per character in the aligned variant
  bool reindex;           // characters are encoded as their index in `chars`
};

// The X.691 alphabets of the unconstrained string types. FROM constraints get
// tables of their own from the generator.
inline constexpr char16_t kNumericChars[] = u" 0123456789";
inline constexpr char16_t kPrintableChars[] =
    u" '()+,-./0123456789:=?ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr CharSet kIA5String{nullptr, 128, 127, 8, false};
inline constexpr CharSet kNumericString{kNumericChars, 11, '9', 4, true};
inline constexpr CharSet kPrintableString{kPrintableChars, 74, 'z', 8, false};
inline constexpr CharSet kVisibleString{nullptr, 95, 126, 8, false};
inline constexpr CharSet kBMPString{nullptr, 65536, 0xFFFF, 16, false};

// An ENUMERATED value at or above this base is an extension value this schema
// does not know: base + its index among the extension values.
inline constexpr int32_t kEnumExtBase = 0x40000000;

// ---------------------------------------------------------------------------
// Encoder

class Encoder {
 public:
  Encoder() = default;

  // Raw bits.
  void bit(bool b);
  void bits(uint64_t value, unsigned n);
  void align();
  void octets(const uint8_t* p, size_t n);  // at the current position (align first)
  size_t bit_length() const { return bitpos_; }
  // Pads to a whole octet; an empty encoding becomes one zero octet.
  Bytes finish();

  // PER building blocks.
  void constrained_whole(uint64_t offset, uint64_t range);  // 0 <= offset < range
  void normally_small(uint64_t n);
  void length(size_t n, const SizeC& c);  // not fragmented; see fragments()
  void normally_small_length(size_t n);   // n >= 1

  void boolean(bool v) { bit(v); }
  void integer(int64_t v, const IntC& c);
  void enumerated(uint32_t index, uint32_t root_count, bool ext, bool is_ext_value);
  void choice_index(uint32_t index, uint32_t root_count, bool ext);  // index < root_count
  void choice_ext_index(uint32_t ext_index);  // extension bit must already be written
  void octet_string(const Bytes& v, const SizeC& c);
  void bit_string(const BitString& v, const SizeC& c);
  void object_id(const ObjectId& v);
  void string(std::string_view v, const SizeC& c, const CharSet& cs);
  void bmp_string(std::u16string_view v, const SizeC& c, const CharSet& cs);
  void general_string(std::string_view v, const SizeC& c);
  void open_bytes(const Bytes& contents);  // an open type's octets as they are

  // SEQUENCE OF / SET OF: writes the count (fragmented when needed) and calls
  // item(i) for each element.
  template <class F>
  void seq_of(size_t n, const SizeC& c, F&& item) {
    fragments(n, c, [&](size_t from, size_t count) {
      for (size_t i = from; i < from + count; ++i) item(i);
    });
  }
  // An open type: the nested complete encoding produced by body(Encoder&).
  template <class F>
  void open(F&& body) {
    Encoder sub;
    body(sub);
    open_bytes(sub.finish());
  }

  // Writes the length determinant for n items under c and calls chunk(from,
  // count) for each fragment. Handles extensible sizes and fragmentation.
  template <class F>
  void fragments(size_t n, const SizeC& c, F&& chunk);

 private:
  // Checks the size and writes the extension bit and a constrained length;
  // true when an unconstrained length must still follow.
  bool size_prefix(size_t n, const SizeC& c);
  void check_size(size_t n, const SizeC& c) const;
  void reserve_bits(size_t n);

  Bytes buf_;
  size_t bitpos_ = 0;
};

// ---------------------------------------------------------------------------
// Decoder

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data);

  [[noreturn]] void fail(const std::string& what) const;
  size_t position() const { return pos_; }
  size_t remaining_bits() const { return end_ - pos_; }

  bool bit();
  uint64_t bits(unsigned n);
  void align();
  void octets(uint8_t* out, size_t n);

  uint64_t constrained_whole(uint64_t range);
  uint64_t normally_small();
  size_t normally_small_length();

  bool boolean() { return bit(); }
  int64_t integer(const IntC& c);
  // Returns the index; sets is_ext when it is an extension value index.
  uint32_t enumerated(uint32_t root_count, bool ext, bool& is_ext);
  // Returns the alternative index; for an extension alternative the open type
  // has not been read yet and is_ext is set (index counts the extensions from 0).
  uint32_t choice_index(uint32_t root_count, bool ext, bool& is_ext);
  void octet_string(Bytes& v, const SizeC& c);
  void bit_string(BitString& v, const SizeC& c);
  void object_id(ObjectId& v);
  void string(std::string& v, const SizeC& c, const CharSet& cs);
  void bmp_string(std::u16string& v, const SizeC& c, const CharSet& cs);
  void general_string(std::string& v, const SizeC& c);
  Bytes open_bytes();
  // An open type's octets, pointing into the input (valid while it is).
  std::span<const uint8_t> open_span();

  template <class V, class F>
  void seq_of(V& vec, const SizeC& c, F&& item) {
    vec.clear();
    fragments(c, 0, [&](size_t n) {
      spend(n * sizeof(typename V::value_type));
      size_t from = vec.size();
      vec.resize(from + n);
      for (size_t i = from; i < from + n; ++i) item(vec[i]);
    });
  }
  // Decodes an open type's contents with body(Decoder&) in a nested decoder.
  template <class F>
  void open(F&& body) {
    std::span<const uint8_t> b = open_span();
    Decoder sub(b, *this);
    body(sub);
  }
  // Reads a length determinant (fragmented when needed) and calls chunk(count)
  // for each fragment. min_bits_per_item caps counts by the remaining input.
  template <class F>
  void fragments(const SizeC& c, unsigned min_bits_per_item, F&& chunk);

  // Nesting guard for constructed types.
  class Nest {
   public:
    explicit Nest(Decoder& d) : d_(d) {
      if (++d_.shared_->depth > kMaxDepth) d_.fail("nesting too deep");
    }
    ~Nest() { --d_.shared_->depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Decoder& d_;
  };

  static constexpr int kMaxDepth = 96;

 private:
  struct Shared {
    int depth = 0;
    uint64_t budget = 0;  // bytes that element storage may still take
  };
  Decoder(std::span<const uint8_t> data, Decoder& parent);
  // An enumeration's or a choice's index (kind names it in errors).
  uint32_t index(uint32_t root_count, bool ext, bool& is_ext, const char* kind);
  size_t length(const SizeC& c, bool& more);
  size_t unconstrained_length(bool& more);
  void need(size_t n) const;

 public:
  // Charges n bytes of storage against the decode's memory budget.
  void spend(uint64_t n);

 private:

  const uint8_t* data_;
  std::vector<std::unique_ptr<Bytes>> gathered_;  // fragmented open types
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t origin_ = 0;  // bit offset of this input in the outermost input
  Shared own_;
  Shared* shared_;
};

// ---------------------------------------------------------------------------
// Extension additions of SEQUENCE types (generated code calls these).

// present[i]: known addition i is present. body(i, Encoder&) encodes known i.
void write_extension_bitmap(Encoder& e, const bool* present, uint32_t known, const Extensions& x,
                            uint32_t& total);
template <class F>
void write_extensions(Encoder& e, const bool* present, uint32_t known, const Extensions& x, F&& body) {
  uint32_t total = 0;
  write_extension_bitmap(e, present, known, x, total);
  size_t u = 0;
  for (uint32_t i = 0; i < total; ++i) {
    if (i < known) {
      if (present[i]) e.open([&](Encoder& sub) { body(i, sub); });
    } else if (u < x.unknown.size() && x.unknown[u].index == i) {
      e.open_bytes(x.unknown[u++].encoding);
    }
  }
}
bool any_present(const bool* present, uint32_t n, const Extensions& x);

// Reads the bitmap and every addition: body(i, Decoder&) decodes known i;
// unknown ones are kept in x.
std::vector<bool> read_extension_bitmap(Decoder& d, Extensions& x);
template <class F>
void read_extensions(Decoder& d, uint32_t known, Extensions& x, F&& body) {
  std::vector<bool> present = read_extension_bitmap(d, x);
  for (uint32_t i = 0; i < present.size(); ++i) {
    if (!present[i]) continue;
    if (i < known) {
      d.open([&](Decoder& sub) { body(i, sub); });
    } else {
      x.unknown.push_back(UnknownAddition{i, d.open_bytes()});
    }
  }
}

// ---------------------------------------------------------------------------
// CHOICE storage

// An extension alternative that this schema does not know.
struct UnknownAlternative {
  uint32_t index = 0;  // among the extension alternatives, from 0
  Bytes encoding;
  bool operator==(const UnknownAlternative&) const = default;
};

struct AltOps {
  enum Kind : uint8_t { kNone, kHeap, kInt, kBool };
  Kind kind;
  void (*destroy)(void*);
  void* (*clone)(const void*);
  bool (*equal)(const void*, const void*);
};

template <class T>
inline constexpr AltOps kHeapOps{
    AltOps::kHeap, [](void* p) { delete static_cast<T*>(p); },
    [](const void* p) -> void* { return new T(*static_cast<const T*>(p)); },
    [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); }};
inline constexpr AltOps kNullOps{AltOps::kNone, nullptr, nullptr, nullptr};
inline constexpr AltOps kIntOps{AltOps::kInt, nullptr, nullptr, nullptr};
inline constexpr AltOps kBoolOps{AltOps::kBool, nullptr, nullptr, nullptr};

struct ChoiceInfo {
  const char* name;
  const AltOps* const* alts;  // one per alternative, then one for the unknown extension
  uint16_t count;             // alternatives known to this schema
};

inline constexpr uint16_t kUnset = 0xFFFF;

// Base of every generated CHOICE class D (which provides static kInfo).
// Alternatives live on the heap (INTEGER and BOOLEAN inline), so a CHOICE is
// small, cheap to move and may be recursive.
template <class D>
class Choice {
 public:
  Choice() = default;
  Choice(const Choice& o) { copy_from(o); }
  Choice(Choice&& o) noexcept : tag_(o.tag_), slot_(o.slot_) { o.tag_ = kUnset; }
  Choice& operator=(const Choice& o) {
    if (this != &o) {
      clear();
      copy_from(o);
    }
    return *this;
  }
  Choice& operator=(Choice&& o) noexcept {
    if (this != &o) {
      clear();
      tag_ = o.tag_;
      slot_ = o.slot_;
      o.tag_ = kUnset;
    }
    return *this;
  }
  ~Choice() { clear(); }

  bool has_value() const { return tag_ != kUnset; }
  uint16_t index() const { return tag_; }
  bool operator==(const Choice& o) const {
    if (tag_ != o.tag_) return false;
    if (tag_ == kUnset) return true;
    const AltOps& ops = *D::kInfo.alts[tag_];
    switch (ops.kind) {
      case AltOps::kNone: return true;
      case AltOps::kInt: return slot_.i == o.slot_.i;
      case AltOps::kBool: return slot_.b == o.slot_.b;
      case AltOps::kHeap: return ops.equal(slot_.p, o.slot_.p);
    }
    return false;
  }

  // The unknown extension alternative (tag D::Tag::unknown_extension_).
  bool is_unknown_extension() const { return tag_ == D::kInfo.count; }
  const UnknownAlternative& unknown_extension() const { return get<UnknownAlternative>(D::kInfo.count); }
  UnknownAlternative& set_unknown_extension() { return emplace<UnknownAlternative>(D::kInfo.count); }

  void clear() {
    if (tag_ != kUnset) {
      const AltOps& ops = *D::kInfo.alts[tag_];
      if (ops.kind == AltOps::kHeap) ops.destroy(slot_.p);
      tag_ = kUnset;
    }
  }

 protected:
  template <class T>
  T& get(uint16_t tag) {
    check(tag);
    return ref<T>();
  }
  template <class T>
  const T& get(uint16_t tag) const {
    check(tag);
    return const_cast<Choice*>(this)->ref<T>();
  }
  template <class T>
  T& emplace(uint16_t tag) {
    clear();
    if constexpr (std::is_same_v<T, int64_t>) {
      slot_.i = 0;
    } else if constexpr (std::is_same_v<T, bool>) {
      slot_.i = 0;
    } else if constexpr (std::is_same_v<T, Null>) {
      slot_.p = nullptr;
    } else {
      slot_.p = new T();
    }
    tag_ = tag;
    return ref<T>();
  }

 private:
  template <class T>
  T& ref() {
    if constexpr (std::is_same_v<T, int64_t>) {
      return slot_.i;
    } else if constexpr (std::is_same_v<T, bool>) {
      return slot_.b;
    } else if constexpr (std::is_same_v<T, Null>) {
      static Null null;
      return null;
    } else {
      return *static_cast<T*>(slot_.p);
    }
  }
  void check(uint16_t tag) const {
    if (tag_ != tag) {
      throw BadChoiceAccess(std::string("CHOICE ") + D::kInfo.name + ": alternative " + std::to_string(tag) +
                            " read while " + (tag_ == kUnset ? std::string("unset") : std::to_string(tag_)) +
                            " is set");
    }
  }
  void copy_from(const Choice& o) {
    if (o.tag_ == kUnset) return;
    const AltOps& ops = *D::kInfo.alts[o.tag_];
    if (ops.kind == AltOps::kHeap) {
      slot_.p = ops.clone(o.slot_.p);
    } else {
      slot_ = o.slot_;
    }
    tag_ = o.tag_;
  }

  uint16_t tag_ = kUnset;
  union Slot {
    void* p;
    int64_t i;
    bool b;
  } slot_{nullptr};
};

// ---------------------------------------------------------------------------
// Readable dump

class Dumper {
 public:
  void begin_struct();
  void key(const char* name);
  void end_struct();
  void begin_list(size_t n);
  void item(size_t i);
  void end_list();
  void alternative(const char* name);  // "name : " then the value
  void text(std::string_view s);       // raw token
  std::string take() { return std::move(out_); }

 private:
  void newline();
  std::string out_;
  int indent_ = 0;
};

void dump(Dumper& d, int64_t v);
void dump(Dumper& d, bool v);
void dump(Dumper& d, const Null&);
void dump(Dumper& d, const Bytes& v);
void dump(Dumper& d, const BitString& v);
void dump(Dumper& d, const ObjectId& v);
void dump(Dumper& d, const std::string& v);
void dump(Dumper& d, const std::u16string& v);
void dump(Dumper& d, const UnknownAlternative& v);
void dump_extensions(Dumper& d, const Extensions& x);
template <class T>
void dump(Dumper& d, const std::vector<T>& v) {
  d.begin_list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    d.item(i);
    dump(d, v[i]);
  }
  d.end_list();
}

// UTF-16 <-> UTF-8 for BMPString values (characters outside the BMP are not
// BMPString characters: they become U+FFFD).
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);

// ---------------------------------------------------------------------------
// Top level

template <class T>
Bytes Encode(const T& value) {
  Encoder e;
  per_encode(e, value);
  return e.finish();
}

Result DecodeFailure(const DecodeError& err);

template <class T>
Result Decode(std::span<const uint8_t> data, T& value) {
  value = T{};
  try {
    Decoder d(data);
    per_decode(d, value);
    Result r;
    r.bit = d.position();
    r.trailing = d.remaining_bits() / 8;
    return r;
  } catch (const DecodeError& err) {
    return DecodeFailure(err);
  } catch (const std::bad_alloc&) {
    Result r;
    r.ok = false;
    r.error = "out of memory while decoding";
    return r;
  }
}

template <class T>
std::string Dump(const T& value) {
  Dumper d;
  dump(d, value);
  return d.take();
}

// ---------------------------------------------------------------------------
// Template definitions

template <class F>
void Encoder::fragments(size_t n, const SizeC& c, F&& chunk) {
  if (!size_prefix(n, c)) {  // a fixed size, or its length is written
    if (n) chunk(0, n);
    return;
  }
  constexpr size_t k16 = 16384;
  size_t done = 0;
  for (;;) {
    size_t left = n - done;
    if (left < k16) {
      length(left, SizeC{});
      if (left) chunk(done, left);
      return;
    }
    size_t m = left / k16;
    if (m > 4) m = 4;
    align();
    bits(0xC0 | m, 8);
    chunk(done, m * k16);
    done += m * k16;
  }
}

template <class F>
void Decoder::fragments(const SizeC& c, unsigned min_bits_per_item, F&& chunk) {
  bool more = false;
  size_t n = length(c, more);
  for (;;) {
    if (min_bits_per_item && n > remaining_bits() / min_bits_per_item) fail("length exceeds the remaining input");
    if (n) chunk(n);
    if (!more) return;
    n = unconstrained_length(more);
  }
}

}  // namespace asn
