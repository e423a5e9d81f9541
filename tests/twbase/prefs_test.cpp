/*
 * Tests the preference registry in memory, without profile files. Preferences are created in a
 * local registry and changed either through their typed handles or, as text, through setText; both
 * reach the same cell, which the handles then read. The dump tests move values between two
 * registries that stand for a client and a server, and check what a failed load leaves behind. The
 * last tests cover the printed forms and the scoped replacement of the process-wide registry.
 */
#include "twbase/prefs.h"

#include <gtest/gtest.h>

#include "twbase/prefs_testing.h"

namespace {

using PrefsTesting::Captured;
using Strings = std::vector<std::string>;

// Applies a text through the registry's setter of `name`, as the readers do.
void setText(Prefs::Registry& r, const std::string& name, const std::string& text) {
  r.processLines({{"t", 1, name, text}});
}

TEST(PrefsRegistry, RegisteringANameTwiceIsFatal) {
  Prefs::Registry r;
  auto a = r.createBool("a", false, "", "");
  try {
    // The name alone decides: a different type does not make it a separate preference.
    r.createInt("a", 1, "", "");
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Preference a registered twice");
  }
  // A name taken by an alias counts too.
  r.alias(a, "b");
  EXPECT_THROW(r.createString("b", "", "", ""), Util::Fatal);
  // Another registry is independent.
  Prefs::Registry other;
  // Names have to be unique within one registry, not across the process.
  EXPECT_NO_THROW(other.createInt("a", 1, "", ""));
}

TEST(PrefsRegistry, SettersByKind) {
  Prefs::Registry r;
  auto b = r.createBool("b", false, "", "");
  auto i = r.createInt("i", 7, "", "");
  auto s = r.createString("s", "def", "", "");
  auto l = r.createStringList("l", "", "");
  EXPECT_EQ(i.read(), 7);
  EXPECT_EQ(s.read(), "def");
  EXPECT_TRUE(l.read().empty());
  setText(r, "b", "true");
  // Integers take a sign together with a hexadecimal prefix, so this reads as -16.
  setText(r, "i", "-0x10");
  setText(r, "s", "x");
  setText(r, "s", "y");
  setText(r, "l", "a");
  setText(r, "l", "b");
  EXPECT_TRUE(b.read());
  EXPECT_EQ(i.read(), -16);
  EXPECT_EQ(s.read(), "y");
  // A boolean, integer or string is overwritten by a new text, while a list puts it at the front,
  // so "a" then "b" gives {"b", "a"}.
  EXPECT_EQ(l.read(), (Strings{"b", "a"}));
  // Returns each cell to the default given at creation, whichever way it was changed.
  r.resetToDefaults();
  EXPECT_FALSE(b.read());
  EXPECT_EQ(i.read(), 7);
  EXPECT_EQ(s.read(), "def");
  EXPECT_TRUE(l.read().empty());
  // The free functions read the same cells.
  Prefs::set(i, 3);
  EXPECT_EQ(Prefs::read(i), 3);
  EXPECT_EQ(Prefs::name(i), (Strings{"i"}));
}

TEST(PrefsRegistry, CustomPreference) {
  Prefs::Registry r;
  // Appends, and refuses texts beginning with "!".
  auto p = r.create<std::vector<int>>(
      "nums", {1}, "numbers", "",
      [](const std::vector<int>& cur, const std::string& t) {
        // Thrown before anything is stored, so a refused text leaves the old value in place.
        if (t.starts_with("!")) throw Prefs::IllegalValue("not a number: " + t);
        // The parser gets the current value and returns the new one, which lets a preference
        // accumulate. From the default {1}, the text "2" gives {1, 2}.
        std::vector<int> v = cur;
        v.push_back(std::stoi(t));
        return v;
      },
      [](const std::vector<int>& v) {
        Strings out;
        for (int x : v) out.push_back(std::to_string(x));
        return out;
      });
  // Whatever its value type, a custom preference is set from text and so has a string setter.
  EXPECT_TRUE(std::holds_alternative<Twarg::String>(r.find("nums")->setter));
  setText(r, "nums", "2");
  EXPECT_EQ(p.read(), (std::vector<int>{1, 2}));
  // The parser's refusal reaches the reader, which names the place.
  try {
    setText(r, "nums", "!x");
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "File \"t\", line 1: not a number: !x");
  }
  auto* str = std::get_if<Twarg::String>(&r.find("nums")->setter);
  // Called directly, the setter throws the parser's own error; the file and line are added by
  // processLines, as seen above.
  EXPECT_THROW(str->f("!y"), Prefs::IllegalValue);
  r.resetToDefaults();
  EXPECT_EQ(p.read(), (std::vector<int>{1}));
}

TEST(PrefsRegistry, Aliases) {
  Prefs::Registry r;
  auto a = r.createString("a", "", "doc a", "full a");
  auto b = r.createString("b", "", "doc b", "");
  r.alias(a, "x");
  r.alias(a, "y");
  // Names are listed newest alias first, with the main name last.
  EXPECT_EQ(a.names(), (Strings{"y", "x", "a"}));
  // An alias carries no documentation of its own, which keeps it out of the printed full docs.
  EXPECT_EQ(r.find("y")->shortDoc, "*");
  EXPECT_EQ(r.find("y")->fullDoc, "");
  setText(r, "x", "via x");
  EXPECT_EQ(a.read(), "via x");

  // A later alias may take another preference's name, or an alias's: it wins, silently.
  r.alias(b, "y");
  setText(r, "y", "via y");
  // The name "y" now leads to b, and a keeps the value it had.
  EXPECT_EQ(b.read(), "via y");
  EXPECT_EQ(a.read(), "via x");
  // Aliasing `a` again still reaches `a`, though its most recent alias now names `b`.
  r.alias(a, "z");
  setText(r, "z", "via z");
  EXPECT_EQ(a.read(), "via z");
  EXPECT_EQ(b.read(), "via y");

  // Reset: only the main name is left in the cell, the aliases keep working.
  r.resetToDefaults();
  EXPECT_EQ(a.names(), (Strings{"a"}));
  // The registry's table still maps "x" to the cell, although the reset took it out of the cell's
  // list of names.
  setText(r, "x", "again");
  EXPECT_EQ(a.read(), "again");
  // Aliases get no dump of their own.
  EXPECT_EQ(r.dump().size(), 2u);
}

// The generation lets a holder of a handle notice a store without comparing values. It moves on
// every kind of store tried here, even when the value stays the same.
TEST(PrefsRegistry, GenerationCountsEveryStore) {
  Prefs::Registry r;
  auto l = r.createStringList("l", "", "");
  auto g = l.generation();
  (void)l.read();
  EXPECT_EQ(l.generation(), g);
  l.set({"a"});
  EXPECT_GT(l.generation(), g);
  g = l.generation();
  setText(r, "l", "b");
  EXPECT_GT(l.generation(), g);
  g = l.generation();
  r.resetToDefaults();
  EXPECT_GT(l.generation(), g);
  g = l.generation();
  // Loads back the very values the registry already holds, and this still counts as a store.
  r.load(r.dump());
  EXPECT_GT(l.generation(), g);
  g = l.generation();
  r.alias(l, "m");  // names change, the value does not
  EXPECT_EQ(l.generation(), g);
}

// A default-constructed handle belongs to no cell, so reading or setting through it is fatal.
TEST(PrefsRegistry, EmptyHandleIsFatal) {
  Prefs::Pref<int> p;
  EXPECT_FALSE(p.registered());
  EXPECT_THROW(p.read(), Util::Fatal);
  EXPECT_THROW(p.set(1), Util::Fatal);
}

// A structured value for a custom preference, used to show that such values survive a dump and a
// load.
struct Pair {
  std::string k;
  std::int64_t v = 0;
  // Lists the fields that are marshalled; a field left out would not travel with the dump.
  TWYNED_MARSHAL_FIELDS(k, v)
  bool operator==(const Pair&) const = default;
};

// The same preferences on a client and a server.
struct Side {
  // Both sides must register the same names with the same types for a dump to load. The flag adds
  // one preference that the other side lacks.
  explicit Side(bool withExtra = false) {
    b = r.createBool("batch", false, "", "");
    i = r.createInt("maxthreads", 20, "", "");
    l = r.createStringList("root", "", "");
    c = r.create<Pair>(
        "pair", Pair{"k", 1}, "", "",
        [](const Pair& cur, const std::string& t) {
          return Pair{t, cur.v + 1};
        },
        [](const Pair& p) { return Strings{p.k + ":" + std::to_string(p.v)}; });
    // Created last so that it comes first in a dump, which LoadFailures depends on.
    if (withExtra) r.createString("extra", "", "", "");
  }
  Prefs::Registry r;
  Prefs::Pref<bool> b;
  Prefs::Pref<int> i;
  Prefs::Pref<std::vector<std::string>> l;
  Prefs::Pref<Pair> c;
};

TEST(PrefsDump, OnePairPerPreferenceMostRecentFirst) {
  Side client;
  client.r.alias(client.i, "threads");
  Prefs::Dump d = client.r.dump();
  Strings names;
  for (auto& [n, bytes] : d) names.push_back(n);
  // Preferences come in reverse order of creation. The alias "threads" gets no pair of its own.
  EXPECT_EQ(names, (Strings{"pair", "root", "maxthreads", "batch"}));
}

TEST(PrefsDump, LoadOnAnotherRegistry) {
  Side client, server;
  client.r.alias(client.i, "threads");
  client.b.set(true);
  client.i.set(-5);
  client.l.set({"b", "a"});
  client.c.set(Pair{"x", 9});

  // An empty dump installs nothing, so the defaults stay.
  server.r.load({});
  EXPECT_FALSE(server.b.read());
  EXPECT_EQ(server.i.read(), 20);

  server.r.load(client.r.dump());
  EXPECT_TRUE(server.b.read());
  EXPECT_EQ(server.i.read(), -5);
  EXPECT_EQ(server.l.read(), (Strings{"b", "a"}));
  EXPECT_EQ(server.c.read(), (Pair{"x", 9}));
  // The names come with the value.
  EXPECT_EQ(server.i.names(), (Strings{"threads", "maxthreads"}));
}

TEST(PrefsDump, LoadFailures) {
  Side client(true), server;
  client.i.set(3);
  // "extra" is registered last, so it comes first: nothing is installed before it fails.
  Prefs::Dump d = client.r.dump();
  try {
    server.r.load(d);
    FAIL() << "no failure";
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Preference extra not found: inconsistent Twyned versions??");
  }
  // Still the default, although the dump also carried 3 for maxthreads.
  EXPECT_EQ(server.i.read(), 20);
  // Pairs installed before a failure stay installed.
  std::rotate(d.begin(), d.begin() + 1, d.end());
  EXPECT_THROW(server.r.load(d), Util::Fatal);
  EXPECT_EQ(server.i.read(), 3);

  // A value of another type than the receiving cell's, or malformed data: fatal, naming the
  // preference, and the cell is left alone.
  Prefs::Dump c = client.r.dump();
  // Gives the dumped bytes of one preference, from which the cases below build mismatched or
  // damaged values.
  auto bytesOf = [&](const std::string& n) {
    for (auto& [name, bytes] : c)
      if (name == n) return bytes;
    return std::string();
  };
  struct Case {
    std::string name, bytes, why;
  } cases[] = {
      {"maxthreads", bytesOf("batch"), "another type"},
      {"root", bytesOf("maxthreads"), "another type"},
      {"pair", bytesOf("root"), "another type"},
      {"maxthreads", "", "malformed value"},
      {"maxthreads", bytesOf("maxthreads").substr(0, bytesOf("maxthreads").size() - 1),
       "malformed value"},
      {"maxthreads", bytesOf("maxthreads") + "x", "malformed value"},
      // Names that do not end with the receiving cell's main name.
      {"batch", bytesOf("batch").substr(0, bytesOf("batch").size() - 7) + "\x01\x04" + "zzzz",
       "malformed list of names"},
  };
  // Each case loads a single pair, so the failure can come from nothing else. The data must match
  // the cell's type and be used up exactly: one byte missing or one too many is refused.
  for (const Case& k : cases) {
    try {
      server.r.load({{k.name, k.bytes}});
      ADD_FAILURE() << "no failure for " << k.name;
    } catch (const Util::Fatal& e) {
      EXPECT_TRUE(e.message().starts_with("Preference " + k.name + ": ")) << e.message();
      EXPECT_NE(e.message().find(k.why), std::string::npos) << e.message();
    }
  }
  // Still the 3 from the partial load above, and the batch cell below keeps its own name, so
  // neither value nor names were half installed.
  EXPECT_EQ(server.i.read(), 3);
  EXPECT_EQ(server.b.names(), (Strings{"batch"}));
}

TEST(PrefsPrinting, DumpPrefsToStderr) {
  Captured cap;
  Prefs::Registry r;
  r.createBool("batch", true, "", "");
  auto l = r.createStringList("root", "", "");
  r.createStringList("empty", "", "");
  r.createInt("n", -3, "", "");
  l.set({"b", "a"});
  r.dumpPrefsToStderr();
  Util::err().flush();
  // The newest preference comes first. A list prints one line for each element in stored order, so
  // the empty one prints nothing.
  EXPECT_EQ(cap.err,
            "Preferences:\n"
            "n = -3\n"
            "root = b\n"
            "root = a\n"
            "batch = true\n");
}

TEST(PrefsPrinting, FullDocsSortedWithoutAliasesOrEmptyDocs) {
  Captured cap;
  Prefs::Registry r;
  auto z = r.createString("zeta", "", "", "Zeta doc.");
  r.createInt("alpha", 0, "*hidden", "Alpha doc.");
  r.createBool("mid", false, "short", "");
  r.createBool("beta", false, "short", "Beta doc.");
  r.alias(z, "aaa");
  // Sorted by name, not by creation. "mid" is left out for its empty full doc, and the alias "aaa"
  // for the same reason, while a short doc starting with "*" does not hide "alpha".
  r.printFullDocs();
  Util::err().flush();
  EXPECT_EQ(cap.err,
            "\\begin{description}\n"
            "\\item [{alpha \\tt n  }]\nAlpha doc.\n\n"
            "\\item [{beta \\tt    }]\nBeta doc.\n\n"
            "\\item [{zeta \\tt xxx}]\nZeta doc.\n\n"
            "\\end{description}\n");
}

TEST(PrefsPrinting, TypeMarks) {
  // The marks are three characters wide, blanks included, which keeps the printed columns aligned.
  EXPECT_EQ(Prefs::typeMark(Twarg::Bool{}), "   ");
  EXPECT_EQ(Prefs::typeMark(Twarg::String{}), "xxx");
  EXPECT_EQ(Prefs::typeMark(Twarg::Int{}), "n  ");
  // Kinds of argument with no mark are treated as a programming error.
  EXPECT_THROW(Prefs::typeMark(Twarg::Unit{}), std::logic_error);
  EXPECT_THROW(Prefs::typeMark(Twarg::Float{}), std::logic_error);
}

// Scoped registries nest, and each gives way to the one before it when its block ends.
TEST(PrefsGlobal, ScopedRegistryReplacesTheProcessWideOne) {
  Prefs::Registry* outer = &Prefs::registry();
  {
    Prefs::ScopedRegistry scoped;
    EXPECT_EQ(&Prefs::registry(), &scoped.get());
    Prefs::init();
    auto p = Prefs::createInt("scoped", 1, "", "");
    EXPECT_NE(Prefs::registry().find("addprefsto"), nullptr);
    // The two are addprefsto, registered by init, and "scoped".
    EXPECT_EQ(Prefs::dump().size(), 2u);
    {
      // A unit's init() can run again in a fresh registry.
      Prefs::ScopedRegistry inner;
      // Neither call clashes with the names taken in the enclosing registry.
      EXPECT_NO_THROW(Prefs::init());
      EXPECT_NO_THROW(Prefs::createInt("scoped", 1, "", ""));
    }
    EXPECT_EQ(&Prefs::registry(), &scoped.get());
    // The name is taken again, which shows that the first scoped registry came back with its
    // contents.
    EXPECT_THROW(Prefs::createInt("scoped", 1, "", ""), Util::Fatal);
  }
  EXPECT_EQ(&Prefs::registry(), outer);
  // find returns null for an unknown name, so nothing created inside the block leaked out.
  EXPECT_EQ(outer->find("scoped"), nullptr);
}

}  // namespace
