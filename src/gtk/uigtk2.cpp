/*
 * Holds the state that the windows share and the plumbing between GTK, the scheduler and the
 * interface's own callbacks. The event pump drains GTK's queue between cooperative sleeps, while
 * the busy flag keeps long actions from overlapping when a handler runs in the middle of one. Text
 * passes through converters to UTF-8, which GTK requires, and is escaped where it goes into
 * markup. Callbacks are boxed on the heap and belong to their signal connection.
 */
#include "gtk/uigtk2.h"

#include <algorithm>
#include <cstdint>

#include "fibrel/fibrel_unix.h"
#include "gtk/uigtk2_internal.h"
#include "twbase/trace.h"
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

// The items and the current row are cleared together, since the row is an index into the items.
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
  // The flag stays set while the action dispatches events, so a handler that comes back here in
  // the meantime is refused.
  busy = true;
  action();
  busy = false;
}

// ---- Event pump and modality ----

void flushEvents() {
  // The hook goes first, so events that it queues are dispatched in this same call.
  if (flushHook) flushHook();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Windows respond only as often as the other cooperative threads yield, because the pump resumes
// on their thread.
Fibrel::Promise<Fibrel::Unit> eventPump() {
  for (;;) {
    flushEvents();
    co_await Fibrel_unix::sleep(0.05);
  }
}

// Calls are not counted: a single endModal makes the main window sensitive again, however many
// windows began a modal phase.
void beginModal(Widget* window) {
  if (!mainWindow) return;
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(mainWindow));
  gtk_widget_set_sensitive(mainWindow, FALSE);
}

void endModal() {
  if (mainWindow) gtk_widget_set_sensitive(mainWindow, TRUE);
}

// ---- Display texts ----

std::string toDisplayText(std::string_view s) {
  std::string out;
  // In the worst case every byte is malformed and becomes two.
  out.reserve(2 * s.size());
  auto in = [](unsigned char c, int lo, int hi) { return c >= lo && c <= hi; };
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char b = at(i);
    // Zero stands for a malformed or truncated sequence. The lead bytes 0xC0 and 0xC1 match no
    // branch, as they could only start overlong forms.
    size_t len = 0;
    if (b <= 0x7F) {
      len = 1;
    } else if (in(b, 0xC2, 0xDF)) {
      if (i + 1 < n && in(at(i + 1), 0x80, 0xBF)) len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // The second byte has a narrower range after two lead bytes: 0xE0 would otherwise allow
      // overlong forms, and 0xED the surrogates U+D800 to U+DFFF.
      int lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (i + 2 < n && in(at(i + 1), lo, hi) && in(at(i + 2), 0x80, 0xBF)) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // Here 0xF0 excludes overlong forms and 0xF4 anything above U+10FFFF.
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
      // Only bytes from 0x80 up get here, so 0xE9 becomes 0xC3 0xA9. Moving on by a single byte
      // keeps a valid character that follows: in 0xE9 0x41 the "A" survives.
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
    // The cast above keeps the index within 0 to 127 where char is signed. Byte 0x80 gives U+20AC,
    // written below as 0xE2 0x82 0xAC; three bytes are enough for every table entry.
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

namespace {

// Converts with one of GLib's converters to UTF-8; a text it refuses gets the display fallback.
template <class Convert>
std::string convertToDisplay(const std::string& s, Convert convert) {
  // GLib needs the error pointer null on entry. A successful result is a new buffer that must be
  // freed with g_free, and copying it stops at the first zero byte.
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
  // GLib's file-name encoding on Windows is UTF-8, so g_filename_to_utf8 would not convert from
  // the locale's character set there.
  if (Util::osType() == Util::OsType::Win32) return fileNameToDisplay(s);
  return convertToDisplay(s, g_filename_to_utf8);
}

// Expects UTF-8, so raw file names need converting first. "a<b" becomes "a&lt;b".
std::string escapeMarkup(const std::string& s) {
  gchar* r = g_markup_escape_text(s.data(), static_cast<gssize>(s.size()));
  std::string out(r);
  g_free(r);
  return out;
}

// ---- Signal plumbing: every callback runs under the exception handler ----

namespace {

// A signal handler gets one data pointer, so the std::function is boxed; GLib calls freeThunk when
// the connection goes away, which also releases whatever the function captured.
struct Thunk {
  std::function<void()> f;
};
void freeThunk(gpointer d, GClosure*) { delete static_cast<Thunk*>(d); }

struct EventThunk {
  std::function<bool(GdkEvent*)> f;
};

struct ResponseThunk {
  std::function<void(int)> f;
};

}  // namespace

// Fits only signals that pass nothing besides the emitter: with a further argument, d would
// receive that argument instead of the Thunk. The unary plus turns the lambda into the plain
// function pointer that G_CALLBACK casts.
void onSignal(gpointer obj, const char* signal, std::function<void()> f) {
  g_signal_connect_data(obj, signal, G_CALLBACK(+[](GtkWidget*, gpointer d) {
                          guarded([&] { static_cast<Thunk*>(d)->f(); });
                        }),
                        new Thunk{std::move(f)}, freeThunk, GConnectFlags(0));
}

// For signals that carry a GdkEvent and expect an answer: true from f stops further handling of
// the event, false lets it go on to other handlers.
void onEvent(gpointer obj, const char* signal, std::function<bool(GdkEvent*)> f) {
  g_signal_connect_data(
      obj, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer d) -> gboolean {
        return guarded([&] { return static_cast<EventThunk*>(d)->f(e); }) ? TRUE : FALSE;
      }),
      new EventThunk{std::move(f)},
      [](gpointer d, GClosure*) { delete static_cast<EventThunk*>(d); }, GConnectFlags(0));
}

// f receives the response id, which is negative for GTK's predefined responses. The dialog is not
// destroyed here.
void onResponse(GtkWidget* dialog, std::function<void(int)> f) {
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, gint r, gpointer d) {
        guarded([&] { static_cast<ResponseThunk*>(d)->f(r); });
      }),
      new ResponseThunk{std::move(f)},
      [](gpointer d, GClosure*) { delete static_cast<ResponseThunk*>(d); }, GConnectFlags(0));
}

// gtk_main_quit ends the innermost loop, so w must be the window whose loop was entered last;
// nested windows have to close in reverse order.
void quitNestedLoopOnDestroy(GtkWidget* w) {
  onSignal(w, "destroy", [] { gtk_main_quit(); });
}

}  // namespace Uigtk2
