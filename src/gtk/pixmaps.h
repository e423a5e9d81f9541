// pixmaps.h — the small images of the graphical interface, as XPM data and raw RGBA.
//
// Every XPM image has two colours, the transparent "None" and one drawing colour, and one
// character per pixel. The coloured images take their drawing colour as six hexadecimal digits,
// so that the item list can show the same arrow in its normal colour and in the colour that
// marks a direction the user changed.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Pixmaps {

// XPM lines: the header "<w> <h> 2 1", the two colour lines, then one line per pixel row.
using Xpm = std::vector<std::string>;

// 28 x 14 arrows pointing right and left, in the colour "#<colour>".
Xpm rightArrow(const std::string& colour);
Xpm leftArrow(const std::string& colour);
// 28 x 14, a capital M.
Xpm mergeIcon(const std::string& colour);
// 20 x 14, a question mark.
Xpm questionIcon(const std::string& colour);
// 20 x 14, a tick in 00dd00 and a cross in ff0000.
Xpm success();
Xpm failure();

// The 48 x 48 window icon, 4 bytes (R, G, B, A) a pixel, row by row.
inline constexpr int iconSize = 48;
const std::array<std::uint8_t, 48 * 48 * 4>& iconRgba();

}  // namespace Pixmaps
