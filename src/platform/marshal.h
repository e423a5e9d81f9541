// marshal.h — the value serialiser behind the archives, the preference dump and every remote
// message.
//
// The encoding is binary and deterministic (equal values give equal bytes) and carries no type
// information: both sides must agree on the type. Values are written by shape, without sharing
// (a value reachable twice is written twice):
//   bool                      one byte, 0 or 1
//   signed integers           zigzag varint of the 64-bit value
//   unsigned integers         varint of the 64-bit value
//   enums                     their underlying value, as above
//   double                    its bit pattern, 8 bytes little-endian (bit-exact, NaNs too)
//   std::string               varint length, then the bytes
//   std::vector<T>            varint count, then the elements in order
//   std::optional<T>          byte 0 (none) or 1 followed by the value
//   std::unique_ptr/shared_ptr<T>  as an optional (null = none); decoding gives fresh objects
//   std::pair / std::tuple    the components in order
//   std::variant<A...>        varint index of the alternative (in declaration order), its value
//   std::monostate            nothing
//   records                   their fields in declaration order
// Varints are little-endian base-128, minimal length.
//
// A record states its shape once, with a `fields()` tie (or TWYNED_MARSHAL_FIELDS):
//   struct Props { int64_t perm; double time; TWYNED_MARSHAL_FIELDS(perm, time) };
// and must be default-constructible. A type may instead marshal itself, e.g. to check its
// invariants when decoding:
//   void marshal(Marshal::Writer& w) const;   static T unmarshal(Marshal::Reader& r);
// (decoding it counts one level of nesting, unless it declares marshalFlat, below).
// An enum may bound its values with an ADL-found
//   constexpr std::pair<E, E> marshalEnumRange(E) { return {E::first, E::last}; }
//
// Decoding never trusts its input: every length, tag and count is checked against the remaining
// bytes before anything is allocated, integers are range-checked against their target type,
// nesting is limited (in levels and in stack used), and malformed, truncated or trailing data
// throws Util::Fatal("Malformed serialized data at byte <offset> of <size>: <reason>").
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#define TWYNED_MARSHAL_FIELDS(...)                \
  auto fields() { return std::tie(__VA_ARGS__); } \
  auto fields() const { return std::tie(__VA_ARGS__); }

namespace Marshal {

class Writer;
class Reader;

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsUnique : std::false_type {};
template <class T>
struct IsUnique<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
inline constexpr bool alwaysFalse = false;

template <class T>
concept Custom = requires(const T& v, Writer& w, Reader& r) {
  v.marshal(w);
  { T::unmarshal(r) } -> std::same_as<T>;
};
// A self-marshalling type that stands for a plain value and counts the nesting that value counts
// (none for texts and pairs of texts): it says `static constexpr bool marshalFlat = true;`.
template <class T>
concept FlatCustom = requires {
  requires T::marshalFlat;
};
template <class T>
concept Record = requires(T& m, const T& c) {
  m.fields();
  c.fields();
};
template <class E>
concept RangedEnum = std::is_enum_v<E> && requires(E e) {
  { marshalEnumRange(e) } -> std::convertible_to<std::pair<E, E>>;
};
}  // namespace detail

// Appends encoded values to a byte string.
class Writer {
 public:
  Writer() = default;
  // Goes on after the bytes of `start` (a buffer that a caller reuses keeps its capacity).
  explicit Writer(std::string start) : buf_(std::move(start)) {}

  void boolean(bool b) { buf_.push_back(b ? '\1' : '\0'); }
  void uint64(uint64_t v);
  void int64(int64_t v);  // zigzag
  void float64(double d);
  void bytes(std::string_view s);

  // Writes any supported value.
  template <class T>
  void put(const T& v);

  const std::string& data() const { return buf_; }
  // The bytes written so far; the writer goes on from empty.
  std::string take() {
    std::string out;
    out.swap(buf_);
    return out;
  }

 private:
  std::string buf_;
};

// Reads encoded values from a byte string that must outlive it.
class Reader {
 public:
  // Maximum nesting of lists, options, pointers, variants and self-marshalling types.
  static constexpr int defaultMaxDepth = 4096;
  // Stack that decoding may use below the frame that made the reader, whatever the frame sizes
  // of the types being decoded.
  static constexpr size_t stackBudget = size_t{4} << 20;

  explicit Reader(std::string_view data, int maxDepth = defaultMaxDepth)
      : data_(data),
        maxDepth_(maxDepth),
        stackBase_(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) {}

  bool boolean();
  uint64_t uint64();
  int64_t int64();
  double float64();
  std::string bytes();
  // The same bytes as a view into the data, which the caller keeps alive.
  std::string_view bytesView();
  // A count of items about to be read: fails when it could not possibly fit in what is left
  // (every item of a non-empty shape takes at least one byte; counts beyond `emptyItemLimit`
  // must fit in the remaining bytes).
  size_t count();
  // A variant or constructor tag, which must be below `bound`.
  size_t tag(size_t bound);

  // Reads any supported value.
  template <class T>
  T get();

  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }
  // Fails when bytes are left over.
  void finish() const;
  // Throws Util::Fatal describing malformed data at the current offset.
  [[noreturn]] void fail(std::string_view reason) const;

  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    explicit Nest(Reader& r);
    ~Nest() { --r_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Reader& r_;
  };

  // Counts of zero-byte items (lists of std::monostate...) above this must fit the input size.
  static constexpr uint64_t emptyItemLimit = 1 << 16;

 private:
  uint8_t byte();
  template <class Int>
  Int checkedInt();
  template <class V, size_t... I>
  V variantAt(size_t tag, std::index_sequence<I...>);

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
  int maxDepth_;
  uintptr_t stackBase_;
};

// The encoding of `v`.
template <class T>
std::string encode(const T& v) {
  Writer w;
  w.put(v);
  return w.take();
}

// The value encoded in `data`, which must hold exactly one encoded T; throws Util::Fatal.
template <class T>
T decode(std::string_view data) {
  Reader r(data);
  T v = r.get<T>();
  r.finish();
  return v;
}

// ---- Implementation ----

template <class T>
void Writer::put(const T& v) {
  using namespace detail;
  if constexpr (Custom<T>) {
    v.marshal(*this);
  } else if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_enum_v<T>) {
    put(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    uint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    float64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    bytes(v);
  } else if constexpr (std::is_same_v<T, std::monostate>) {
  } else if constexpr (IsVector<T>::value) {
    uint64(v.size());
    using E = typename T::value_type;
    for (const auto& e : v) put<E>(e);
  } else if constexpr (IsOptional<T>::value || IsUnique<T>::value || IsShared<T>::value) {
    boolean(static_cast<bool>(v));
    if (v) put(*v);
  } else if constexpr (IsPair<T>::value) {
    put(v.first);
    put(v.second);
  } else if constexpr (IsTuple<T>::value) {
    std::apply([&](const auto&... e) { (put(e), ...); }, v);
  } else if constexpr (IsVariant<T>::value) {
    uint64(v.index());
    std::visit([&](const auto& a) { put(a); }, v);
  } else if constexpr (Record<T>) {
    std::apply([&](const auto&... f) { (put(f), ...); }, v.fields());
  } else {
    static_assert(alwaysFalse<T>, "no marshalling shape for this type");
  }
}

template <class Int>
Int Reader::checkedInt() {
  if constexpr (std::is_signed_v<Int>) {
    int64_t x = int64();
    if (x < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        x > static_cast<int64_t>(std::numeric_limits<Int>::max()))
      fail("integer out of range");
    return static_cast<Int>(x);
  } else {
    uint64_t x = uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<Int>::max())) fail("integer out of range");
    return static_cast<Int>(x);
  }
}

template <class V, size_t... I>
V Reader::variantAt(size_t tag, std::index_sequence<I...>) {
  using Fn = V (*)(Reader&);
  static constexpr Fn table[] = {[](Reader& r) -> V {
    return V(std::in_place_index<I>, r.get<std::variant_alternative_t<I, V>>());
  }...};
  return table[tag](*this);
}

template <class T>
T Reader::get() {
  using namespace detail;
  if constexpr (Custom<T> && FlatCustom<T>) {
    return T::unmarshal(*this);
  } else if constexpr (Custom<T>) {
    Nest n(*this);
    return T::unmarshal(*this);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean();
  } else if constexpr (std::is_enum_v<T>) {
    T e = static_cast<T>(get<std::underlying_type_t<T>>());
    if constexpr (RangedEnum<T>) {
      auto [lo, hi] = marshalEnumRange(e);
      if (e < lo || e > hi) fail("enumeration value out of range");
    }
    return e;
  } else if constexpr (std::is_integral_v<T>) {
    return checkedInt<T>();
  } else if constexpr (std::is_same_v<T, double>) {
    return float64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return bytes();
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return {};
  } else if constexpr (IsVector<T>::value) {
    Nest n(*this);
    size_t c = count();
    T out;
    // Grows with what is really decoded: a declared count reserves little up front.
    out.reserve(std::min({c, remaining(), size_t{4096}}));
    for (size_t i = 0; i < c; ++i) out.push_back(get<typename T::value_type>());
    return out;
  } else if constexpr (IsOptional<T>::value) {
    Nest n(*this);
    if (!boolean()) return std::nullopt;
    return get<typename T::value_type>();
  } else if constexpr (IsUnique<T>::value || IsShared<T>::value) {
    Nest n(*this);
    if (!boolean()) return nullptr;
    using E = typename T::element_type;
    return T(new E(get<E>()));
  } else if constexpr (IsPair<T>::value) {
    auto a = get<typename T::first_type>();
    auto b = get<typename T::second_type>();
    return T(std::move(a), std::move(b));
  } else if constexpr (IsTuple<T>::value) {
    return [&]<class... E>(std::type_identity<std::tuple<E...>>) {
      return std::tuple<E...>{get<E>()...};  // braces: left to right
    }(std::type_identity<T>{});
  } else if constexpr (IsVariant<T>::value) {
    Nest n(*this);
    size_t t = tag(std::variant_size_v<T>);
    return variantAt<T>(t, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (Record<T>) {
    T v{};
    std::apply([&](auto&... f) { ((f = get<std::remove_cvref_t<decltype(f)>>()), ...); },
               v.fields());
    return v;
  } else {
    static_assert(alwaysFalse<T>, "no marshalling shape for this type");
  }
}

}  // namespace Marshal
