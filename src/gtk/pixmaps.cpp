/*
 * Draws the images in code instead of loading them. The XPM pictures start as a grid of blanks and
 * dots, which toXpm turns into XPM lines by adding the header and the colour table. The window
 * icon takes another path: its pixels are computed from their coordinates. Points count from the
 * top left corner, with y growing downwards.
 */
#include "gtk/pixmaps.h"

#include <cstdlib>

namespace Pixmaps {

namespace {

using Grid = std::vector<std::string>;

Grid blank(int w, int h) {
  return Grid(static_cast<size_t>(h), std::string(static_cast<size_t>(w), ' '));
}

void put(Grid& g, int x, int y) {
  if (y >= 0 && y < static_cast<int>(g.size()) && x >= 0 && x < static_cast<int>(g[0].size()))
    g[static_cast<size_t>(y)][static_cast<size_t>(x)] = '.';
}

// Takes the width from g[0], so the grid needs at least one row and rows of equal length. An
// arrow's header becomes "28 14 2 1".
Xpm toXpm(const Grid& g, const std::string& colour) {
  Xpm out;
  out.push_back(std::to_string(g[0].size()) + " " + std::to_string(g.size()) + " 2 1");
  out.push_back("  c None");
  out.push_back(". c #" + colour);
  out.insert(out.end(), g.begin(), g.end());
  return out;
}

// A shaft of two rows across the middle and a head that narrows over three rows on each side.
Grid arrow(bool right) {
  Grid g = blank(28, 14);
  for (int x = 3; x <= 24; ++x) {
    put(g, x, 6);
    put(g, x, 7);
  }
  // For k = 1 this sets columns 23 and 24 in rows 5 and 8; for k = 3, columns 19 and 20 in rows 3
  // and 10.
  for (int k = 1; k <= 3; ++k)  // the head: a chevron over three rows on each side
    for (int x = 25 - 2 * k; x <= 26 - 2 * k; ++x) {
      put(g, x, 6 - k);
      put(g, x, 7 + k);
    }
  if (!right)
    for (auto& row : g) row = std::string(row.rbegin(), row.rend());
  return g;
}

}  // namespace

Xpm rightArrow(const std::string& colour) { return toXpm(arrow(true), colour); }
Xpm leftArrow(const std::string& colour) { return toXpm(arrow(false), colour); }

Xpm mergeIcon(const std::string& colour) {
  Grid g = blank(28, 14);
  for (int y = 2; y <= 11; ++y) {
    put(g, 9, y);
    put(g, 10, y);
    put(g, 17, y);
    put(g, 18, y);
  }
  // The slanted strokes meet in columns 13 and 14 at k = 2 and swap sides at k = 3, which leaves a
  // 2 x 2 block.
  for (int k = 0; k < 4; ++k) {
    put(g, 11 + k, 3 + k);
    put(g, 16 - k, 3 + k);
  }
  return toXpm(g, colour);
}

Xpm questionIcon(const std::string& colour) {
  Grid g = {
      "                    ", "       ......       ", "      ..    ..      ",
      "      ..    ..      ", "            ..      ", "           ..       ",
      "          ..        ", "         ..         ", "         ..         ",
      "                    ", "         ..         ", "         ..         ",
      "                    ", "                    ",
  };
  return toXpm(g, colour);
}

Xpm success() {
  Grid g = blank(20, 14);
  for (int k = 0; k < 4; ++k) {
    put(g, 5 + k, 7 + k);
    put(g, 5 + k, 8 + k);
  }
  // Starts one column right of the short stroke's end and climbs to rows 2 and 3 in column 16.
  for (int k = 0; k < 8; ++k) {
    put(g, 9 + k, 9 - k);
    put(g, 9 + k, 10 - k);
  }
  return toXpm(g, "00dd00");
}

Xpm failure() {
  Grid g = blank(20, 14);
  for (int k = 0; k < 10; ++k) {
    put(g, 5 + k, 2 + k);
    put(g, 6 + k, 2 + k);
    put(g, 14 - k, 2 + k);
    put(g, 15 - k, 2 + k);
  }
  return toXpm(g, "ff0000");
}

const std::array<std::uint8_t, 48 * 48 * 4>& iconRgba() {
  // Two opposed arrows on a rounded blue disc, computed once.
  static const std::array<std::uint8_t, 48 * 48 * 4> data = [] {
    std::array<std::uint8_t, 48 * 48 * 4> d{};
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) {
        std::uint8_t* p = &d[static_cast<size_t>((y * 48 + x) * 4)];
        // Distances are doubled because the centre lies between pixels, at 23.5; the test stays in
        // whole numbers, with a radius of 23 pixels.
        int dx = 2 * x - 47, dy = 2 * y - 47;
        bool inside = dx * dx + dy * dy <= 46 * 46;
        bool upper = y >= 14 && y <= 18 && x >= 10 && x <= 38;
        bool lower = y >= 29 && y <= 33 && x >= 10 && x <= 38;
        bool headR = x >= 32 && x <= 40 && std::abs(y - 16) <= 40 - x;
        bool headL = x >= 8 && x <= 16 && std::abs(y - 31) <= x - 8;
        if (!inside) {
          p[0] = p[1] = p[2] = p[3] = 0;
        } else if (upper || lower || headR || headL) {
          p[0] = p[1] = p[2] = 255;
          p[3] = 255;
        } else {
          p[0] = 0x30;
          p[1] = 0x60;
          p[2] = 0xc0;
          p[3] = 255;
        }
      }
    return d;
  }();
  return data;
}

}  // namespace Pixmaps
