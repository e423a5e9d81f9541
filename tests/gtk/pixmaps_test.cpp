/*
 * Checks generated XPM images, held as lists of strings, for their header, colours, size and the
 * direction of the arrows.
 */
#include "gtk/pixmaps.h"

#include <gtest/gtest.h>

namespace {

// The header "28 14 2 1" means width, height, two colours and one character per pixel. Two colour
// lines follow, then the rows, so a height of 14 gives 17 strings. The count is asserted first
// because the later lines index into the list.
void expectShape(const Pixmaps::Xpm& x, int w, int h, const std::string& colour) {
  ASSERT_EQ(x.size(), static_cast<size_t>(3 + h));
  EXPECT_EQ(x[0], std::to_string(w) + " " + std::to_string(h) + " 2 1");
  EXPECT_EQ(x[1], "  c None");
  EXPECT_EQ(x[2], ". c #" + colour);
  bool drawn = false;
  for (int r = 0; r < h; ++r) {
    const std::string& row = x[static_cast<size_t>(3 + r)];
    ASSERT_EQ(row.size(), static_cast<size_t>(w)) << r;
    for (char c : row) {
      EXPECT_TRUE(c == ' ' || c == '.') << r;
      drawn = drawn || c == '.';
    }
  }
  EXPECT_TRUE(drawn);
}

TEST(Pixmaps, SizesAndColours) {
  expectShape(Pixmaps::rightArrow("00dd00"), 28, 14, "00dd00");
  expectShape(Pixmaps::leftArrow("8888FF"), 28, 14, "8888FF");
  expectShape(Pixmaps::mergeIcon("00dd00"), 28, 14, "00dd00");
  expectShape(Pixmaps::questionIcon("ff2040"), 20, 14, "ff2040");
  expectShape(Pixmaps::success(), 20, 14, "00dd00");
  expectShape(Pixmaps::failure(), 20, 14, "ff0000");
  EXPECT_EQ(Pixmaps::iconRgba().size(), 9216u);
}

TEST(Pixmaps, ArrowsPointOppositeWays) {
  auto r = Pixmaps::rightArrow("000000"), l = Pixmaps::leftArrow("000000");
  // Rows start at index 3, after the header and colour lines; each must mirror its counterpart.
  for (size_t i = 3; i < r.size(); ++i) EXPECT_EQ(r[i], std::string(l[i].rbegin(), l[i].rend()));
  // The head sits at the pointed end: more pixels in the right half of the right arrow.
  int left = 0, right = 0;
  for (size_t i = 3; i < r.size(); ++i)
    for (size_t x = 0; x < r[i].size(); ++x)
      if (r[i][x] == '.') (x < 14 ? left : right)++;
  EXPECT_GT(right, left);
}

}  // namespace
