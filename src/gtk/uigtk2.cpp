#include "gtk/uigtk2.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

// GTK+ 2 headers use GLib types that newer GLib marks deprecated.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/strings.h"
#include "driver/uicommon.h"
#include "driver/uitext.h"
#include "engine/files.h"
#include "engine/recon.h"
#include "engine/sortri.h"
#include "engine/transport.h"
#include "engine/update.h"
#include "fibrel/fibrel_unix.h"
#include "fibrel/fibrel_util.h"
#include "gtk/pixmaps.h"
#include "replica/clroot.h"
#include "replica/globals.h"
#include "replica/os.h"
#include "replica/remote.h"
#include "twbase/prefs.h"
#include "twbase/trace.h"
#include "twbase/twarg.h"
#include "twbase/util.h"

namespace Uigtk2 {

std::vector<ItemState> theState;
std::optional<int> current;
Widget* mainWindow = nullptr;
bool busy = false;
std::function<void()> flushHook;
double clientWritten = 0.0;
double serverWritten = 0.0;
std::vector<ProfileEntry> profileList;
std::array<std::optional<ProfileEntry>, 10> profileKeys;

namespace detail {
void resetWindowState();  // the GTK side's cells (uigtk2 windows part)
}

void init() {
  theState.clear();
  current.reset();
  mainWindow = nullptr;
  busy = false;
  flushHook = nullptr;
  clientWritten = serverWritten = 0.0;
  profileList.clear();
  for (auto& slot : profileKeys) slot.reset();
  detail::resetWindowState();
}

std::string capitalizedProgramName() {
  std::string n = Twutil::programName();
  if (!n.empty() && n[0] >= 'a' && n[0] <= 'z') n[0] = static_cast<char>(n[0] - 'a' + 'A');
  return n;
}

void unlessBusy(const std::function<void()>& action) {
  if (busy) {
    Trace::statusMajor("Synchronizer is busy, please wait..");
    return;
  }
  busy = true;
  action();
  busy = false;
}

// ---- Display texts ----

std::string toDisplayText(std::string_view s) {
  std::string out;
  out.reserve(2 * s.size());
  auto in = [](unsigned char c, int lo, int hi) { return c >= lo && c <= hi; };
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char b = at(i);
    size_t len = 0;
    if (b <= 0x7F) {
      len = 1;
    } else if (in(b, 0xC2, 0xDF)) {
      if (i + 1 < n && in(at(i + 1), 0x80, 0xBF)) len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      int lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (i + 2 < n && in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF)) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      int lo = 0x80, hi = 0xBF;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (i + 3 < n && in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF) &&
          in(at(i + 3), 0x80, 0xBF))
        len = 4;
    }
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.push_back(static_cast<char>(0xC0 + (b >> 6)));
      out.push_back(static_cast<char>(0x80 + (b & 0x3F)));
      ++i;
    }
  }
  return out;
}

namespace {

// Windows-1250 from 0x80; the five undefined bytes map to themselves.
constexpr std::uint16_t cp1250High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

}  // namespace

std::string cp1250ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(std::max<size_t>(1024, s.size()));
  for (char ch : s) {
    unsigned b = static_cast<unsigned char>(ch);
    unsigned c = b < 0x80 ? b : cp1250High[b - 0x80];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string primaryText(const std::string& title) {
  return "<span weight=\"bold\" size=\"larger\">" + escapeMarkup(title) + "</span>";
}

// ---- Main window: pure rules ----

std::string shownProfileName(const std::string& p, const std::string& label) {
  if (p.empty()) return "";
  if (p == "default") return label;
  if (label.empty()) return p;
  return p + " (" + label + ")";
}

std::string mainTitleText(const std::string& shown) {
  if (shown.empty()) return capitalizedProgramName();
  return capitalizedProgramName() + " [" + shown + "]";
}

namespace {
std::string cut(const std::string& s, size_t from, size_t len) {
  if (from >= s.size()) return "";
  return s.substr(from, len);
}
}  // namespace

std::array<std::string, 5> columnTitles(const std::string& header) {
  return {" " + toDisplayText(cut(header, 0, 12)) + " ", "  Action  ",
          " " + toDisplayText(cut(header, 15, 12)) + " ", "  Status  ", " Path"};
}

std::string statusText(const ItemState& st) {
  if (!st.whatHappened) return "      ";
  const auto* d = std::get_if<Common::Different>(&st.ri.replicas);
  if (!d || d->direction == Common::direction::Conflict) return "      ";
  return st.whatHappened->first.succeeded ? "done  " : "failed";
}

std::array<std::string, 5> cutItemLine(const std::string& line) {
  return {cut(line, 0, 8), cut(line, 9, 5), cut(line, 15, 8), cut(line, 25, 6),
          cut(line, 32, std::string::npos)};
}

std::array<std::string, 5> rowColumns(int i) {
  const ItemState& st = theState.at(static_cast<size_t>(i));
  Path::t previous = i > 0 ? theState[static_cast<size_t>(i - 1)].ri.path : Path::t{};
  return cutItemLine(Uicommon::itemLineText(previous, st.ri, statusText(st)));
}

Icon iconForArrow(const std::string& arrow) {
  if (arrow == "---->") return Icon::RightArrow;
  if (arrow == "<----") return Icon::LeftArrow;
  if (arrow == "<-?->") return Icon::Question;
  if (arrow == "<-M->") return Icon::Merge;
  if (arrow == "error") return Icon::Failure;
  throw std::logic_error("Internal error: unexpected direction text \"" + arrow + "\"");
}

bool directionChanged(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  return d && d->direction != d->defaultDirection;
}

bool bothFiles(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  return d && d->replica1.fileType == Fileinfo::fileType::FILE &&
         d->replica2.fileType == Fileinfo::fileType::FILE;
}

Sensitivity sensitivityFor(const ItemState* sel) {
  if (!sel) return {};
  const bool files = bothFiles(sel->ri);
  if (!sel->whatHappened) return {true, files, false};
  if (sel->whatHappened->first.succeeded || !sel->whatHappened->second)
    return {false, files, false};
  return {false, false, true};
}

std::optional<int> nextInteresting(const std::vector<ItemState>& items, std::optional<int> from,
                                   bool autoOnly) {
  for (size_t i = from ? static_cast<size_t>(*from + 1) : 0; i < items.size(); ++i) {
    const auto* d = std::get_if<Common::Different>(&items[i].ri.replicas);
    if (!d) continue;
    if (autoOnly && d->direction != Common::direction::Conflict) continue;
    return static_cast<int>(i);
  }
  return std::nullopt;
}

double scrollPosition(int row, int rows) {
  if (rows < 2) return 0.0;
  return std::min(1.0, (row + 0.5) / (rows - 1));
}

double visibleRowValue(double lower, double upper, double page, int row, int rows) {
  return std::min(lower + (upper - lower) * row / (rows + 1), upper - page);
}

std::string formatStatus(const std::string& major, const std::string& minor) {
  return Util::padTo(30, major + "  ") + minor;
}

std::string progressStatusText(Twutil::Filesize::t transferred, Twutil::Filesize::t length,
                               const std::string& kind, bool withKind) {
  std::string s;
  if (transferred == 0 || length == 0)
    s = "start ";
  else
    s = Util::percent2string(Twutil::Filesize::percentageOfTotal(transferred, length));
  return withKind ? kind + "/" + s : s;
}

bool writtenOnClient(const Common::reconItem& ri, bool root1Local, bool root2Local) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  if (!d) throw std::logic_error("Internal error: progress of a problem item");
  switch (d->direction) {
    case Common::direction::Replica1ToReplica2:
      return root2Local;
    case Common::direction::Replica2ToReplica1:
      return root1Local;
    default:
      return true;
  }
}

// ---- Scan and propagation: pure rules ----

std::string scanResultText(bool noItems, bool anyEqual) {
  if (!noItems) return "Check and/or adjust selected actions; then press Go";
  return anyEqual ? "Replicas have been changed only in identical ways since last sync"
                  : "Everything is up to date";
}

std::string completionText(int failures, int skipped) {
  std::string f =
      failures == 0 ? "" : std::to_string(failures) + " failure" + (failures == 1 ? "" : "s");
  std::string s = skipped == 0 ? "" : std::to_string(skipped) + " skipped";
  return "Synchronization complete         " + f + (!f.empty() && !s.empty() ? ", " : "") + s;
}

std::vector<Path::t> unfinishedPaths(const std::vector<ItemState>& items) {
  std::vector<Path::t> out;
  for (const auto& st : items)
    if (!st.whatHappened || !st.whatHappened->first.succeeded || Common::problematic(st.ri))
      out.push_back(st.ri.path);
  return out;
}

// ---- Item actions: pure rules ----

std::pair<std::string, std::string> directionTexts(const std::string& host1,
                                                   const std::string& host2) {
  if (host1 == host2) return {"left to right", "right to left"};
  return {"from " + host1 + " to " + host2,
          "from " + toDisplayText(host2) + " to " + toDisplayText(host1)};
}

bool applyDirectionToCurrent(const std::function<void(Common::direction&)>& setter) {
  if (!current || *current < 0 || static_cast<size_t>(*current) >= theState.size()) return false;
  ItemState& st = theState[static_cast<size_t>(*current)];
  if (st.whatHappened) return false;
  auto* d = std::get_if<Common::Different>(&st.ri.replicas);
  if (!d) return false;
  setter(d->direction);
  return true;
}

void dropItems(std::vector<ItemState>& items, std::optional<int>& cur,
               const std::function<bool(const Path::t&)>& ignored) {
  std::vector<ItemState> kept;
  std::optional<int> c = cur;
  cur.reset();
  for (size_t i = 0; i < items.size(); ++i) {
    if (ignored(items[i].ri.path)) {
      if (c && static_cast<int>(i) < *c) --*c;
    } else {
      kept.push_back(std::move(items[i]));
    }
  }
  items = std::move(kept);
  if (c && !items.empty()) cur = std::min(*c, static_cast<int>(items.size()) - 1);
}

// ---- Root dialogs: pure rules ----

std::optional<std::int64_t> readInteger(const std::string& text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    char p = text[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  if (i >= text.size()) return std::nullopt;
  unsigned long long v = 0;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (static_cast<unsigned long long>(INT64_MAX) + 1 - static_cast<unsigned>(d)) /
                static_cast<unsigned>(base))
      return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (!neg && v > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  if (neg)
    return v == static_cast<unsigned long long>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<std::string> portError(Protocol p, const std::string& port) {
  if (p == Protocol::Local) return std::nullopt;
  if (p == Protocol::SOCKET && port.empty()) return "Please enter a port";
  if (!port.empty() && !readInteger(port)) return "The port you specify must be an integer";
  return std::nullopt;
}

std::string rootFromFields(Protocol p, const std::string& dir, const std::string& host,
                           const std::string& user, const std::string& port) {
  auto opt = [](const std::string& s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  switch (p) {
    case Protocol::Local:
      return Clroot::clroot2string(Clroot::LocalRoot{dir});
    case Protocol::SSH:
    case Protocol::RSH:
      return Clroot::clroot2string(
          Clroot::ShellRoot{p == Protocol::SSH ? "ssh" : "rsh", host, opt(user), opt(port), dir});
    case Protocol::SOCKET:
      return Clroot::clroot2string(Clroot::SocketRoot{host, port, dir});
  }
  return "";
}

// ---- Profiles ----

void checkProfileKey(const std::string& path, const std::string& key, const std::string& name,
                     const ProfileEntry& entry) {
  const std::string where = "Error scanning profile " + path + ":\n";
  std::optional<std::int64_t> n = readInteger(key);
  if (!n || *n < 0 || *n > 9)
    throw Util::Fatal(where + "Value of 'key' preference must be a single digit (0-9), " + "not " +
                      key);
  auto& slot = profileKeys[static_cast<size_t>(*n)];
  if (slot)
    throw Util::Fatal(where + "shortcut key " + key + " is already bound to profile " + slot->name);
  slot = entry;
  slot->name = name;
}

void scanProfileFiles() {
  for (auto& slot : profileKeys) slot.reset();
  std::vector<ProfileEntry> entries;
  for (const std::string& file : Files::ls(Fspath::toString(Os::programDir()), "*.prf")) {
    if (Util::startsWith(file, ".#") || Util::startsWith(file, ".twyned.")) continue;
    ProfileEntry e;
    e.name = file.substr(0, file.size() - 4);
    std::optional<std::string> key;
    for (const Prefs::Setting& s : Prefs::readProfileFile(e.name)) {
      if (s.name == "root") e.roots.push_back(s.value);
      if (s.name == "label") e.label = s.value;
      if (s.name == "key") key = s.value;
    }
    if (key) checkProfileKey(Prefs::profilePathname(e.name), *key, e.name, e);
    entries.push_back(std::move(e));
  }
  std::reverse(entries.begin(), entries.end());
  profileList = std::move(entries);
}

std::pair<std::vector<ProfileEntry>, int> sortedProfiles(const std::vector<ProfileEntry>& list,
                                                         const std::string& preselect) {
  std::vector<ProfileEntry> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ProfileEntry& a, const ProfileEntry& b) { return a.name < b.name; });
  int row = 0;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (sorted[i].name == preselect) row = static_cast<int>(i);
  return {sorted, row};
}

std::string profileRowText(const ProfileEntry& e) {
  return e.label ? e.name + " (" + *e.label + ")" : e.name;
}

bool createEmptyProfile(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return false;
  // Exclusive, so that a file appearing meanwhile is never truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) throw Util::Fatal("Cannot create profile " + path + ": " + std::strerror(errno));
  ::close(fd);
  return true;
}

// ---- Statistics ----

std::string formatRate(double x) {
  char buf[64];
  if (x > 9900.0) {
    if (x > 9900000.0)
      std::snprintf(buf, sizeof buf, "%4.0f MiB/s", x / 1000000.0);
    else if (x > 999000.0)
      std::snprintf(buf, sizeof buf, "%4.1f MiB/s", x / 1000000.0);
    else
      std::snprintf(buf, sizeof buf, "%4.0f KiB/s", x / 1000.0);
  } else if (x > 990.0) {
    std::snprintf(buf, sizeof buf, "%4.1f KiB/s", x / 1000.0);
  } else if (x > 99.0) {
    std::snprintf(buf, sizeof buf, "%4.2f KiB/s", x / 1000.0);
  } else {
    return "          ";
  }
  return buf;
}

std::string formatBytes(double x) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f B", x);
  return buf;
}

RateGraph::RateGraph(int width, int height)
    : width_(std::max(width, 2)),
      height_(std::max(height, 1)),
      values_(static_cast<size_t>(width_), 0.0),
      picture_(static_cast<size_t>(width_ * height_), 65535) {}

int RateGraph::scaleOf(double v) const {
  double h = height_ * v / scale_;
  if (!(h >= 0.0)) return 0;  // also NaN
  return h >= height_ ? height_ : static_cast<int>(h);
}

void RateGraph::clearColumn(int i) {
  for (int y = 0; y < height_; ++y) picture_[static_cast<size_t>(y * width_ + i)] = 65535;
}

void RateGraph::rect(int i, double previous, double current) {
  int a = scaleOf(current), b = scaleOf(previous);
  int low = std::min(a, b), high = std::max(a, b);
  for (int y = height_ - low; y < height_; ++y) picture_[static_cast<size_t>(y * width_ + i)] = 0;
  for (int k = low + 1; k <= high; ++k) {
    int g = static_cast<int>(static_cast<double>(k - low) / (high - low) * 65535.0);
    g = g / 4096 * 4096;
    picture_[static_cast<size_t>((height_ - k) * width_ + i)] = static_cast<std::uint16_t>(g);
  }
}

void RateGraph::push(double v) {
  const bool dropping = values_[0] == maxim_;
  std::rotate(values_.begin(), values_.begin() + 1, values_.end());
  values_.back() = v;
  if (dropping) {
    maxim_ = 0.0;
    for (double x : values_) maxim_ = std::max(maxim_, x);
  } else {
    maxim_ = std::max(maxim_, v);
  }
  if (!active_) return;
  if (maxim_ > scale_ || (maxim_ > minScale_ && maxim_ < scale_ / 1.5)) {
    scale_ = minScale_;
    while (maxim_ > scale_) scale_ *= 1.5;
    std::fill(picture_.begin(), picture_.end(), 65535);
    for (int i = 0; i < width_; ++i)
      rect(i, values_[static_cast<size_t>(std::max(i - 1, 0))], values_[static_cast<size_t>(i)]);
  } else {
    for (int y = 0; y < height_; ++y) {
      auto row = picture_.begin() + y * width_;
      std::copy(row + 1, row + width_, row);
    }
    clearColumn(width_ - 1);
    rect(width_ - 1, values_[static_cast<size_t>(width_ - 2)],
         values_[static_cast<size_t>(width_ - 1)]);
  }
  if (onChange) onChange();
}

std::array<std::array<std::string, 3>, 3> Statistics::refresh(double E, double R,
                                                              double clientBytes,
                                                              double serverBytes) {
  const double period = 0.5;
  serverFast = (1 - 0.5) * (E - emitted0) / period + 0.5 * serverFast;
  serverSlow = (1 - 0.8) * (E - emitted0) / period + 0.8 * serverSlow;
  clientFast = (1 - 0.5) * (R - received0) / period + 0.5 * clientFast;
  clientSlow = (1 - 0.8) * (R - received0) / period + 0.8 * clientSlow;
  emitted0 = E;
  received0 = R;
  return {{{formatRate(clientSlow), formatRate(serverSlow), formatRate(clientSlow + serverSlow)},
           {formatBytes(R), formatBytes(E), formatBytes(R + E)},
           {formatBytes(clientBytes), formatBytes(serverBytes),
            formatBytes(clientBytes + serverBytes)}}};
}

std::vector<std::pair<std::string, std::string>> docEntries() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : Strings::docs())
    if (!s.first.empty() && !s.second.first.empty()) out.emplace_back(s.first, s.second.first);
  return out;
}

int docIndex(const std::string& name) {
  auto entries = docEntries();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].first == name) return static_cast<int>(i);
  return 0;
}

// ---- Start-up ----

bool displayAvailable() {
  if (Util::osType() == Util::OsType::Win32) return true;
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && d[0] != '\0';
}

Main::Interface graphicalInterface() {
  return Main::Interface{[](Main::InterfaceChoice c) { start(c); }, Main::InterfaceChoice::Graphic};
}

}  // namespace Uigtk2

// =============================================================================================
// The GTK side.

namespace Uigtk2 {

namespace {

// --- Cells of the windows ---
bool questionPending = false;
GtkWidget* sharedToplevel = nullptr;
PangoFontDescription* monospace = nullptr;

struct MainWidgets {
  GtkWidget* window = nullptr;
  GtkWidget* clist = nullptr;
  GtkWidget* details = nullptr;
  GtkWidget* detailsButton = nullptr;
  GtkWidget* progressBar = nullptr;
  GtkWidget* statusBar = nullptr;
  guint statusContext = 0;
  GtkWidget* profileLabel = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkWidget* menuBar = nullptr;
  GtkWidget* toolbar = nullptr;
  GtkWidget* stats = nullptr;
};
MainWidgets mw;

// The four sensitivity groups.
std::vector<GtkWidget*> actionGroup, diffGroup, goGroup, rescanGroup;

// Progress state.
Twutil::Filesize::t totalToTransfer = 0, totalTransferred = 0;
bool pulsing = false;

struct IconSet {
  GdkPixmap* pix = nullptr;
  GdkBitmap* mask = nullptr;
};
IconSet rightNormal, rightChanged, leftNormal, leftChanged, questionNormal, questionChanged,
    mergeNormal, mergeChanged, successIcon, failureIcon;

PangoFontDescription* monospaceFont() {
  if (!monospace) monospace = pango_font_description_from_string("monospace");
  return monospace;
}

// --- Signal plumbing: every callback runs under the exception handler ---

template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    callbackExceptionHandler(std::current_exception());
  }
}

struct Thunk {
  std::function<void()> f;
};
void freeThunk(gpointer d, GClosure*) { delete static_cast<Thunk*>(d); }

// Signals of the form (widget, data) -> void: "clicked", "activate", "destroy", "toggled".
void onSignal(gpointer obj, const char* signal, std::function<void()> f) {
  g_signal_connect_data(obj, signal, G_CALLBACK(+[](GtkWidget*, gpointer d) {
                          guarded([&] { static_cast<Thunk*>(d)->f(); });
                        }),
                        new Thunk{std::move(f)}, freeThunk, GConnectFlags(0));
}

// Event signals (widget, event, data) -> gboolean, the handler saying whether it consumed it.
struct EventThunk {
  std::function<bool(GdkEvent*)> f;
};
void onEvent(gpointer obj, const char* signal, std::function<bool(GdkEvent*)> f) {
  g_signal_connect_data(
      obj, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer d) -> gboolean {
        return guarded([&] { return static_cast<EventThunk*>(d)->f(e); }) ? TRUE : FALSE;
      }),
      new EventThunk{std::move(f)},
      [](gpointer d, GClosure*) { delete static_cast<EventThunk*>(d); }, GConnectFlags(0));
}

struct ResponseThunk {
  std::function<void(int)> f;
};
void onResponse(GtkWidget* dialog, std::function<void(int)> f) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer d) {
        guarded([&] { static_cast<ResponseThunk*>(d)->f(r); });
      }),
      new ResponseThunk{std::move(f)},
      [](gpointer d, GClosure*) { delete static_cast<ResponseThunk*>(d); }, GConnectFlags(0));
}

void quitNestedLoopOnDestroy(GtkWidget* w) {
  onSignal(w, "destroy", [] { gtk_main_quit(); });
}

GtkWidget* vboxOf(GtkWidget* dialog) { return GTK_DIALOG(dialog)->vbox; }
GtkWidget* actionAreaOf(GtkWidget* dialog) { return GTK_DIALOG(dialog)->action_area; }

constexpr int quitResponse = 1;  // an application-defined response

// The alert layout: a dialog without separator that may not grow, an image and a markup label.
GtkWidget* alertDialog(const std::string& title, const char* stock, const std::string& markup,
                       GtkWidget** innerBox = nullptr) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), fileNameToDisplay(title).c_str());
  gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
  g_object_set(G_OBJECT(d), "allow-grow", FALSE, NULL);
  gtk_container_set_border_width(GTK_CONTAINER(d), 6);
  gtk_box_set_spacing(GTK_BOX(vboxOf(d)), 12);
  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 6);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), hbox, FALSE, FALSE, 0);
  GtkWidget* image = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
  gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
  GtkWidget* vbox = gtk_vbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(hbox), vbox, TRUE, TRUE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  gtk_box_pack_start(GTK_BOX(vbox), label, FALSE, FALSE, 0);
  if (innerBox) *innerBox = vbox;
  return d;
}

int runModal(GtkWidget* d) {
  beginModal(d);
  gtk_widget_show_all(d);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  endModal();
  return r;
}

// The scrolled-text object: a scrolled window holding a word-wrapping text view.
struct ScrolledText {
  GtkWidget* sw;
  GtkWidget* text;
  void insert(const std::string& s) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), s.c_str(), -1);
  }
};

void sizeForChars(GtkWidget* w, PangoFontDescription* font, int cols, int lines) {
  PangoContext* ctx = gtk_widget_get_pango_context(w);
  // "monospace" carries no size: measure it at the size of the widget's own font.
  PangoFontDescription* desc = pango_font_description_copy(gtk_widget_get_style(w)->font_desc);
  pango_font_description_merge(desc, font, TRUE);
  PangoFontMetrics* m = pango_context_get_metrics(ctx, desc, nullptr);
  pango_font_description_free(desc);
  int cw = pango_font_metrics_get_approximate_char_width(m);
  int lh = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
  pango_font_metrics_unref(m);
  gtk_widget_set_size_request(w, PANGO_PIXELS(cw * cols), PANGO_PIXELS(lh * lines));
}

ScrolledText scrolledText(std::optional<bool> editable, int width, int height,
                          const std::function<void(GtkWidget*)>& packing, bool show = true) {
  ScrolledText st;
  st.sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(st.sw), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  packing(st.sw);
  st.text = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(st.sw), st.text);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(st.text), GTK_WRAP_WORD);
  if (editable) gtk_text_view_set_editable(GTK_TEXT_VIEW(st.text), *editable ? TRUE : FALSE);
  gtk_widget_modify_font(st.text, monospaceFont());
  sizeForChars(st.text, monospaceFont(), width, height);
  gtk_widget_show(st.text);
  if (show) gtk_widget_show(st.sw);
  return st;
}

std::vector<char*> xpmPointers(const Pixmaps::Xpm& x) {
  std::vector<char*> p;
  for (const auto& l : x) p.push_back(const_cast<char*>(l.c_str()));
  return p;
}

IconSet makeIcon(GdkWindow* w, const Pixmaps::Xpm& x) {
  IconSet s;
  std::vector<char*> p = xpmPointers(x);
  s.pix = gdk_pixmap_create_from_xpm_d(w, &s.mask, nullptr, p.data());
  return s;
}

GdkPixbuf* windowIcon() {
  static GdkPixbuf* icon = nullptr;
  if (!icon)
    icon = gdk_pixbuf_new_from_data(Pixmaps::iconRgba().data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                    Pixmaps::iconSize, Pixmaps::iconSize, Pixmaps::iconSize * 4,
                                    nullptr, nullptr);
  return icon;
}

void setGroupSensitive(const std::vector<GtkWidget*>& g, bool on) {
  for (GtkWidget* w : g) gtk_widget_set_sensitive(w, on ? TRUE : FALSE);
}
void allGroups(bool on) {
  setGroupSensitive(actionGroup, on);
  setGroupSensitive(diffGroup, on);
  setGroupSensitive(goGroup, on);
  setGroupSensitive(rescanGroup, on);
}

bool mainBuilt() { return mw.clist != nullptr; }

}  // namespace

void detail::resetWindowState() {
  questionPending = false;
  sharedToplevel = nullptr;
}

// ---- Event pump and modality ----

void flushEvents() {
  if (flushHook) flushHook();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Fibrel::Promise<Fibrel::Unit> eventPump() {
  for (;;) {
    flushEvents();
    co_await Fibrel_unix::sleep(0.05);
  }
}

void beginModal(Widget* window) {
  if (!mainWindow) return;
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(mainWindow));
  gtk_widget_set_sensitive(mainWindow, FALSE);
}

void endModal() {
  if (mainWindow) gtk_widget_set_sensitive(mainWindow, TRUE);
}

namespace {

// Converts with one of GLib's converters to UTF-8; a text it refuses gets the display fallback.
template <class Convert>
std::string convertToDisplay(const std::string& s, Convert convert) {
  GError* err = nullptr;
  gchar* r = convert(s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return toDisplayText(s);
  }
  std::string out(r);
  g_free(r);
  return out;
}

}  // namespace

std::string fileNameToDisplay(const std::string& s) {
  return convertToDisplay(s, g_locale_to_utf8);
}

std::string pathToDisplay(const std::string& s) {
  if (Util::osType() == Util::OsType::Win32) return fileNameToDisplay(s);
  return convertToDisplay(s, g_filename_to_utf8);
}

std::string escapeMarkup(const std::string& s) {
  gchar* r = g_markup_escape_text(s.data(), static_cast<gssize>(s.size()));
  std::string out(r);
  g_free(r);
  return out;
}

// ---- Dialogs ----

void messageDialog(const std::string& title, int messageType, const std::string& text) {
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, static_cast<GtkMessageType>(messageType),
                             GTK_BUTTONS_OK, "%s", fileNameToDisplay(text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), fileNameToDisplay(title).c_str());
  runModal(d);
}

bool questionDialog(const std::string& title, const std::string& text, const char* yesStock,
                    const char* noStock) {
  GtkWidget* d = alertDialog(title, GTK_STOCK_DIALOG_WARNING,
                             primaryText(title) + "\n\n" + escapeMarkup(text));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), noStock, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), yesStock, GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  return runModal(d) == GTK_RESPONSE_YES;
}

void quitAsking() {
  if (questionPending) return;
  questionPending = true;
  if (busy) {
    if (questionDialog("Premature exit", "Twyned is working, exit anyway ?", GTK_STOCK_YES,
                       GTK_STOCK_NO))
      Twarg::exit(0);
  } else {
    Twarg::exit(0);
  }
  questionPending = false;
}

void exitNow() {
  Fibrel_unix::run(Update::unlockArchives());
  Twarg::exit(0);
}

void warningWindow(const std::string& title, const std::string& text) {
  const std::string t = fileNameToDisplay(text);
  if (!Globals::batch.read()) {
    questionPending = true;
    if (!questionDialog(title, t, GTK_STOCK_OK, GTK_STOCK_QUIT)) exitNow();
    questionPending = false;
    return;
  }
  GtkWidget* d =
      alertDialog(title, GTK_STOCK_DIALOG_INFO, primaryText(title) + "\n\n" + escapeMarkup(t));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CLOSE, GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  onResponse(d, [d](int) { gtk_widget_destroy(d); });
  gtk_widget_show_all(d);
}

void fatalErrorDialog(const std::string& text) {
  try {
    Trace::log(text + "\n");
  } catch (...) {
    // A log that cannot be written must not keep the message from the user or loop back here.
  }
  GtkWidget* d =
      alertDialog("Fatal error", GTK_STOCK_DIALOG_ERROR,
                  primaryText("Fatal error") + "\n\n" + escapeMarkup(fileNameToDisplay(text)));
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, quitResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(d), quitResponse);
  runModal(d);
  Twarg::exit(1);
}

namespace {
void selectFileDialog(const std::string& title, std::function<void(const std::string&)> callback,
                      const std::optional<std::string>& initial) {
  GtkWidget* fs = gtk_file_selection_new(fileNameToDisplay(title).c_str());
  if (initial) gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), initial->c_str());
  gtk_window_set_modal(GTK_WINDOW(fs), TRUE);
  beginModal(fs);
  onSignal(GTK_FILE_SELECTION(fs)->cancel_button, "clicked", [fs] { gtk_widget_destroy(fs); });
  onSignal(GTK_FILE_SELECTION(fs)->ok_button, "clicked", [fs, callback] {
    std::string name = gtk_file_selection_get_filename(GTK_FILE_SELECTION(fs));
    gtk_widget_destroy(fs);
    callback(name);
  });
  gtk_widget_show(fs);
  quitNestedLoopOnDestroy(fs);
  gtk_main();
  endModal();
}
}  // namespace

void textWindow(const std::string& title, const std::string& text) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), fileNameToDisplay(title).c_str());
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkWidget* close = gtk_button_new_from_stock(GTK_STOCK_CLOSE);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), close, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(close);
  onSignal(close, "clicked", [d] { gtk_widget_destroy(d); });
  ScrolledText st = scrolledText(false, 80, 20, [d](GtkWidget* w) {
    gtk_box_pack_start(GTK_BOX(vboxOf(d)), w, TRUE, TRUE, 0);
  });
  st.insert(text);
  onEvent(d, "delete_event", [d](GdkEvent*) {
    gtk_widget_destroy(d);
    return true;
  });
  gtk_widget_show_all(d);
}

bool confirmWithDetails(const std::string& title, const std::string& question,
                        const std::string& details, const std::string& detailsLabel) {
  GtkWidget* d = alertDialog(title, GTK_STOCK_DIALOG_WARNING,
                             primaryText(title) + "\n\n" + escapeMarkup(question));
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), detailsLabel.c_str(), GTK_RESPONSE_HELP);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_APPLY, GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  auto result = std::make_shared<bool>(false);
  onResponse(d, [d, result, details](int r) {
    if (r == GTK_RESPONSE_NO) {
      *result = false;
      gtk_widget_destroy(d);
    } else if (r == GTK_RESPONSE_YES) {
      *result = true;
      gtk_widget_destroy(d);
    } else if (r == GTK_RESPONSE_HELP) {
      textWindow("Details", details);
    }
  });
  quitNestedLoopOnDestroy(d);
  beginModal(d);
  gtk_widget_show_all(d);
  gtk_main();
  endModal();
  return *result;
}

namespace {
// The close box of the shared toplevel asks to quit and keeps the window; connected once per
// window, since a reused window keeps its handlers.
void connectQuitOnClose(GtkWidget* w) {
  if (g_object_get_data(G_OBJECT(w), "twyned-quit-on-close")) return;
  g_object_set_data(G_OBJECT(w), "twyned-quit-on-close", GINT_TO_POINTER(1));
  onEvent(w, "delete_event", [](GdkEvent*) {
    quitAsking();
    return true;
  });
}

GtkWidget* mainToplevel() {
  if (!Uicommon::reuseWindowsPref.read() && sharedToplevel) {
    if (mainWindow == sharedToplevel) mainWindow = nullptr;  // never left pointing at a dead window
    gtk_widget_destroy(sharedToplevel);
    sharedToplevel = nullptr;
  }
  if (sharedToplevel) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(sharedToplevel));
    for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
    return sharedToplevel;
  }
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), capitalizedProgramName().c_str());
  gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
  sharedToplevel = w;
  g_object_set(G_OBJECT(w), "allow-grow", TRUE, NULL);
  return w;
}
}  // namespace

void showWaitMessage() {
  if (Uicommon::contactQuietlyPref.read()) return;
  GtkWidget* w = mainToplevel();
  g_object_set(G_OBJECT(w), "allow-grow", FALSE, NULL);
  mainWindow = w;
  GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
  gtk_container_set_border_width(GTK_CONTAINER(vbox), 2);
  gtk_container_add(GTK_CONTAINER(w), vbox);
  GtkWidget* bbox = gtk_hbutton_box_new();
  gtk_box_set_spacing(GTK_BOX(bbox), 10);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(bbox), GTK_BUTTONBOX_END);
  gtk_box_pack_end(GTK_BOX(vbox), bbox, FALSE, FALSE, 0);
  GtkWidget* hbox = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(hbox), 12);
  gtk_box_pack_start(GTK_BOX(vbox), hbox, TRUE, TRUE, 0);
  GtkWidget* image = gtk_image_new_from_stock(GTK_STOCK_DIALOG_INFO, GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(image), 0.5, 0.0);
  gtk_box_pack_start(GTK_BOX(hbox), image, FALSE, FALSE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), primaryText(Uicommon::connectingMessage()).c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  GTK_WIDGET_UNSET_FLAGS(label, GTK_CAN_FOCUS);
  gtk_box_pack_start(GTK_BOX(hbox), label, FALSE, FALSE, 0);
  GtkWidget* quit = gtk_button_new_from_stock(GTK_STOCK_QUIT);
  gtk_box_pack_start(GTK_BOX(bbox), quit, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(quit, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(quit);
  onSignal(quit, "clicked", [] { quitAsking(); });
  connectQuitOnClose(w);
  gtk_widget_show_all(w);
}

// ---- Main window and item list ----

namespace {

const IconSet& directionIcon(Icon icon, bool changed) {
  switch (icon) {
    case Icon::RightArrow:
      return changed ? rightChanged : rightNormal;
    case Icon::LeftArrow:
      return changed ? leftChanged : leftNormal;
    case Icon::Question:
      return changed ? questionChanged : questionNormal;
    case Icon::Merge:
      return changed ? mergeChanged : mergeNormal;
    case Icon::Failure:
      break;
  }
  return failureIcon;
}

void setDirectionIcon(int row, const std::string& arrow, const Common::reconItem& ri) {
  const IconSet& s = directionIcon(iconForArrow(arrow), directionChanged(ri));
  gtk_clist_set_pixmap(GTK_CLIST(mw.clist), row, 1, s.pix, s.mask);
}

void setStatusCell(int row, const std::string& status) {
  if (status == "done  ")
    gtk_clist_set_pixmap(GTK_CLIST(mw.clist), row, 3, successIcon.pix, successIcon.mask);
  else if (status == "failed")
    gtk_clist_set_pixmap(GTK_CLIST(mw.clist), row, 3, failureIcon.pix, failureIcon.mask);
  else
    gtk_clist_set_text(GTK_CLIST(mw.clist), row, 3, status.c_str());
}

void setDetailsText(const std::string& s) {
  if (!mainBuilt()) return;
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(mw.details)), s.c_str(), -1);
}

}  // namespace

void setMainTitle(const std::string& profile) {
  if (!mainBuilt()) return;
  const std::string s = shownProfileName(profile, Uicommon::labelPref.read());
  gtk_window_set_title(GTK_WINDOW(mw.window), mainTitleText(s).c_str());
  gtk_label_set_text(GTK_LABEL(mw.profileLabel),
                     s.empty() ? "" : ("Profile: " + pathToDisplay(s)).c_str());
}

void setColumnTitles() {
  if (!mainBuilt()) return;
  auto titles = columnTitles(Uicommon::rootsHeaderText());
  for (int c = 0; c < 5; ++c) {
    gtk_clist_set_column_title(GTK_CLIST(mw.clist), c, titles[static_cast<size_t>(c)].c_str());
    gtk_clist_column_title_passive(GTK_CLIST(mw.clist), c);
    gtk_clist_set_column_auto_resize(GTK_CLIST(mw.clist), c, TRUE);
  }
}

void fillItemList() {
  if (!mainBuilt()) return;  // no window yet: the items array alone is the truth
  std::optional<int> remembered = current;
  GtkCList* cl = GTK_CLIST(mw.clist);
  gtk_clist_freeze(cl);
  gtk_clist_clear(cl);
  for (int i = static_cast<int>(theState.size()) - 1; i >= 0; --i) {
    auto cells = rowColumns(i);
    std::string path = pathToDisplay(cells[4]);
    gchar* row[5] = {const_cast<gchar*>(cells[0].c_str()), const_cast<gchar*>(""),
                     const_cast<gchar*>(cells[2].c_str()), const_cast<gchar*>(cells[3].c_str()),
                     const_cast<gchar*>(path.c_str())};
    gtk_clist_prepend(cl, row);
    setDirectionIcon(0, cells[1], theState[static_cast<size_t>(i)].ri);
  }
  Util::debug("ui", [&] {
    Util::msg("reset current to %s\n", remembered ? std::to_string(*remembered) : "None");
  });
  current = remembered;
  if (!current)
    selectNextInteresting();
  else
    scrollToRow(*current);
  gtk_clist_thaw(cl);
  showItemDetails();
}

void refreshRow(int r) {
  if (!mainBuilt()) return;
  GtkCList* cl = GTK_CLIST(mw.clist);
  auto cells = rowColumns(r);
  gtk_clist_freeze(cl);
  gtk_clist_set_text(cl, r, 0, cells[0].c_str());
  gtk_clist_set_text(cl, r, 2, cells[2].c_str());
  setDirectionIcon(r, cells[1], theState[static_cast<size_t>(r)].ri);
  setStatusCell(r, cells[3]);
  std::string path = pathToDisplay(cells[4]);
  if (cells[3] == "failed") path += "       [failed: click on this line for details]";
  gtk_clist_set_text(cl, r, 4, path.c_str());
  gtk_clist_thaw(cl);
  if (current && *current == r) showItemDetails();
  updateSensitivity();
}

void showItemDetails() {
  if (!mainBuilt()) return;
  if (!current || static_cast<size_t>(*current) >= theState.size()) {
    setDetailsText("");
  } else {
    ensureRowVisible(*current);
    const ItemState& st = theState[static_cast<size_t>(*current)];
    std::string text = pathToDisplay(Path::toString(st.ri.path)) + "\n";
    if (st.whatHappened && !st.whatHappened->first.succeeded)
      text += fileNameToDisplay(st.whatHappened->first.message);
    else
      text += fileNameToDisplay(Uicommon::itemDetailsText(st.ri, "  "));
    setDetailsText(text);
  }
  updateSensitivity();
}

void updateSensitivity() {
  if (!mainBuilt()) return;
  const ItemState* sel = current && static_cast<size_t>(*current) < theState.size()
                             ? &theState[static_cast<size_t>(*current)]
                             : nullptr;
  Sensitivity s = sensitivityFor(sel);
  setGroupSensitive(actionGroup, s.action);
  setGroupSensitive(diffGroup, s.diff);
  if (s.detailsShown)
    gtk_widget_show(mw.detailsButton);
  else
    gtk_widget_hide(mw.detailsButton);
}

void selectNextInteresting() {
  if (auto r = nextInteresting(theState, current, Uicommon::autoPref.read())) scrollToRow(*r);
}

void scrollToRow(int r) {
  if (!mainBuilt()) return;
  GtkCList* cl = GTK_CLIST(mw.clist);
  double pos = scrollPosition(r, cl->rows);
  g_signal_emit_by_name(G_OBJECT(cl), "scroll-vertical", GTK_SCROLL_JUMP, static_cast<gfloat>(pos));
}

void ensureRowVisible(int r) {
  if (!mainBuilt()) return;
  GtkCList* cl = GTK_CLIST(mw.clist);
  if (gtk_clist_row_is_visible(cl, r) == GTK_VISIBILITY_FULL) return;
  GtkAdjustment* adj = gtk_clist_get_vadjustment(cl);
  gtk_adjustment_set_value(adj,
                           visibleRowValue(adj->lower, adj->upper, adj->page_size, r, cl->rows));
}

void showFirstPending(const std::function<bool(const Common::reconItem&)>& pred) {
  for (size_t i = 0; i < theState.size(); ++i)
    if (pred(theState[i].ri) && !theState[i].whatHappened) {
      ensureRowVisible(static_cast<int>(i));
      return;
    }
}

void showMergeDetails() {
  std::string text = "[No details available]";
  if (current && static_cast<size_t>(*current) < theState.size()) {
    const ItemState& st = theState[static_cast<size_t>(*current)];
    if (st.whatHappened && st.whatHappened->second) text = *st.whatHappened->second;
  }
  textWindow("Merge execution details", text);
}

void setProgress(double p) {
  if (mainBuilt())
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(mw.progressBar),
                                  std::clamp(p / 100.0, 0.0, 1.0));
  flushEvents();
}

void initProgress(Twutil::Filesize::t total) {
  totalToTransfer = total;
  totalTransferred = 0;
  addProgress(0);
}

void addProgress(Twutil::Filesize::t b) {
  totalTransferred = Twutil::Filesize::add(totalTransferred, b);
  setProgress(Twutil::Filesize::percentageOfTotal(totalTransferred, totalToTransfer));
}

void itemProgress(Twutil::File::t id, Twutil::Filesize::t b, const std::string& kind) {
  const long row = Twutil::File::toLine(id);
  if (row < 0 || static_cast<size_t>(row) >= theState.size()) return;
  ItemState& st = theState[static_cast<size_t>(row)];
  st.bytesTransferred = Twutil::Filesize::add(st.bytesTransferred, b);
  std::string text = progressStatusText(st.bytesTransferred, Common::riLength(st.ri), kind,
                                        Trace::enabled("progress"));
  if (mainBuilt()) gtk_clist_set_text(GTK_CLIST(mw.clist), static_cast<int>(row), 3, text.c_str());
  addProgress(b);
  flushEvents();
  auto [r1, r2] = Globals::roots();
  auto local = [](const Common::root& r) { return std::holds_alternative<Common::Local>(r.first); };
  if (writtenOnClient(st.ri, local(r1), local(r2)))
    clientWritten += Twutil::Filesize::toFloat(b);
  else
    serverWritten += Twutil::Filesize::toFloat(b);
}

void displayStatus(const std::string& text) {
  if (!mainBuilt()) return;
  gtk_statusbar_pop(GTK_STATUSBAR(mw.statusBar), mw.statusContext);
  if (pulsing) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(mw.progressBar));
  gtk_statusbar_push(GTK_STATUSBAR(mw.statusBar), mw.statusContext,
                     fileNameToDisplay(text).c_str());
  flushEvents();
}

// ---- Scan and propagation ----

void scanAndReconcile() {
  allGroups(false);
  if (mainBuilt()) gtk_clist_clear(GTK_CLIST(mw.clist));
  setDetailsText("");
  pulsing = true;
  flushHook = [] {
    if (mainBuilt()) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(mw.progressBar));
  };
  Trace::Timer t = Trace::startTimer("Checking for updates");
  Trace::statusMajor("Looking for changes");
  auto updates = Update::findUpdatesOnPaths(Globals::pathsPref.read());
  Trace::showTimer(t);
  t = Trace::startTimer("Reconciling");
  Recon::result r = Recon::reconcileAll(updates);
  Trace::showTimer(t);
  Trace::statusMajor(scanResultText(r.items.empty(), r.anyEqual));
  theState.clear();
  for (auto& ri : r.items) theState.push_back(ItemState{std::move(ri), 0, std::nullopt});
  current.reset();
  fillItemList();
  pulsing = false;
  flushHook = nullptr;
  setProgress(0.0);
  setGroupSensitive(goGroup, !theState.empty());
  setGroupSensitive(rescanGroup, true);
  if (!r.emptied.empty()) {
    Globals::batch.set(false);
    Util::warn(Uicommon::emptiedPathsWarning(r.emptied));
  }
}

void restartScan() {
  unlessBusy([] { scanAndReconcile(); });
  if (Globals::batch.read()) {
    Globals::batch.set(false);
    synchronizeNow();
  }
}

bool confirmMergeCommit(std::optional<std::string>& details, const std::string& title,
                        const std::string& text) {
  details = text;
  if (!Uicommon::confirmMergePref.read()) return true;
  return confirmWithDetails(title, "Do you want to commit the changes to the replicas ?", text,
                            "View details...");
}

namespace {

using Pred = std::function<bool(const Common::reconItem&)>;

void recordOutcome(int i, Outcome o, const std::shared_ptr<std::optional<std::string>>& cell,
                   const Pred& pred) {
  theState[static_cast<size_t>(i)].whatHappened = std::make_pair(std::move(o), *cell);
  refreshRow(i);
  showFirstPending(pred);
  flushEvents();
}

Fibrel::Promise<Fibrel::Unit> propagateOneItem(int i,
                                               std::shared_ptr<std::optional<std::string>> cell) {
  auto [r1, r2] = Globals::roots();
  return Transport::dispatchItem(r1, r2, theState[static_cast<size_t>(i)].ri,
                                 Twutil::File::ofLine(i),
                                 [cell](const std::string& title, const std::string& text) {
                                   return confirmMergeCommit(*cell, title, text);
                                 });
}

Fibrel::Promise<Fibrel::Unit> propagatePass(const Pred& pred) {
  std::vector<Fibrel::Promise<Fibrel::Unit>> ps;
  for (size_t k = 0; k < theState.size(); ++k) {
    const int i = static_cast<int>(k);
    auto cell = std::make_shared<std::optional<std::string>>();
    if (theState[k].whatHappened || !pred(theState[k].ri)) {
      ps.push_back(Fibrel::return_(Fibrel::Unit{}));
      continue;
    }
    auto thread = Fibrel::apply([i, cell] { return propagateOneItem(i, cell); });
    ps.push_back(
        Fibrel::recover(Fibrel::bind(thread,
                                     [i, cell, pred](Fibrel::Unit) {
                                       recordOutcome(i, Outcome{true, ""}, cell, pred);
                                       return Fibrel::return_(Fibrel::Unit{});
                                     }),
                        [i, cell, pred](std::exception_ptr e) -> Fibrel::Promise<Fibrel::Unit> {
                          try {
                            std::rethrow_exception(e);
                          } catch (const Util::Transient& t) {
                            // An item recorded as a success whose recording failed is not failed
                            // again.
                            if (!theState[static_cast<size_t>(i)].whatHappened)
                              recordOutcome(i, Outcome{false, t.message()}, cell, pred);
                            return Fibrel::return_(Fibrel::Unit{});
                          } catch (...) {
                            return Fibrel::fail<Fibrel::Unit>(std::current_exception());
                          }
                        }));
  }
  return Fibrel_util::join(ps);
}

}  // namespace

void synchronizeNow() {
  if (theState.empty()) {
    Trace::statusMajor("Nothing to synchronize");
    return;
  }
  allGroups(false);
  Trace::statusMajor("Propagating changes");
  Transport::logStart();
  Twutil::Filesize::t total = 0;
  for (const auto& st : theState) total = Twutil::Filesize::add(total, Common::riLength(st.ri));
  setProgress(0.0);
  initProgress(total);
  Trace::Timer t = Trace::startTimer("Propagating changes");
  Fibrel_unix::run(
      propagatePass([](const Common::reconItem& ri) { return !Common::isDeletion(ri); }));
  Fibrel_unix::run(
      propagatePass([](const Common::reconItem& ri) { return Common::isDeletion(ri); }));
  Transport::logFinish();
  Trace::showTimer(t);
  Trace::statusMajor("Updating synchronizer state");
  t = Trace::startTimer("Updating synchronizer state");
  Update::commitUpdates();
  Trace::showTimer(t);
  int failures = 0, skipped = 0;
  for (const auto& st : theState) {
    if (st.whatHappened && !st.whatHappened->first.succeeded) ++failures;
    if (Common::problematic(st.ri)) ++skipped;
  }
  Trace::statusMajor(completionText(failures, skipped));
  setProgress(0.0);
  setGroupSensitive(rescanGroup, true);
}

namespace {
Uicommon::TermInteract termInteract() {
  return Remote::PasswordCallback([](const std::string& root) -> Terminal::Callback {
    return [root](const std::string& prompt) { return askRemotePrompt(root, prompt); };
  });
}
}  // namespace

void reloadProfile(const std::string& p) {
  Util::debug("ui", [&] { Util::msg("Loading profile %s...", p); });
  Uicommon::loadProfileAndConnect(p, showWaitMessage, askFirstRoot, askSecondRoot, termInteract());
  setMainTitle(p);
  setColumnTitles();
}

void reloadCurrentProfile() {
  if (auto p = Prefs::profileName()) reloadProfile(*p);
}

void recheckUnfinished() {
  std::vector<Path::t> paths = unfinishedPaths(theState);
  Util::debug("ui", [&] {
    Util::msg("Restarting with paths = %s\n",
              Util::concatMap(
                  ", ", [](const Path::t& p) { return "'" + Path::toString(p) + "'"; }, paths));
  });
  Globals::pathsPref.set(paths);
  restartScan();
}

// ---- Item actions ----

void setItemDirection(const std::function<void(Common::direction&)>& setter) {
  if (!applyDirectionToCurrent(setter)) return;
  refreshRow(*current);
  selectNextInteresting();
}

void dropIgnoredItems() {
  dropItems(theState, current, [](const Path::t& p) { return Globals::shouldIgnore(p); });
  fillItemList();
}

void resortItems() {
  current.reset();
  Sortri::comparator cmp = Sortri::itemComparator();
  std::stable_sort(theState.begin(), theState.end(),
                   [&](const ItemState& a, const ItemState& b) { return cmp(a.ri, b.ri) < 0; });
  fillItemList();
}

// ---- Menus and toolbar ----

namespace {

GtkWidget* addMenu(const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label.c_str());
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), mw.accel);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(mw.menuBar), item);
  return menu;
}

void addAccel(GtkWidget* item, guint key, GdkModifierType mods) {
  gtk_widget_add_accelerator(item, "activate", mw.accel, key, mods, GTK_ACCEL_VISIBLE);
}

// One entry: label, optional stock image, keys (with the menu's modifiers), group, action.
GtkWidget* addEntry(GtkWidget* menu, const std::string& label, const char* stock,
                    std::vector<std::pair<guint, GdkModifierType>> keys,
                    std::vector<GtkWidget*>* group, std::function<void()> action) {
  GtkWidget* item;
  if (stock) {
    item = gtk_image_menu_item_new_with_label(label.c_str());
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item),
                                  gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU));
  } else {
    item = gtk_menu_item_new_with_label(label.c_str());
  }
  for (auto [k, m] : keys) addAccel(item, k, m);
  if (group) group->push_back(item);
  onSignal(item, "activate", std::move(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void addSeparator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

const GdkModifierType noMod = GdkModifierType(0);

void toDirection(Common::direction d) {
  setItemDirection([d](Common::direction& x) { x = d; });
}

void allItems(Recon::request r, Recon::strength s) {
  unlessBusy([&] {
    for (auto& st : theState) Recon::setItemDirection(st.ri, r, s);
    fillItemList();
  });
}

void revertAll() {
  unlessBusy([] {
    for (auto& st : theState)
      if (auto* d = std::get_if<Common::Different>(&st.ri.replicas))
        d->direction = d->defaultDirection;
    fillItemList();
  });
}

void revertSelected() {
  unlessBusy([] {
    if (!current || static_cast<size_t>(*current) >= theState.size()) return;
    if (auto* d =
            std::get_if<Common::Different>(&theState[static_cast<size_t>(*current)].ri.replicas))
      d->direction = d->defaultDirection;
    refreshRow(*current);
    selectNextInteresting();
  });
}

void ignoreSelected(std::string (*pattern)(const Path::t&)) {
  unlessBusy([pattern] {
    if (!current || static_cast<size_t>(*current) >= theState.size()) return;
    Uicommon::ignorePermanently(pattern(theState[static_cast<size_t>(*current)].ri.path));
    dropIgnoredItems();
  });
}

void diffAction() {
  unlessBusy([] {
    if (!current || static_cast<size_t>(*current) >= theState.size()) return;
    Uicommon::showFileDifferences(
        theState[static_cast<size_t>(*current)].ri,
        [](const std::string& title, const std::string& text) {
          textWindow(title, fileNameToDisplay(text));
        },
        [](const std::string& e) { Trace::statusMajor(e); }, Twutil::File::ofLine(*current));
    setProgress(0.0);
  });
}

void switchToProfile(const std::string& p) {
  if (::access(Prefs::profilePathname(p).c_str(), F_OK) == 0) {
    Trace::statusMajor("Loading profile " + p);
    reloadProfile(p);
    restartScan();
  } else {
    Trace::statusMajor("Profile " + p + " not found");
  }
}

void printMemoryStats() {
  // No collector here: the process's heap statistics before and after returning free memory.
  std::fputs("\nGC stats now:\n", stderr);
  std::fflush(stderr);
  malloc_stats();
  malloc_trim(0);
  std::fputs("\nAfter major collection:\n", stderr);
  std::fflush(stderr);
  malloc_stats();
  std::fflush(stderr);
}

void fillHelpMenu(GtkWidget* menu) {
  for (const auto& [name, title] : docEntries()) {
    std::string n = name;
    addEntry(menu, cp1250ToUtf8(title), nullptr, {}, nullptr, [n] { documentationWindow(n); });
  }
}

void fillIgnoreAndSortMenus(GtkWidget* ignore, GtkWidget* sort) {
  addEntry(ignore, "Permanently ignore this path", nullptr, {{GDK_KEY_i, GDK_SHIFT_MASK}},
           &actionGroup, [] { ignoreSelected(Uicommon::patternForPath); });
  addEntry(ignore, "Permanently ignore files with this extension", nullptr,
           {{GDK_KEY_E, GDK_SHIFT_MASK}}, &actionGroup,
           [] { ignoreSelected(Uicommon::patternForExtension); });
  addEntry(ignore, "Permanently ignore files with this name (in any dir)", nullptr,
           {{GDK_KEY_N, GDK_SHIFT_MASK}}, &actionGroup,
           [] { ignoreSelected(Uicommon::patternForName); });
  auto sortEntry = [&](const char* label, void (*op)()) {
    addEntry(sort, label, nullptr, {}, &actionGroup, [op] {
      unlessBusy([op] {
        op();
        resortItems();
      });
    });
  };
  sortEntry("Sort entries by name", Sortri::useNameOrder);
  sortEntry("Sort entries by size", Sortri::useSizeOrder);
  sortEntry("Sort new entries first", Sortri::toggleNewFirst);
  sortEntry("Go back to default ordering", Sortri::restoreSortPrefs);
}

void addToolButton(const char* label, const char* stock, const char* tip,
                   std::vector<GtkWidget*>* group, std::function<void()> action) {
  GtkToolItem* b = gtk_tool_button_new_from_stock(stock);
  gtk_tool_button_set_label(GTK_TOOL_BUTTON(b), label);
  if (tip) gtk_tool_item_set_tooltip_text(b, tip);
  gtk_toolbar_insert(GTK_TOOLBAR(mw.toolbar), b, -1);
  if (group) group->push_back(GTK_WIDGET(b));
  onSignal(b, "clicked", std::move(action));
}

void addToolSpace() {
  GtkToolItem* s = gtk_separator_tool_item_new();
  gtk_separator_tool_item_set_draw(GTK_SEPARATOR_TOOL_ITEM(s), FALSE);
  gtk_toolbar_insert(GTK_TOOLBAR(mw.toolbar), s, -1);
}

void fillToolbar() {
  addToolButton("Quit", GTK_STOCK_QUIT, "Exit Twyned", nullptr, [] { quitAsking(); });
  addToolButton("Go", GTK_STOCK_EXECUTE, "Perform the synchronization", &goGroup,
                [] { unlessBusy(synchronizeNow); });
  addToolButton("Restart", GTK_STOCK_REFRESH, "Check for updates", &rescanGroup,
                [] { restartScan(); });
  addToolSpace();
  addToolButton("Right to Left", GTK_STOCK_GO_BACK,
                "Propagate this item from the right replica to the left one", &actionGroup,
                [] { toDirection(Common::direction::Replica2ToReplica1); });
  addToolButton("Merge", GTK_STOCK_ADD, nullptr, &actionGroup,
                [] { toDirection(Common::direction::Merge); });
  addToolButton("Left to Right", GTK_STOCK_GO_FORWARD,
                "Propagate this item from the left replica to the right one", &actionGroup,
                [] { toDirection(Common::direction::Replica1ToReplica2); });
  addToolButton("Skip", GTK_STOCK_NO, "Skip this item", &actionGroup,
                [] { toDirection(Common::direction::Conflict); });
  addToolSpace();
  addToolButton("Diff", GTK_STOCK_DIALOG_INFO, "Compare the two items at each replica", &diffGroup,
                diffAction);
}

void fillActionsMenu(GtkWidget* m) {
  auto [r1, r2] = Globals::roots();
  auto [ltr, rtl] = directionTexts(Common::root2hostname(r1), Common::root2hostname(r2));
  using D = Common::direction;
  addEntry(m, "Propagate this path " + ltr, GTK_STOCK_GO_FORWARD,
           {{GDK_KEY_greater, noMod}, {GDK_KEY_greater, GDK_SHIFT_MASK}, {GDK_KEY_period, noMod}},
           &actionGroup, [] { toDirection(D::Replica1ToReplica2); });
  addEntry(m, "Merge the files", GTK_STOCK_ADD, {{GDK_KEY_m, noMod}}, &actionGroup,
           [] { toDirection(D::Merge); });
  addEntry(m, "Propagate this path " + rtl, GTK_STOCK_GO_BACK,
           {{GDK_KEY_less, noMod}, {GDK_KEY_less, GDK_SHIFT_MASK}, {GDK_KEY_comma, noMod}},
           &actionGroup, [] { toDirection(D::Replica2ToReplica1); });
  addEntry(m, "Do not propagate changes to this path", GTK_STOCK_NO, {{GDK_KEY_slash, noMod}},
           &actionGroup, [] { toDirection(D::Conflict); });
  addSeparator(m);
  using R = Recon::request;
  using S = Recon::strength;
  auto all = [&](const char* label, R r, S s) {
    addEntry(m, label, nullptr, {}, &actionGroup, [r, s] { allItems(r, s); });
  };
  all("Resolve all conflicts in favor of first root", R::Replica1ToReplica2, S::Prefer);
  all("Resolve all conflicts in favor of second root", R::Replica2ToReplica1, S::Prefer);
  all("Resolve all conflicts in favor of most recently modified", R::Newer, S::Prefer);
  all("Resolve all conflicts in favor of least recently modified", R::Older, S::Prefer);
  addSeparator(m);
  all("Force all changes from first root to second", R::Replica1ToReplica2, S::Force);
  all("Force all changes from second root to first", R::Replica2ToReplica1, S::Force);
  all("Force newer files to replace older ones", R::Newer, S::Force);
  all("Revert all paths to the merging default, if avaible", R::Merge, S::Force);
  all("Force older files to replace newer ones", R::Older, S::Force);
  addSeparator(m);
  addEntry(m, "Revert all paths to Twyned's recommendations", nullptr, {}, &actionGroup, revertAll);
  addEntry(m, "Revert selected path to Twyned's recommendations", nullptr, {}, &actionGroup,
           revertSelected);
  addSeparator(m);
  addEntry(m, "Show diffs for selected path", GTK_STOCK_DIALOG_INFO, {{GDK_KEY_d, noMod}},
           &diffGroup, diffAction);
}

void fillSynchronizationMenu(GtkWidget* m) {
  addEntry(m, "Go", GTK_STOCK_EXECUTE, {{GDK_KEY_g, noMod}}, &goGroup,
           [] { unlessBusy(synchronizeNow); });
  addEntry(m, "Restart", GTK_STOCK_REFRESH, {{GDK_KEY_r, noMod}}, &rescanGroup, [] {
    reloadCurrentProfile();
    restartScan();
  });
  addEntry(m, "Detect updates and proceed (without waiting)", nullptr, {{GDK_KEY_a, noMod}},
           &rescanGroup, [] {
             reloadCurrentProfile();
             Globals::batch.set(true);
             restartScan();
           });
  addEntry(m, "Recheck unsynchronized items", nullptr, {{GDK_KEY_f, noMod}}, &rescanGroup,
           recheckUnfinished);
  addSeparator(m);
  addEntry(m, "Select a new profile from the profile dialog...", GTK_STOCK_OPEN,
           {{GDK_KEY_p, noMod}}, &rescanGroup, [] {
             if (auto p = chooseProfile()) {
               reloadProfile(*p);
               restartScan();
             }
           });
  for (int d = 0; d < 10; ++d) {
    if (!profileKeys[static_cast<size_t>(d)]) continue;
    std::string name = profileKeys[static_cast<size_t>(d)]->name;
    addEntry(m, "Select profile " + name, nullptr, {{static_cast<guint>(GDK_KEY_0 + d), noMod}},
             &rescanGroup, [name] { switchToProfile(name); });
  }
  addSeparator(m);
  addEntry(m, "Statistics", nullptr, {}, nullptr, [] { gtk_widget_show_all(mw.stats); });
  addSeparator(m);
  addEntry(m, "Quit", GTK_STOCK_QUIT, {{GDK_KEY_q, noMod}}, nullptr, [] { quitAsking(); });
}

void addDebugToggle(GtkWidget* m, const std::string& category) {
  GtkWidget* item = gtk_check_menu_item_new_with_label(("Debug '" + category + "'").c_str());
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), Trace::enabled(category));
  gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), FALSE);
  g_object_set(G_OBJECT(item), "draw-as-radio", FALSE, NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
  onSignal(item, "toggled", [item, category] {
    Trace::enable(category, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
  });
}

void fillExpertMenu(GtkWidget* m) {
  for (const char* c : {"all", "verbose", "update"}) addDebugToggle(m, c);
  addSeparator(m);
  addEntry(m, "Show memory/GC stats", nullptr, {}, nullptr, printMemoryStats);
}

}  // namespace

void createMainWindow() {
  GtkWidget* w = mainToplevel();
  mw.window = w;
  if (Util::osType() != Util::OsType::Win32) gtk_window_set_icon(GTK_WINDOW(w), windowIcon());
  GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), vbox);
  mw.stats = statisticsWindow();
  actionGroup.clear();
  diffGroup.clear();
  goGroup.clear();
  rescanGroup.clear();

  GtkWidget* top = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), top, FALSE, FALSE, 0);
  mw.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w), mw.accel);
  mw.menuBar = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(top), mw.menuBar, TRUE, TRUE, 0);
  mw.profileLabel = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(top), mw.profileLabel, FALSE, FALSE, 2);
  GtkWidget* syncMenu = addMenu("Synchronization");
  GtkWidget* actionsMenu = addMenu("Actions");
  GtkWidget* ignoreMenu = addMenu("Ignore");
  GtkWidget* sortMenu = addMenu("Sort");
  GtkWidget* helpMenu = addMenu("Help");
  GtkWidget* expertMenu = Uicommon::expertPref.read() ? addMenu("Expert") : nullptr;

  GtkWidget* handle = gtk_handle_box_new();
  gtk_box_pack_start(GTK_BOX(vbox), handle, FALSE, FALSE, 0);
  mw.toolbar = gtk_toolbar_new();
  gtk_toolbar_set_orientation(GTK_TOOLBAR(mw.toolbar), GTK_ORIENTATION_HORIZONTAL);
  gtk_toolbar_set_style(GTK_TOOLBAR(mw.toolbar), GTK_TOOLBAR_BOTH);
  gtk_toolbar_set_tooltips(GTK_TOOLBAR(mw.toolbar), TRUE);
  gtk_container_add(GTK_CONTAINER(handle), mw.toolbar);

  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(sw, -1, 12 * Uicommon::heightPref.read());
  gtk_box_pack_start(GTK_BOX(vbox), sw, TRUE, TRUE, 0);
  mw.clist = gtk_clist_new(5);
  gtk_clist_column_titles_show(GTK_CLIST(mw.clist));
  gtk_clist_set_selection_mode(GTK_CLIST(mw.clist), GTK_SELECTION_BROWSE);
  gtk_container_add(GTK_CONTAINER(sw), mw.clist);
  gtk_clist_set_column_justification(GTK_CLIST(mw.clist), 1, GTK_JUSTIFY_CENTER);
  gtk_clist_set_column_justification(GTK_CLIST(mw.clist), 3, GTK_JUSTIFY_CENTER);
  setColumnTitles();

  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
  gtk_box_pack_start(GTK_BOX(vbox), frame, FALSE, FALSE, 0);
  GtkWidget* dbox = gtk_hbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(frame), dbox);
  mw.details = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(mw.details), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(mw.details), GTK_WRAP_NONE);
  gtk_widget_modify_font(mw.details, monospaceFont());
  sizeForChars(mw.details, monospaceFont(), 104, 3);
  GTK_WIDGET_UNSET_FLAGS(mw.details, GTK_CAN_FOCUS);
  gtk_box_pack_start(GTK_BOX(dbox), mw.details, TRUE, TRUE, 0);
  mw.detailsButton = gtk_button_new_with_label("View details...");
  gtk_box_pack_start(GTK_BOX(dbox), mw.detailsButton, FALSE, FALSE, 0);
  onSignal(mw.detailsButton, "clicked", showMergeDetails);

  GtkWidget* bottom = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), bottom, FALSE, FALSE, 0);
  mw.progressBar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(mw.progressBar), 0.02);
  gtk_box_pack_start(GTK_BOX(bottom), mw.progressBar, FALSE, FALSE, 0);
  mw.statusBar = gtk_statusbar_new();
  gtk_box_pack_start(GTK_BOX(bottom), mw.statusBar, TRUE, TRUE, 0);
  mw.statusContext = gtk_statusbar_get_context_id(GTK_STATUSBAR(mw.statusBar), "status");
  gtk_statusbar_push(GTK_STATUSBAR(mw.statusBar), mw.statusContext, "");

  Trace::messageDisplayer = displayStatus;
  Trace::statusFormatter = formatStatus;
  Trace::sendLogMsgsToStderr = false;

  g_signal_connect(G_OBJECT(mw.clist), "select_row",
                   G_CALLBACK(+[](GtkCList*, gint row, gint, GdkEvent*, gpointer) {
                     guarded([&] {
                       current = row;
                       showItemDetails();
                     });
                   }),
                   nullptr);

  gtk_widget_realize(w);
  GdkWindow* gw = w->window;
  rightNormal = makeIcon(gw, Pixmaps::rightArrow("00dd00"));
  rightChanged = makeIcon(gw, Pixmaps::rightArrow("8888FF"));
  leftNormal = makeIcon(gw, Pixmaps::leftArrow("00dd00"));
  leftChanged = makeIcon(gw, Pixmaps::leftArrow("8888FF"));
  questionNormal = makeIcon(gw, Pixmaps::questionIcon("ff2040"));
  questionChanged = makeIcon(gw, Pixmaps::questionIcon("8888FF"));
  mergeNormal = makeIcon(gw, Pixmaps::mergeIcon("00dd00"));
  mergeChanged = makeIcon(gw, Pixmaps::mergeIcon("8888FF"));
  successIcon = makeIcon(gw, Pixmaps::success());
  failureIcon = makeIcon(gw, Pixmaps::failure());
  Twutil::setProgressPrinter(itemProgress);

  fillHelpMenu(helpMenu);
  fillIgnoreAndSortMenus(ignoreMenu, sortMenu);
  fillToolbar();
  onEvent(mw.clist, "key_press_event", [](GdkEvent* e) {
    guint k = reinterpret_cast<GdkEventKey*>(e)->keyval;
    if (k == GDK_KEY_Left) {
      toDirection(Common::direction::Replica2ToReplica1);
      return true;
    }
    if (k == GDK_KEY_Right) {
      toDirection(Common::direction::Replica1ToReplica2);
      return true;
    }
    return false;
  });
  fillActionsMenu(actionsMenu);
  fillSynchronizationMenu(syncMenu);
  if (expertMenu) fillExpertMenu(expertMenu);
  if (auto p = Prefs::profileName()) setMainTitle(*p);

  allGroups(false);
  connectQuitOnClose(w);
  gtk_widget_show_all(w);
  gtk_widget_hide(mw.detailsButton);
  gtk_widget_grab_focus(mw.clist);
  mainWindow = w;
  restartScan();
}

// ---- Root and password dialogs ----

namespace {

std::string firstRootHelp() {
  return Util::replaceSubstring(
      "You can use %s to synchronize a local directory with another local directory,\nor with "
      "a remote directory.\n\nPlease enter the first (local) directory that you want to "
      "synchronize.",
      "%s", capitalizedProgramName());
}

std::string secondRootHelp() {
  return Util::replaceSubstring(
      "%s can synchronize a local directory with another local directory, or with\na directory "
      "on a remote machine.\n\nTo synchronize with a local directory, just enter the file "
      "name.\n\nTo synchronize with a remote directory, you must first choose a protocol\nthat "
      "%s will use to connect to the remote machine.  Each protocol has\ndifferent "
      "requirements:\n\n1) To synchronize using SSH, there must be an SSH client installed "
      "on\nthis machine and an SSH server installed on the remote machine.  You\nmust enter the "
      "host to connect to, a user name (if different from\nyour user name on this machine), and "
      "the directory on the remote machine\n(relative to your home directory on that "
      "machine).\n\n2) To synchronize using RSH, there must be an RSH client installed "
      "on\nthis machine and an RSH server installed on the remote machine.  You\nmust enter the "
      "host to connect to, a user name (if different from\nyour user name on this machine), and "
      "the directory on the remote machine\n(relative to your home directory on that "
      "machine).\n\n3) To synchronize using %s's socket protocol, there must be a %s\nserver "
      "running on the remote machine, listening to the port that you\nspecify here.  (Use "
      "\"%s -socket xxx\" on the remote machine to\nstart the %s server.)  You must enter the "
      "host, port, and the directory\non the remote machine (relative to the working directory "
      "of the\n%s server running on that machine).",
      "%s", capitalizedProgramName());
}

std::string entryText(GtkWidget* e) { return gtk_entry_get_text(GTK_ENTRY(e)); }

// Packs into `box` a row of `label`, a text entry and a Browse button that fills the entry from a
// directory chooser.
struct DirectoryRow {
  GtkWidget* entry;
  GtkWidget* browse;
};
DirectoryRow directoryRow(GtkWidget* box, const char* label, gboolean expand, guint padding) {
  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(box), row, expand, expand, padding);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new(label), FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  GtkWidget* browse = gtk_button_new_with_label("Browse");
  gtk_box_pack_start(GTK_BOX(row), browse, FALSE, FALSE, 0);
  onSignal(browse, "clicked", [entry] {
    selectFileDialog(
        "Select a local directory",
        [entry](const std::string& n) { gtk_entry_set_text(GTK_ENTRY(entry), n.c_str()); },
        entryText(entry));
  });
  return {entry, browse};
}

}  // namespace

std::optional<std::string> askFirstRoot() {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Root selection");
  g_object_set(G_OBJECT(d), "allow-grow", TRUE, NULL);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  GtkWidget* row1 = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), row1, FALSE, FALSE, 15);
  GtkWidget* help = gtk_label_new(firstRootHelp().c_str());
  gtk_label_set_justify(GTK_LABEL(help), GTK_JUSTIFY_LEFT);
  gtk_box_pack_start(GTK_BOX(row1), help, FALSE, FALSE, 15);
  GtkWidget* entry = directoryRow(vboxOf(d), "Dir:", TRUE, 4).entry;
  auto answer = std::make_shared<std::optional<std::string>>();
  GtkWidget* ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  GtkWidget* quit = gtk_button_new_from_stock(GTK_STOCK_QUIT);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), ok, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), quit, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(ok);
  auto okAction = [d, entry, answer] {
    *answer = entryText(entry);
    gtk_widget_destroy(d);
  };
  onSignal(ok, "clicked", okAction);
  onSignal(entry, "activate", okAction);
  onSignal(quit, "clicked", [d, answer] {
    answer->reset();
    gtk_widget_destroy(d);
  });
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  quitNestedLoopOnDestroy(d);
  gtk_main();
  if (!*answer) return std::nullopt;
  return Clroot::clroot2string(Clroot::LocalRoot{**answer});
}

std::optional<std::string> askSecondRoot() {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Root selection");
  g_object_set(G_OBJECT(d), "allow-grow", TRUE, NULL);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  GtkWidget* row1 = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), row1, FALSE, FALSE, 15);
  GtkWidget* intro = gtk_label_new("Please enter the second directory you want to synchronize.");
  gtk_label_set_justify(GTK_LABEL(intro), GTK_JUSTIFY_LEFT);
  gtk_box_pack_start(GTK_BOX(row1), intro, FALSE, FALSE, 15);
  GtkWidget* helpB = gtk_button_new_from_stock(GTK_STOCK_HELP);
  gtk_box_pack_start(GTK_BOX(row1), helpB, FALSE, FALSE, 0);
  onSignal(helpB, "clicked",
           [] { messageDialog("Picking roots", GTK_MESSAGE_INFO, secondRootHelp()); });
  auto [dir, browse] = directoryRow(vboxOf(d), "Directory:", FALSE, 0);
  GtkWidget* protoRow = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), protoRow, FALSE, FALSE, 0);
  GtkWidget* hostRow = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), hostRow, FALSE, FALSE, 0);
  GtkWidget* host = gtk_entry_new();
  GtkWidget* user = gtk_entry_new();
  GtkWidget* port = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(hostRow), gtk_label_new("Host:"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), host, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), gtk_label_new("(Optional) User:"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), user, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), gtk_label_new("Port:"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(hostRow), port, TRUE, TRUE, 0);

  auto proto = std::make_shared<Protocol>(Protocol::Local);
  auto applySensitivity = [=] {
    const Protocol p = *proto;
    gtk_widget_set_sensitive(host, p != Protocol::Local);
    gtk_widget_set_sensitive(user, p == Protocol::SSH || p == Protocol::RSH);
    gtk_widget_set_sensitive(port, p == Protocol::SOCKET);
    gtk_widget_set_sensitive(browse, p == Protocol::Local);
  };
  GSList* group = nullptr;
  const std::pair<const char*, Protocol> choices[] = {{"Local", Protocol::Local},
                                                      {"SSH", Protocol::SSH},
                                                      {"RSH", Protocol::RSH},
                                                      {"Socket", Protocol::SOCKET}};
  for (auto [label, p] : choices) {
    GtkWidget* b = gtk_radio_button_new_with_label(group, label);
    group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(b));
    gtk_box_pack_start(GTK_BOX(protoRow), b, FALSE, FALSE, 0);
    if (p == Protocol::Local) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(b), TRUE);
    const Protocol choice = p;
    onSignal(b, "clicked", [=] {
      if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(b))) return;
      *proto = choice;
      applySensitivity();
    });
  }
  applySensitivity();

  auto answer = std::make_shared<std::optional<std::string>>();
  GtkWidget* ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  GtkWidget* quit = gtk_button_new_from_stock(GTK_STOCK_QUIT);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), ok, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), quit, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(ok);
  auto secondRootOk = [=] {
    if (auto e = portError(*proto, entryText(port))) {
      messageDialog("Error", GTK_MESSAGE_ERROR, *e);
      return;
    }
    try {
      *answer =
          rootFromFields(*proto, entryText(dir), entryText(host), entryText(user), entryText(port));
    } catch (const std::exception&) {
      messageDialog("Error", GTK_MESSAGE_ERROR,
                    "Something's wrong with the values you entered, try again");
      return;
    }
    gtk_widget_destroy(d);
  };
  onSignal(ok, "clicked", secondRootOk);
  onSignal(dir, "activate", secondRootOk);
  onSignal(quit, "clicked", [] { quitAsking(); });
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(dir);
  quitNestedLoopOnDestroy(d);
  gtk_main();
  return *answer;
}

std::string askRemotePrompt(const std::string& root, const std::string& prompt) {
  GtkWidget* vbox = nullptr;
  GtkWidget* d = alertDialog("Twyned: SSH connection", GTK_STOCK_DIALOG_QUESTION,
                             primaryText("Connecting to '" + toDisplayText(root) + "'...") +
                                 "\n\n" + escapeMarkup(toDisplayText(prompt)),
                             &vbox);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_box_pack_start(GTK_BOX(vbox), entry, FALSE, FALSE, 0);
  onSignal(entry, "activate", [d] { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); });
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_QUIT, quitResponse);
  gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  beginModal(d);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  std::string text = entryText(entry);
  gtk_widget_destroy(d);
  endModal();
  flushEvents();
  if (r == GTK_RESPONSE_OK) return text;
  quitAsking();
  return "";
}

// ---- Profiles ----

namespace {

struct ProfileDialog {
  GtkWidget* dialog = nullptr;
  GtkWidget* clist = nullptr;
  GtkWidget* ok = nullptr;
  GtkWidget* table = nullptr;
  GtkWidget* root1 = nullptr;
  GtkWidget* root2 = nullptr;
  std::vector<ProfileEntry> rows;
  std::optional<std::string> chosen;
  int preselected = 0;
  bool closing = false;  // set once the dialog starts going away: its widgets are not touched
};

void fillProfileList(ProfileDialog& pd, const std::string& preselect) {
  scanProfileFiles();
  GtkCList* cl = GTK_CLIST(pd.clist);
  gtk_clist_freeze(cl);
  gtk_clist_clear(cl);
  auto [sorted, row] = sortedProfiles(profileList, preselect);
  pd.rows = sorted;
  pd.preselected = row;
  for (const auto& e : pd.rows) {
    std::string text = profileRowText(e);
    gchar* cells[1] = {const_cast<gchar*>(text.c_str())};
    gtk_clist_append(cl, cells);
  }
  const int n = static_cast<int>(pd.rows.size());
  g_signal_emit_by_name(G_OBJECT(cl), "scroll-vertical", GTK_SCROLL_JUMP,
                        static_cast<gfloat>(n >= 2 ? static_cast<double>(row) / (n - 1) : 0.0));
  gtk_clist_thaw(cl);
}

void profileSelected(ProfileDialog& pd, int row) {
  if (pd.closing) return;
  if (row < 0 || static_cast<size_t>(row) >= pd.rows.size()) return;
  const ProfileEntry& e = pd.rows[static_cast<size_t>(row)];
  pd.chosen = e.name;
  if (e.roots.size() == 2) {
    gtk_entry_set_text(GTK_ENTRY(pd.root1), toDisplayText(e.roots[0]).c_str());
    gtk_entry_set_text(GTK_ENTRY(pd.root2), toDisplayText(e.roots[1]).c_str());
    gtk_widget_set_sensitive(pd.table, TRUE);
  } else {
    gtk_entry_set_text(GTK_ENTRY(pd.root1), "");
    gtk_entry_set_text(GTK_ENTRY(pd.root2), "");
    gtk_widget_set_sensitive(pd.table, FALSE);
  }
  gtk_widget_set_sensitive(pd.ok, TRUE);
}

void newProfileDialog(ProfileDialog& pd) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "New profile");
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  GtkWidget* outer = gtk_vbox_new(FALSE, 0);
  gtk_container_set_border_width(GTK_CONTAINER(outer), 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), outer, TRUE, TRUE, 0);
  GtkWidget* inner = gtk_vbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(outer), inner, TRUE, TRUE, 4);
  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  gtk_box_pack_start(GTK_BOX(inner), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new("Profile name:"), FALSE, FALSE, 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  GtkWidget* ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  GtkWidget* cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), ok, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), cancel, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(ok);
  ProfileDialog* ppd = &pd;
  onSignal(ok, "clicked", [d, entry, ppd] {
    std::string name = entryText(entry);
    if (name.empty()) return;
    if (!createEmptyProfile(Prefs::profilePathname(name))) {
      messageDialog(
          "Error", GTK_MESSAGE_ERROR,
          "Profile \"" + pathToDisplay(name) + "\" already exists!\nPlease select another name.");
      return;
    }
    fillProfileList(*ppd, name);
    gtk_widget_destroy(d);
  });
  onSignal(cancel, "clicked", [d] { gtk_widget_destroy(d); });
  onEvent(d, "delete_event", [d](GdkEvent*) {
    gtk_widget_destroy(d);
    return true;
  });
  quitNestedLoopOnDestroy(d);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  beginModal(d);
  gtk_main();
  endModal();
}

}  // namespace

std::optional<std::string> chooseProfile() {
  ProfileDialog pd;
  GtkWidget* d = gtk_dialog_new();
  pd.dialog = d;
  gtk_window_set_title(GTK_WINDOW(d), "Profiles");
  gtk_widget_set_size_request(d, 400, -1);
  GtkWidget* cancel = gtk_button_new_from_stock(GTK_STOCK_CANCEL);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), cancel, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(cancel, GTK_CAN_DEFAULT);
  pd.ok = gtk_button_new_from_stock(GTK_STOCK_OK);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), pd.ok, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(pd.ok, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(pd.ok);
  gtk_widget_set_sensitive(pd.ok, FALSE);

  GtkWidget* label = gtk_label_new("Select an existing profile or create a new one");
  gtk_misc_set_padding(GTK_MISC(label), 2, 5);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), label, FALSE, FALSE, 0);
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_widget_set_size_request(sw, -1, 200);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), sw, TRUE, TRUE, 0);
  pd.clist = gtk_clist_new(1);
  gtk_clist_set_selection_mode(GTK_CLIST(pd.clist), GTK_SELECTION_BROWSE);
  gtk_container_add(GTK_CONTAINER(sw), pd.clist);
  pd.table = gtk_table_new(2, 2, FALSE);
  gtk_widget_set_sensitive(pd.table, FALSE);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), pd.table, FALSE, FALSE, 0);
  GtkWidget* l1 = gtk_label_new("Root 1:");
  GtkWidget* l2 = gtk_label_new("Root 2:");
  gtk_table_attach(GTK_TABLE(pd.table), l1, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 2, 0);
  gtk_table_attach(GTK_TABLE(pd.table), l2, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 2, 0);
  pd.root1 = gtk_entry_new();
  pd.root2 = gtk_entry_new();
  for (GtkWidget* e : {pd.root1, pd.root2}) {
    gtk_editable_set_editable(GTK_EDITABLE(e), FALSE);
    GTK_WIDGET_UNSET_FLAGS(e, GTK_CAN_FOCUS);
  }
  gtk_table_attach(GTK_TABLE(pd.table), pd.root1, 1, 2, 0, 1,
                   GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
  gtk_table_attach(GTK_TABLE(pd.table), pd.root2, 1, 2, 1, 2,
                   GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
  GtkWidget* row = gtk_hbox_new(FALSE, 2);
  gtk_container_set_border_width(GTK_CONTAINER(row), 2);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), row, FALSE, FALSE, 0);
  GtkWidget* create = gtk_button_new_with_label("Create new profile");
  gtk_box_pack_start(GTK_BOX(row), create, FALSE, FALSE, 0);
  ProfileDialog* ppd = &pd;
  onSignal(create, "clicked", [ppd] { newProfileDialog(*ppd); });

  g_signal_connect(G_OBJECT(pd.clist), "unselect_row",
                   G_CALLBACK(+[](GtkCList*, gint, gint, GdkEvent*, gpointer data) {
                     guarded([&] {
                       auto* p = static_cast<ProfileDialog*>(data);
                       if (p->closing) return;
                       gtk_entry_set_text(GTK_ENTRY(p->root1), "");
                       gtk_entry_set_text(GTK_ENTRY(p->root2), "");
                       p->chosen.reset();
                       gtk_widget_set_sensitive(p->table, FALSE);
                       gtk_widget_set_sensitive(p->ok, FALSE);
                     });
                   }),
                   ppd);
  g_signal_connect(G_OBJECT(pd.clist), "select_row",
                   G_CALLBACK(+[](GtkCList*, gint row, gint, GdkEvent*, gpointer data) {
                     guarded([&] { profileSelected(*static_cast<ProfileDialog*>(data), row); });
                   }),
                   ppd);
  auto accepted = std::make_shared<bool>(false);
  auto okAction = [d, accepted] {
    *accepted = true;
    mainWindow = nullptr;
    gtk_widget_destroy(d);
  };
  onEvent(pd.clist, "button_press_event", [okAction](GdkEvent* e) {
    if (e->type != GDK_2BUTTON_PRESS) return false;
    okAction();
    return true;
  });

  fillProfileList(pd, "default");
  if (!pd.rows.empty()) gtk_clist_select_row(GTK_CLIST(pd.clist), pd.preselected, 0);
  profileSelected(pd, pd.preselected);
  gtk_widget_grab_focus(pd.clist);
  mainWindow = d;
  onSignal(pd.ok, "clicked", okAction);
  onSignal(cancel, "clicked", [d] { gtk_widget_destroy(d); });
  onSignal(d, "destroy", [ppd] { ppd->closing = true; });
  quitNestedLoopOnDestroy(d);
  gtk_widget_show_all(d);
  gtk_main();
  // Cancel and the close box end the process; OK and a double click return the choice.
  if (!*accepted) {
    mainWindow = nullptr;
    Twarg::exit(0);
  }
  return pd.chosen;
}

// ---- Statistics and documentation window ----

namespace {

// The window side of a rate graph: an image showing an off-screen pixmap of the picture.
struct GraphView {
  RateGraph graph;
  GdkPixmap* pixmap = nullptr;
  GtkWidget* area = nullptr;
  std::vector<guchar> grey;
  GraphView(int w, int h) : graph(w, h), grey(static_cast<size_t>(w * h), 255) {}
  void draw() {
    if (!pixmap) return;
    for (int y = 0; y < graph.height(); ++y)
      for (int x = 0; x < graph.width(); ++x)
        grey[static_cast<size_t>(y * graph.width() + x)] =
            static_cast<guchar>(graph.pixel(x, y) >> 8);
    GdkGC* gc = gdk_gc_new(pixmap);
    gdk_draw_gray_image(pixmap, gc, 0, 0, graph.width(), graph.height(), GDK_RGB_DITHER_NONE,
                        grey.data(), graph.width());
    g_object_unref(gc);
    gtk_widget_queue_draw(area);
  }
};

struct StatsWindow {
  GtkWidget* window = nullptr;
  GraphView upper{320, 50}, lower{320, 50};
  GtkWidget* table = nullptr;
  Statistics stats;
};
StatsWindow* theStats = nullptr;

GtkWidget* makeGraphArea(GraphView& g) {
  GdkWindow* root = gdk_get_default_root_window();
  g.pixmap = gdk_pixmap_new(root, g.graph.width(), g.graph.height(), -1);
  g.area = gtk_image_new_from_pixmap(g.pixmap, nullptr);
  gtk_misc_set_padding(GTK_MISC(g.area), 4, 8);
  gtk_widget_set_size_request(g.area, g.graph.width(), g.graph.height());
  g.graph.onChange = [&g] { g.draw(); };
  g.draw();
  return g.area;
}

gboolean refreshStatistics(gpointer) {
  guarded([] {
    StatsWindow& s = *theStats;
    auto rows =
        s.stats.refresh(Remote::emittedBytes, Remote::receivedBytes, clientWritten, serverWritten);
    s.upper.graph.push(s.stats.serverFast);
    s.lower.graph.push(s.stats.clientFast);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        gtk_clist_set_text(GTK_CLIST(s.table), r, c + 1,
                           rows[static_cast<size_t>(r)][static_cast<size_t>(c)].c_str());
  });
  return TRUE;
}

}  // namespace

Widget* statisticsWindow() {
  if (!theStats) theStats = new StatsWindow();  // lives for the whole run
  StatsWindow& s = *theStats;
  GtkWidget* d = gtk_dialog_new();
  s.window = d;
  gtk_window_set_title(GTK_WINDOW(d), "Statistics");
  GtkWidget* close = gtk_button_new_from_stock(GTK_STOCK_CLOSE);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), close, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(close);
  onSignal(close, "clicked", [d] { gtk_widget_hide(d); });
  onEvent(d, "delete_event", [d](GdkEvent*) {
    gtk_widget_hide(d);
    return true;
  });
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), makeGraphArea(s.upper), FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), makeGraphArea(s.lower), FALSE, FALSE, 4);
  const gchar* titles[4] = {"", "Client", "Server", "Total"};
  s.table = gtk_clist_new_with_titles(4, const_cast<gchar**>(titles));
  for (int c = 0; c < 4; ++c) gtk_clist_set_column_auto_resize(GTK_CLIST(s.table), c, TRUE);
  for (int c = 1; c < 4; ++c)
    gtk_clist_set_column_justification(GTK_CLIST(s.table), c, GTK_JUSTIFY_RIGHT);
  for (const char* first : {"Reception rate", "Data received", "File data written"}) {
    const gchar* cells[4] = {first, "", "", ""};
    int row = gtk_clist_append(GTK_CLIST(s.table), const_cast<gchar**>(cells));
    gtk_clist_set_selectable(GTK_CLIST(s.table), row, FALSE);
  }
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), s.table, FALSE, FALSE, 0);
  onEvent(d, "map_event", [](GdkEvent*) {
    theStats->upper.graph.activate(true);
    theStats->lower.graph.activate(true);
    return false;
  });
  onEvent(d, "unmap_event", [](GdkEvent*) {
    theStats->upper.graph.activate(false);
    theStats->lower.graph.activate(false);
    return false;
  });
  g_timeout_add(500, refreshStatistics, nullptr);
  return d;
}

void documentationWindow(const std::string& name) {
  const auto& docs = Strings::docs();
  auto textOf = [&docs](const std::string& n) -> std::string {
    for (const auto& sec : docs)
      if (sec.first == n) return cp1250ToUtf8(sec.second.second);
    throw Util::Fatal("Not found: documentation section " + n);
  };
  const std::string text = textOf(name);
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Documentation");
  GtkWidget* close = gtk_button_new_from_stock(GTK_STOCK_CLOSE);
  gtk_box_pack_start(GTK_BOX(actionAreaOf(d)), close, FALSE, FALSE, 0);
  GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(close);
  onSignal(close, "clicked", [d] { gtk_widget_destroy(d); });
  onEvent(d, "delete_event", [d](GdkEvent*) {
    gtk_widget_destroy(d);
    return true;
  });
  GtkWidget* row = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vboxOf(d)), row, FALSE, FALSE, 2);
  GtkWidget* option = gtk_option_menu_new();
  gtk_box_pack_start(GTK_BOX(row), option, TRUE, FALSE, 0);
  auto st = std::make_shared<ScrolledText>(scrolledText(false, 80, 20, [d](GtkWidget* w) {
    gtk_box_pack_start(GTK_BOX(vboxOf(d)), w, TRUE, TRUE, 0);
  }));
  st->insert(text);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [n, title] : docEntries()) {
    GtkWidget* item = gtk_menu_item_new_with_label(cp1250ToUtf8(title).c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    std::string secName = n;
    onSignal(item, "activate", [st, secName, textOf] { st->insert(textOf(secName)); });
  }
  gtk_option_menu_set_menu(GTK_OPTION_MENU(option), menu);
  gtk_option_menu_set_history(GTK_OPTION_MENU(option), static_cast<guint>(docIndex(name)));
  gtk_widget_show_all(d);
}

// ---- Graphical start-up ----

void callbackExceptionHandler(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const Util::Failure& f) {
    text = f.what();
  } catch (...) {
    text = Uicommon::exceptionText(std::current_exception());
  }
  fatalErrorDialog(text);
}

void start(Main::InterfaceChoice choice) {
  if (choice == Main::InterfaceChoice::Graphic && displayAvailable())
    startWindowed();
  else
    Uitext::start(Main::InterfaceChoice::Text);
}

void startWindowed() {
  try {
    runWindowed();
  } catch (...) {
    callbackExceptionHandler(std::current_exception());
  }
}

void runWindowed() {
  gtk_set_locale();
  std::vector<std::string> args = Twarg::arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argvp = argv.data();
  gtk_init(&argc, &argvp);
  Util::setWarnPrinter([](const std::string& text) { warningWindow("Warning", text); });
  // Every signal callback of this unit runs under `guarded`, which hands what escapes it to
  // callbackExceptionHandler.
  Fibrel::Promise<Fibrel::Unit> pump = eventPump();
  (void)pump;
  Uicommon::startInterface([](const std::string& m) { fatalErrorDialog(m); },
                           [](const std::string& m) { fatalErrorDialog(m); }, showWaitMessage,
                           chooseProfile, askFirstRoot, askSecondRoot, termInteract());
  scanProfileFiles();
  createMainWindow();
  g_timeout_add(
      500, [](gpointer) -> gboolean { return TRUE; }, nullptr);
  gtk_main();
}

}  // namespace Uigtk2
