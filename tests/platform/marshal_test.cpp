/*
 * Exercises the byte format of Marshal in both directions: values are encoded, decoded and
 * compared, encodings are matched against fixed bytes, and damaged input must end in Util::Fatal.
 * The types at the top supply the shapes; sample() fills one Everything that the round-trip,
 * prefix and bit-flip tests share, and expectSame() compares two of them. decodeError() turns a
 * failed decode into its message, so that a table of cases can be checked in one loop. The later
 * tests cover the nesting limits and step-by-step use of Writer and Reader.
 */
#include "platform/marshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "platform/failure.h"

using namespace std::string_literals;

namespace {

enum class Color : uint8_t { Red, Green, Blue };
// Gives the first and last value a decoded Color may have. A new enumerator after Blue has to move
// the upper end, or decoding it fails as out of range.
constexpr std::pair<Color, Color> marshalEnumRange(Color) { return {Color::Red, Color::Blue}; }

// Has no marshalEnumRange, and one negative value, so it covers enumerations without a declared
// range.
enum Plain : int { PlainA = -3, PlainB = 7 };

struct Inner {
  std::string name;
  std::optional<int32_t> size;
  // The order of the names here is the order of the bytes: Inner{"n", 3} becomes 01 'n' 01 06,
  // that is length, text, presence tag, then 3 as 6.
  TWYNED_MARSHAL_FIELDS(name, size)
  bool operator==(const Inner&) const = default;
};

// A name that refuses to decode when it holds a slash.
struct Checked {
  std::string s;
  void marshal(Marshal::Writer& w) const { w.put(s); }
  // Reads the same plain string that marshal() wrote, then applies its own check. The failure goes
  // through the reader so that the message carries the byte position like the built-in ones.
  static Checked unmarshal(Marshal::Reader& r) {
    auto s = r.get<std::string>();
    if (s.find('/') != std::string::npos) r.fail("bad name");
    return Checked{s};
  }
  bool operator==(const Checked&) const = default;
};

// Has no operator== because the pointers must be compared by what they point to and the double by
// its bits; expectSame() does that. The scalar defaults matter, since a default-constructed object
// is encoded too.
struct Everything {
  bool b = false;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::string bytes;
  std::vector<int64_t> ints;
  std::vector<bool> bits;
  std::optional<std::string> none, some;
  std::pair<int, std::string> pair;
  std::tuple<bool, double, std::vector<std::string>> tuple;
  std::variant<std::monostate, int64_t, std::string, Inner> v1, v2, v3;
  Color color = Color::Red;
  Plain plain = PlainA;
  std::vector<Inner> inners;
  Checked checked;
  std::shared_ptr<Inner> shared;
  std::unique_ptr<Inner> unique;
  // A field missing from this list would not travel. A new field belongs here, in sample() and in
  // expectSame().
  TWYNED_MARSHAL_FIELDS(b, i8, u16, i32, i64, u64, d, bytes, ints, bits, none, some, pair, tuple,
                        v1, v2, v3, color, plain, inners, checked, shared, unique)
};

// A recursive shape, to test nesting.
struct TreeNode {
  // A leaf is the single byte 00, its count of kids, so a chain of n links takes n + 1 bytes.
  std::vector<TreeNode> kids;
  TWYNED_MARSHAL_FIELDS(kids)
};

// Prefers values at the edges of their types, where a wrong width or sign would show. The field
// unique stays null on purpose of the comparison in expectSame().
Everything sample() {
  Everything e;
  e.b = true;
  e.i8 = -128;
  e.u16 = 65535;
  e.i32 = std::numeric_limits<int32_t>::min();
  e.i64 = std::numeric_limits<int64_t>::min();
  e.u64 = std::numeric_limits<uint64_t>::max();
  e.d = -0.0;
  // The s suffix keeps the NUL, so this is four bytes; a plain literal would stop after "a".
  e.bytes = "a\0b\xff"s;
  e.ints = {0, -1, 1, 1LL << 40, std::numeric_limits<int64_t>::max()};
  e.bits = {true, false, true};
  // Present but empty, which must stay distinct from the absent value in none.
  e.some = "";
  e.pair = {42, "x"};
  e.tuple = {true, 1.5, {"p", "q"}};
  e.v1 = std::monostate{};
  e.v2 = "two";
  e.v3 = Inner{"in", 7};
  e.color = Color::Blue;
  e.plain = PlainB;
  e.inners = {Inner{"a", std::nullopt}, Inner{"b", -5}};
  e.checked = Checked{"ok"};
  e.shared = std::make_shared<Inner>(Inner{"sh", 1});
  return e;
}

void expectSame(const Everything& a, const Everything& b) {
  EXPECT_EQ(a.b, b.b);
  EXPECT_EQ(a.i8, b.i8);
  EXPECT_EQ(a.u16, b.u16);
  EXPECT_EQ(a.i32, b.i32);
  EXPECT_EQ(a.i64, b.i64);
  EXPECT_EQ(a.u64, b.u64);
  // Compares bit patterns because -0.0 == 0.0, so a lost sign would pass an ordinary comparison.
  EXPECT_EQ(std::bit_cast<uint64_t>(a.d), std::bit_cast<uint64_t>(b.d));
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.ints, b.ints);
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_EQ(a.none, b.none);
  EXPECT_EQ(a.some, b.some);
  EXPECT_EQ(a.pair, b.pair);
  EXPECT_EQ(a.tuple, b.tuple);
  EXPECT_EQ(a.v1, b.v1);
  EXPECT_EQ(a.v2, b.v2);
  EXPECT_EQ(a.v3, b.v3);
  EXPECT_EQ(a.color, b.color);
  EXPECT_EQ(a.plain, b.plain);
  EXPECT_EQ(a.inners, b.inners);
  EXPECT_EQ(a.checked, b.checked);
  // ASSERT leaves the function here, before a null b.shared could be dereferenced below.
  ASSERT_TRUE(b.shared);
  EXPECT_EQ(*a.shared, *b.shared);
  EXPECT_FALSE(b.unique);
}

// The Fatal message of decoding `data` as T, or "" when it decodes.
template <class T>
std::string decodeError(const std::string& data) {
  // Only Util::Fatal is turned into text. Another exception type escapes and fails the calling
  // test.
  try {
    Marshal::decode<T>(data);
  } catch (const Util::Fatal& f) {
    return f.what();
  }
  return "";
}

TEST(Marshal, RoundTripOfEveryShape) {
  Everything e = sample();
  std::string bytes = Marshal::encode(e);
  expectSame(e, Marshal::decode<Everything>(bytes));
  // Deterministic: a decoded copy encodes to the same bytes.
  EXPECT_EQ(Marshal::encode(Marshal::decode<Everything>(bytes)), bytes);
  // Compared through its bytes, since expectSame() would dereference the null shared pointer of a
  // default object.
  Everything empty;
  EXPECT_EQ(Marshal::encode(Marshal::decode<Everything>(Marshal::encode(empty))),
            Marshal::encode(empty));
}

TEST(Marshal, EncodingIsPinned) {
  // The format is shared by archives and peers: a change here breaks both.
  struct Case {
    // Signed integers are folded so that small magnitudes stay short: 0, -1, 1 become 0, 1, 2.
    // Integers are then cut into groups of seven bits, lowest first, with the top bit set on all
    // but the last byte. So 300 = 2 * 128 + 44 gives ac (44 + 128) and 02.
    std::string got, want;
  } cases[] = {
      {Marshal::encode(true), "\x01"},
      {Marshal::encode(int64_t{0}), "\x00"s},
      {Marshal::encode(int64_t{-1}), "\x01"},
      {Marshal::encode(int64_t{1}), "\x02"},
      {Marshal::encode(uint64_t{300}), "\xac\x02"},
      {Marshal::encode(1.0), "\x00\x00\x00\x00\x00\x00\xf0\x3f"s},
      {Marshal::encode("ab"s),
       "\x02"
       "ab"},
      {Marshal::encode(std::vector<bool>{true, false}), "\x02\x01\x00"s},
      {Marshal::encode(std::optional<bool>{}), "\x00"s},
      {Marshal::encode(std::variant<bool, std::string>{"c"s}),
       "\x01\x01"
       "c"},
      {Marshal::encode(Inner{"n", 3}), "\x01n\x01\x06"},
      {Marshal::encode(std::numeric_limits<uint64_t>::max()),
       "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Marshal, DoublesAreBitExact) {
  double values[] = {std::numeric_limits<double>::quiet_NaN(),
                     std::bit_cast<double>(0x7ff4000000000123ULL),  // signalling NaN, payload
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::denorm_min(),
                     -0.0,
                     1e308,
                     0.1};
  // NaN compares unequal even to itself, so the result is judged by its 64 bits.
  for (double d : values) {
    double back = Marshal::decode<double>(Marshal::encode(d));
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d));
  }
}

TEST(Marshal, EveryPrefixAndAnyTrailingByteFails) {
  std::string full = Marshal::encode(sample());
  // Stops one byte short of the full text, which is the one length that must decode.
  for (size_t n = 0; n < full.size(); ++n) {
    std::string msg = decodeError<Everything>(full.substr(0, n));
    EXPECT_NE(msg, "") << "prefix of " << n << " bytes decoded";
  }
  // The s suffix matters: without it the literal would append nothing and the decode would
  // succeed.
  EXPECT_NE(decodeError<Everything>(full + "\x00"s).find("trailing bytes"), std::string::npos);
}

TEST(Marshal, MalformedInputsFailCleanly) {
  // Eight bytes ff and one 7f carry 9 * 7 = 63 bits, all ones. As a count or length it must be
  // refused before anything of that size is allocated or added to a position.
  const std::string huge = "\xff\xff\xff\xff\xff\xff\xff\xff\x7f";  // 2^63 - 1
  struct Case {
    const char* what;
    // The limits are probed just past the edge. Nine bytes of a varint hold 63 bits, so a tenth
    // may add only the value 1, and 02 is too large. 81 00 is 1 spelled in two bytes, refused so
    // that a number has one spelling. 81 80 04 is a count of 1 + 4 * 16384 = 65537 with no data
    // behind it.
    std::string msg, want;
  } cases[] = {
      {"bool 2", decodeError<bool>("\x02"), "invalid boolean"},
      {"optional tag 2", decodeError<std::optional<int>>("\x02\x00"s), "invalid boolean"},
      {"variant tag", decodeError<std::variant<int, bool>>("\x02\x00"s), "invalid tag"},
      {"huge tag", decodeError<std::variant<int, bool>>(huge), "invalid tag"},
      {"int8 range", decodeError<int8_t>(Marshal::encode(int64_t{128})), "out of range"},
      {"uint8 range", decodeError<uint8_t>(Marshal::encode(uint64_t{256})), "out of range"},
      {"int32 range", decodeError<int32_t>(Marshal::encode(int64_t{1} << 31)), "out of range"},
      {"enum range", decodeError<Color>("\x03"), "enumeration value out of range"},
      {"huge string", decodeError<std::string>(huge + "ab"), "string longer than the data"},
      {"string past end",
       decodeError<std::string>("\x05"
                                "abc"),
       "string longer than the data"},
      {"huge list", decodeError<std::vector<std::string>>(huge), "count larger than the data"},
      {"huge empty list", decodeError<std::vector<std::monostate>>(huge),
       "count larger than the data"},
      {"huge list of lists", decodeError<std::vector<std::vector<int>>>("\x81\x80\x04"),
       "count larger than the data"},
      {"list past end", decodeError<std::vector<int>>("\x03\x01\x01"), "truncated"},
      {"varint of 11 bytes", decodeError<uint64_t>(std::string(10, '\xff') + "\x01"),
       "integer too large"},
      {"tenth byte too big", decodeError<uint64_t>(std::string(9, '\xff') + "\x02"),
       "integer too large"},
      {"padded varint", decodeError<uint64_t>("\x81\x00"s), "non-minimal integer"},
      {"short double", decodeError<double>("\x00\x00\x00"s), "truncated"},
      {"empty input", decodeError<int>(""), "truncated"},
      {"custom check",
       decodeError<Checked>("\x03"
                            "a/b"),
       "bad name"},
      {"trailing", decodeError<int>("\x00\x00"s), "trailing bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.msg.find(c.want), std::string::npos) << c.what << ": " << c.msg;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(c.msg.rfind("Malformed serialized data at byte ", 0), 0u) << c.what;
  }
  // A list of empty items may be longer than the data, up to a limit.
  EXPECT_EQ(Marshal::decode<std::vector<std::monostate>>("\x80\x02").size(), 256u);
}

// Flips each bit of a valid encoding in turn. Only Util::Fatal is caught, so another exception,
// such as a failed huge allocation, would fail the test.
TEST(Marshal, GarbledBytesNeverCrash) {
  std::string full = Marshal::encode(sample());
  int decoded = 0, failed = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string g = full;
      g[i] = static_cast<char>(g[i] ^ (1 << bit));
      try {
        Marshal::decode<Everything>(g);
        ++decoded;
      } catch (const Util::Fatal&) {
        ++failed;
      }
    }
  }
  // Both outcomes must occur, or the loop proves little. Flipping bit 0 of the first byte turns b
  // from true to false and still decodes, while flipping bit 1 gives 03, no valid boolean.
  EXPECT_GT(failed, 0);
  EXPECT_GT(decoded, 0);
}

TEST(Marshal, NestingIsLimited) {
  // kids = [kids = [ ... ]] encoded as n counts of 1 and a final 0.
  auto nested = [](int n) { return std::string(n, '\x01') + std::string(1, '\0'); };
  // Deep enough for any real tree, even in a sanitizer build.
  int ok = 3000;
  TreeNode t = Marshal::decode<TreeNode>(nested(ok));
  int depth = 0;
  // Walks the chain in a loop; a recursive count would itself use stack at this depth.
  for (const TreeNode* p = &t; !p->kids.empty(); p = &p->kids[0]) ++depth;
  EXPECT_EQ(depth, ok);
  EXPECT_EQ(Marshal::encode(t), nested(ok));
  EXPECT_NE(
      decodeError<TreeNode>(nested(Marshal::Reader::defaultMaxDepth + 10)).find("nesting too deep"),
      std::string::npos);
  // A reader may be stricter.
  std::string three = nested(3);
  // The second argument replaces the default depth limit, so three links are already too many.
  Marshal::Reader r(three, 2);
  EXPECT_THROW(r.get<TreeNode>(), Util::Fatal);
  // Dismantle the deep tree without deep recursion in its destructor.
  std::vector<TreeNode> pending;
  pending.push_back(std::move(t));
  while (!pending.empty()) {
    // Takes the node out before pop_back() destroys its slot, then hands its kids to the list.
    // Each node thus dies with no kids, and destructors do not recurse.
    TreeNode n = std::move(pending.back());
    pending.pop_back();
    for (auto& k : n.kids) pending.push_back(std::move(k));
    n.kids.clear();
  }
}

// Texts in two shapes: a flat one counts no nesting of its own, like the string it stands for.
template <bool Flat>
struct Text {
  std::string s;
  void marshal(Marshal::Writer& w) const { w.put(s); }
  static Text unmarshal(Marshal::Reader& r) { return {r.get<std::string>()}; }
  // The reader adds no nesting level for the type when this is true. The bytes are the same either
  // way.
  static constexpr bool marshalFlat = Flat;
};

TEST(Marshal, FlatSelfMarshallingTypesCountNoNesting) {
  using Plain = std::vector<std::vector<std::string>>;
  // One inner list of two strings: 01 02 01 'a' 01 'b'.
  Plain v{{"a", "b"}};
  std::string bytes = Marshal::encode(v);
  EXPECT_EQ(Marshal::encode(std::vector<std::vector<Text<true>>>{{{"a"}, {"b"}}}), bytes);
  // Two levels for the lists; the counted text needs a third.
  auto decodeWithin = [&](auto tag, int depth) {
    using T = decltype(tag);
    // Each attempt gets a new reader at the start of the same bytes; of tag only the type is used.
    Marshal::Reader r(bytes, depth);
    try {
      r.get<T>();
      return true;
    } catch (const Util::Fatal&) {
      return false;
    }
  };
  EXPECT_TRUE(decodeWithin(Plain{}, 2));
  EXPECT_TRUE(decodeWithin(std::vector<std::vector<Text<true>>>{}, 2));
  EXPECT_FALSE(decodeWithin(std::vector<std::vector<Text<false>>>{}, 2));
  EXPECT_TRUE(decodeWithin(std::vector<std::vector<Text<false>>>{}, 3));
}

// A self-marshalling type with a large frame, nested through an option.
struct Fat {
  std::unique_ptr<Fat> next;
  void marshal(Marshal::Writer& w) const { w.put(next); }
  static Fat unmarshal(Marshal::Reader& r) {
    // Volatile, and touched below, so that the 32 KiB really stay in the frame of each level.
    volatile char frame[32 * 1024];
    frame[0] = 0;
    (void)frame[0];
    Fat f;
    f.next = r.get<std::unique_ptr<Fat>>();
    return f;
  }
};

// The default level limit lets 3000 levels through in NestingIsLimited, so 1000 can be stopped
// only by the stack measure: 1000 * 32 KiB is about 31 MiB. Twenty levels need 640 KiB and must
// pass.
TEST(Marshal, NestingIsLimitedByStackUse) {
  // 1000 levels of 32 KiB frames would overflow the stack long before the level limit.
  std::string deep = std::string(1000, '\x01') + std::string(1, '\0');
  EXPECT_NE(decodeError<Fat>(deep).find("nesting too deep"), std::string::npos);
  std::string shallow = std::string(20, '\x01') + std::string(1, '\0');
  EXPECT_EQ(decodeError<Fat>(shallow), "");
}

TEST(Marshal, IncrementalWriterAndReader) {
  Marshal::Writer w;
  w.put(int64_t{-5});
  w.put("two"s);
  w.boolean(false);
  std::string bytes = w.take();
  Marshal::Reader r(bytes);
  EXPECT_EQ(r.int64(), -5);
  EXPECT_FALSE(r.atEnd());
  EXPECT_EQ(r.get<std::string>(), "two");
  EXPECT_EQ(r.remaining(), 1u);
  // One byte is left, so finish() throws, but it consumes nothing: the boolean can still be read
  // next, and then finish() succeeds.
  EXPECT_THROW(r.finish(), Util::Fatal);
  EXPECT_FALSE(r.boolean());
  r.finish();
  EXPECT_THROW(r.boolean(), Util::Fatal);
}

}  // namespace
