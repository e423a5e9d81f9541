/*
 * Measures transfer traffic and shows it as two scrolling graphs and a table, and also shows the
 * built-in documentation. A timer passes the running byte totals to Statistics, which smooths them
 * into rates; the fast averages go to the graphs and the slow ones to the table. RateGraph keeps
 * the history and a grey picture in memory, and GraphView copies that picture to an off-screen
 * pixmap whenever it changes. The statistics window is hidden rather than destroyed, so the timer
 * has valid widgets to write to.
 */
#include <algorithm>
#include <cstdio>
#include <memory>

#include "driver/strings.h"
#include "gtk/uigtk2_internal.h"
#include "replica/remote.h"
#include "twbase/util.h"

namespace Uigtk2 {

// ---- Statistics ----

std::string formatRate(double x) {
  // The results are padded to ten characters in the usual range so that the column does not jump:
  // 500 gives "0.50 KiB/s" and 1500 gives " 1.5 KiB/s". Rates of 99 or less, and NaN, which fails
  // every comparison, give ten spaces.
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
  // Large enough for any finite double, which can take over 300 digits in this format.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f B", x);
  return buf;
}

// A width of at least 2 is needed because push reads the last two values. The vectors are sized
// from width_ and height_, so those must be declared before them in the class. The picture starts
// white, 65535 being the brightest grey.
RateGraph::RateGraph(int width, int height)
    : width_(std::max(width, 2)),
      height_(std::max(height, 1)),
      values_(static_cast<size_t>(width_), 0.0),
      picture_(static_cast<size_t>(width_ * height_), 65535) {}

// Maps a value to a bar height between 0 and height_: with a height of 50 and a scale of 100, the
// value 30 gives 15. Limits are applied before the cast, because converting an out-of-range double
// to int is undefined.
int RateGraph::scaleOf(double v) const {
  double h = height_ * v / scale_;
  if (!(h >= 0.0)) return 0;  // also NaN
  return h >= height_ ? height_ : static_cast<int>(h);
}

void RateGraph::clearColumn(int i) {
  for (int y = 0; y < height_; ++y) picture_[static_cast<size_t>(y * width_ + i)] = 65535;
}

// Draws one column: black up to the lower of the two values, then a ramp that lightens up to the
// higher one. It does not touch the cells above, so the column must be white beforehand. Row 0 is
// the top, hence the subtraction from height_.
void RateGraph::rect(int i, double previous, double current) {
  int a = scaleOf(current), b = scaleOf(previous);
  int low = std::min(a, b), high = std::max(a, b);
  for (int y = height_ - low; y < height_; ++y) picture_[static_cast<size_t>(y * width_ + i)] = 0;
  // With low 10 and high 14 the fractions 1/4 to 4/4 become 12288, 28672, 45056 and 61440 after
  // rounding down to a multiple of 4096. Equal heights skip the loop, so the division by zero
  // cannot occur.
  for (int k = low + 1; k <= high; ++k) {
    int g = static_cast<int>(static_cast<double>(k - low) / (high - low) * 65535.0);
    g = g / 4096 * 4096;
    picture_[static_cast<size_t>((height_ - k) * width_ + i)] = static_cast<std::uint16_t>(g);
  }
}

void RateGraph::push(double v) {
  // The maximum has to be searched for again just when the oldest value, which is about to leave,
  // equals it. The exact comparison works because maxim_ is a copy of a stored value.
  const bool dropping = values_[0] == maxim_;
  std::rotate(values_.begin(), values_.begin() + 1, values_.end());
  values_.back() = v;
  if (dropping) {
    maxim_ = 0.0;
    for (double x : values_) maxim_ = std::max(maxim_, x);
  } else {
    maxim_ = std::max(maxim_, v);
  }
  // The history stays up to date while the graph is inactive; just the drawing is left out.
  if (!active_) return;
  // Redraws at a new scale if the maximum no longer fits, or if it would fit one step lower. The
  // scale is minScale_ times a power of 1.5: with a minimum of 100 and a maximum of 200 it goes
  // 100, 150, 225. minScale_ must be positive, or the loop would not end.
  if (maxim_ > scale_ || (maxim_ > minScale_ && maxim_ < scale_ / 1.5)) {
    scale_ = minScale_;
    while (maxim_ > scale_) scale_ *= 1.5;
    std::fill(picture_.begin(), picture_.end(), 65535);
    for (int i = 0; i < width_; ++i)
      rect(i, values_[static_cast<size_t>(std::max(i - 1, 0))], values_[static_cast<size_t>(i)]);
  } else {
    for (int y = 0; y < height_; ++y) {
      auto row = picture_.begin() + y * width_;
      // Shifts each row left by one cell. The destination starts before the source, so a forward
      // copy over the overlap is valid. The last column keeps its old content and has to be
      // cleared.
      std::copy(row + 1, row + width_, row);
    }
    clearColumn(width_ - 1);
    rect(width_ - 1, values_[static_cast<size_t>(width_ - 2)],
         values_[static_cast<size_t>(width_ - 1)]);
  }
  if (onChange) onChange();
}

// E and R are running totals; the rates come from their growth since the previous call, so the
// call must come once per period.
std::array<std::array<std::string, 3>, 3> Statistics::refresh(double E, double R,
                                                              double clientBytes,
                                                              double serverBytes) {
  // In seconds, and must match the 500 ms timer that statisticsWindow starts.
  const double period = 0.5;
  // The new rate is blended with the old average, at weight 0.5 for the fast one and 0.2 for the
  // slow one. From zero, 1000 bytes in one period are 2000 per second, so the fast average becomes
  // 1000 and the slow one 400; the same again gives 1500 and 720.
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
  // Sections without a name or a title get no menu entry, though documentationWindow can still
  // look them up by name.
  for (const auto& s : Strings::docs())
    if (!s.first.empty() && !s.second.first.empty()) out.emplace_back(s.first, s.second.first);
  return out;
}

int docIndex(const std::string& name) {
  auto entries = docEntries();
  // Counts positions in docEntries rather than in the full section list, so the result fits the
  // menu built from it. An unknown name selects the first entry.
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].first == name) return static_cast<int>(i);
  return 0;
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
    // Before makeGraphArea has run there is nothing to draw on.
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
// Null until statisticsWindow runs; the timer and the map handlers use it unchecked and are set up
// after that.
StatsWindow* theStats = nullptr;

GtkWidget* makeGraphArea(GraphView& g) {
  GdkWindow* root = gdk_get_default_root_window();
  g.pixmap = gdk_pixmap_new(root, g.graph.width(), g.graph.height(), -1);
  g.area = gtk_image_new_from_pixmap(g.pixmap, nullptr);
  gtk_misc_set_padding(GTK_MISC(g.area), 4, 8);
  gtk_widget_set_size_request(g.area, g.graph.width(), g.graph.height());
  // Captures the view by reference, so it must stay at the same address. The views live inside the
  // StatsWindow on the heap, which is not moved.
  g.graph.onChange = [&g] { g.draw(); };
  g.draw();
  return g.area;
}

gboolean refreshStatistics(gpointer) {
  guarded([] {
    StatsWindow& s = *theStats;
    auto rows =
        s.stats.refresh(Remote::emittedBytes, Remote::receivedBytes, clientWritten, serverWritten);
    // The upper graph shows emitted data and the lower one received data.
    s.upper.graph.push(s.stats.serverFast);
    s.lower.graph.push(s.stats.clientFast);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        gtk_clist_set_text(GTK_CLIST(s.table), r, c + 1,
                           rows[static_cast<size_t>(r)][static_cast<size_t>(c)].c_str());
  });
  // Keeps the timer going, also while the window is hidden, so the averages stay current.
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
    // Reports the event as handled, which keeps GTK from destroying the window.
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
  // The graphs draw only while the window is on screen. Returning false lets GTK carry on with its
  // own handling.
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
  // Copied into menu handlers that outlive this call, so Strings::docs() must refer to storage
  // that stays alive.
  auto textOf = [&docs](const std::string& n) -> std::string {
    for (const auto& sec : docs)
      if (sec.first == n) return cp1250ToUtf8(sec.second.second);
    throw Util::Fatal("Not found: documentation section " + n);
  };
  // Looked up before any widget is created, so an unknown name throws without leaving a half-built
  // window.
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
  // Shared with the menu handlers, which need it after this function has returned.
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
  // Selects an item of the attached menu, so the menu must be filled and set first.
  gtk_option_menu_set_history(GTK_OPTION_MENU(option), static_cast<guint>(docIndex(name)));
  gtk_widget_show_all(d);
}

}  // namespace Uigtk2
