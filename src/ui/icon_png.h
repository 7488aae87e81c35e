// The window icon, a 256 × 256 RGBA PNG built into the program (assets/icon/corvella.png).
#pragma once

#include <cstddef>

namespace corvella::ui {

const unsigned char* icon_png_data();
std::size_t icon_png_size();

}  // namespace corvella::ui
