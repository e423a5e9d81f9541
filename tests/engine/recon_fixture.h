// recon_fixture.h — what the reconciliation and ordering tests share: a fresh registry with the
// units they read registered, fake archives and roots in place of the real ones, and short
// builders of update items and reconciliation items.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/recon.h"
#include "engine/sortri.h"
#include "replica/case.h"
#include "replica/common.h"
#include "replica/osx.h"
#include "replica/pred.h"
#include "replica/props.h"
#include "replica/twutil.h"
#include "twbase/env_fixture.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/util.h"

namespace ReconTest {

using Common::direction;
using Common::status;
using Common::updateItem;
using Fileinfo::fileType;

inline Path::t P(const std::string& s) { return Path::fromString(s); }
inline Name::t N(const std::string& s) { return Name::fromString(s); }

// Permission bits all known; times not synchronized (the default), so only the bits and the
// time's seconds matter.
inline Props::t props(long perm = 0644, double time = 0, long length = 10) {
  Props::t p;
  p.perm = {perm, -1};
  p.time = Props::Time::NotSynced{time};
  p.length = length;
  return p;
}

inline Common::prevState prevOf(fileType t, Props::t p = props()) {
  return Common::Previous{t, p, Os::fullFingerprintDummy, Osx::ressDummy};
}
inline const Common::prevState newPath = Common::New{};

inline updateItem noUpdates() { return Common::NoUpdates{}; }
inline updateItem error(const std::string& m) { return Common::Error{m}; }
inline updateItem updates(Common::updateContent c, Common::prevState prev) {
  return Common::Updates{std::move(c), std::move(prev)};
}
// A file whose data changed to the digest `fp` ("" for unchanged data).
inline Common::updateContent file(const std::string& fp, Props::t p = props()) {
  if (fp.empty()) return Common::File{p, Common::ContentsSame{}};
  return Common::File{p, Common::ContentsUpdated{{fp, ""}, Fileinfo::stamp{}, Osx::ressDummy}};
}
inline Common::updateContent dir(std::vector<std::pair<Name::t, updateItem>> children = {},
                                 Common::permChange pc = Common::permChange::PropsSame,
                                 Props::t p = props(0755), bool emptied = false) {
  return Common::Dir{p, std::move(children), pc, emptied};
}
inline Common::updateContent absent() { return Common::Absent{}; }
inline Common::updateContent symlink(const std::string& target) { return Common::Symlink{target}; }

inline Common::reconItem different(const std::string& path, status s1, status s2, direction d,
                                   direction def, long length = 10) {
  Common::replicaContent r1{fileType::FILE, s1, props(0644, 0, length), noUpdates()};
  Common::replicaContent r2{fileType::FILE, s2, props(0644, 0, length), noUpdates()};
  return {P(path), Common::Different{r1, r2, d, def}};
}
inline Common::reconItem problem(const std::string& path, const std::string& m = "bad") {
  return {P(path), Common::Problem{m}};
}

// A fresh registry with everything reconciliation reads, Recon's environment replaced by fakes
// that record what the archives are told, roots "/r1" and "/r2", and no messages shown.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::init();
    registry_ = std::make_unique<Prefs::ScopedRegistry>();
    Trace::init();
    Trace::messageDisplayer = [](const std::string&) {};
    Case::init();
    Twutil::init();
    Osx::init();
    Props::init();
    merge_ = Pred::create("merge", "merge doc");
    Sortri::init();
    Recon::init();
    Recon::Environment e;
    e.rootTexts = [this] { return roots_; };
    e.paths = [this] { return paths_; };
    e.shouldMerge = [this](const Path::t& p) { return Pred::test(merge_, p); };
    e.markEqual = [this](const Recon::equalTree& t) { marked_.push_back(t); };
    e.commitUpdates = [this] { ++commits_; };
    env_ = std::make_unique<Recon::ScopedEnvironment>(std::move(e));
  }
  void TearDown() override {
    env_.reset();
    registry_.reset();
  }

  static void setPref(const std::string& name, const std::string& value) {
    TestFs::setPref(name, value);
  }

  // Reconciles the paths with their two update items each.
  Recon::result reconcile(
      const std::vector<std::pair<std::string, std::pair<updateItem, updateItem>>>& in) {
    paths_.clear();
    std::vector<std::vector<updateItem>> updates;
    for (const auto& [path, uis] : in) {
      paths_.push_back(P(path));
      updates.push_back({uis.first, uis.second});
    }
    return Recon::reconcileAll(updates);
  }
  Recon::result reconcile1(const updateItem& ui1, const updateItem& ui2,
                           const std::string& path = "f") {
    return reconcile({{path, {ui1, ui2}}});
  }

  std::vector<std::string> roots_{"/r1", "/r2"};
  std::vector<Path::t> paths_;
  Pred::t merge_;
  std::vector<Recon::equalTree> marked_;
  int commits_ = 0;

 private:
  std::unique_ptr<Prefs::ScopedRegistry> registry_;
  std::unique_ptr<Recon::ScopedEnvironment> env_;
};

}  // namespace ReconTest
