#pragma once
// Icon pixels: reading an icon file (.ico) into an IconImage, and the conversion of 32-bit BGRA bitmap rows
// to RGBA that takes the transparency from the mask when the colour pixels carry none.

#include <cstdint>
#include <span>
#include <vector>

#include "json/result.h"
#include "shell/shell_config.h"

namespace tracker::shell {

// `bgra`: width x height pixels, rows top to bottom, bytes blue, green, red, alpha. When every alpha byte is
// 0 and a mask is given (the same layout), a pixel becomes opaque where the mask pixel's first byte is 0 and
// transparent where it is not, over as many pixels as both hold. Then blue and red swap places.
IconImage icon_from_bgra(std::vector<std::uint8_t> bgra, std::span<const std::uint8_t> mask_bgra,
                         std::uint32_t width, std::uint32_t height);

// Reads the image of an .ico file nearest to `size` pixels square (the exact size, else the next larger, else
// the largest). Images stored as PNG and as 32-bit bitmaps with their 1-bit mask are read.
Result<IconImage> load_icon_from_ico(std::span<const std::uint8_t> ico, std::uint32_t size);

// Reads one PNG image (8 bits a channel, with or without alpha).
Result<IconImage> load_icon_png(std::span<const std::uint8_t> png);

}  // namespace tracker::shell
