#include "shell/icon_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using tracker::shell::icon_from_bgra;
using tracker::shell::load_icon_from_ico;

TEST(IconImage, ColourPixelsWithAlphaKeepItAndSwapBlueAndRed) {
  // Two pixels BGRA: blue-ish half transparent, red-ish opaque. The mask would say otherwise and is ignored.
  std::vector<std::uint8_t> bgra = {200, 10, 20, 128, 5, 6, 250, 255};
  const std::vector<std::uint8_t> mask = {255, 255, 255, 255, 0, 0, 0, 0};
  auto image = icon_from_bgra(bgra, mask, 2, 1);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 1u);
  EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{20, 10, 200, 128, 250, 6, 5, 255}));
}

TEST(IconImage, AllZeroAlphaTakesTransparencyFromTheMask) {
  std::vector<std::uint8_t> bgra = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  const std::vector<std::uint8_t> mask = {0, 9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0};
  auto image = icon_from_bgra(bgra, mask, 3, 1);
  EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255}));

  // A shorter mask covers only the pixels both hold.
  auto partial = icon_from_bgra({1, 2, 3, 0, 4, 5, 6, 0}, std::vector<std::uint8_t>{0, 0, 0, 0}, 2, 1);
  EXPECT_EQ(partial.rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));
  // Without a mask the pixels stay transparent.
  auto bare = icon_from_bgra({1, 2, 3, 0}, {}, 1, 1);
  EXPECT_EQ(bare.rgba, (std::vector<std::uint8_t>{3, 2, 1, 0}));
}

std::vector<std::uint8_t> le(std::uint32_t v, int bytes) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// An .ico with one 2 x 2 32-bit bitmap image whose alpha is all 0: rows bottom-up, then the 1-bit mask.
std::vector<std::uint8_t> bitmap_ico() {
  std::vector<std::uint8_t> image;
  auto put = [&](std::vector<std::uint8_t> b) { image.insert(image.end(), b.begin(), b.end()); };
  put(le(40, 4));
  put(le(2, 4));
  put(le(4, 4));  // twice the height: colour and mask
  put(le(1, 2));
  put(le(32, 2));
  for (int i = 0; i < 24; ++i) image.push_back(0);
  // Bottom row first: (0,1) blue, (1,1) green; then the top row: (0,0) red, (1,0) white.
  put({255, 0, 0, 0, 0, 255, 0, 0});
  put({0, 0, 255, 0, 255, 255, 255, 0});
  // Mask, bottom row first, 4 bytes a row: bottom row right pixel transparent; top row left pixel
  // transparent.
  put({0x40, 0, 0, 0});
  put({0x80, 0, 0, 0});
  std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 2, 2, 0, 0, 1, 0, 32, 0};
  auto size = le(static_cast<std::uint32_t>(image.size()), 4);
  ico.insert(ico.end(), size.begin(), size.end());
  auto offset = le(22, 4);
  ico.insert(ico.end(), offset.begin(), offset.end());
  ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

TEST(IconImage, BitmapIconIsReadTopDownWithItsMask) {
  auto image = load_icon_from_ico(bitmap_ico(), 32);
  ASSERT_TRUE(image.ok()) << image.error_text();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->rgba,
            (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 255, 255, 255,  // top: red (masked), white
                                       0, 0, 255, 255, 0, 255, 0, 0}));   // bottom: blue, green (masked)
}

TEST(IconImage, TheShippedIconFileGivesThe32PixelImage) {
  std::ifstream in(ICON_FILE, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(bytes.empty());
  for (std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 256u}) {
    auto image = load_icon_from_ico(bytes, size);
    ASSERT_TRUE(image.ok()) << image.error_text();
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->rgba.size(), std::size_t{4} * size * size);
  }
  EXPECT_EQ(load_icon_from_ico(bytes, 40)->width, 48u) << "the next larger image";
  EXPECT_EQ(load_icon_from_ico(bytes, 512)->width, 256u) << "the largest";
  auto image = load_icon_from_ico(bytes, 32);
  // The corner is transparent, the centre of the mark opaque.
  EXPECT_EQ(image->rgba[3], 0);
  EXPECT_EQ(image->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(IconImage, BrokenFilesAreErrors) {
  EXPECT_FALSE(load_icon_from_ico({}, 32).ok());
  const std::vector<std::uint8_t> not_icon = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(load_icon_from_ico(not_icon, 32).ok());
  auto ico = bitmap_ico();
  auto truncated = std::vector<std::uint8_t>(ico.begin(), ico.begin() + 40);
  EXPECT_FALSE(load_icon_from_ico(truncated, 32).ok());
  auto outside = ico;
  outside[18] = 0xff;  // offset beyond the file
  EXPECT_FALSE(load_icon_from_ico(outside, 32).ok());
  auto bad_png = ico;
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::copy(std::begin(png), std::end(png), bad_png.begin() + 22);
  EXPECT_FALSE(load_icon_from_ico(bad_png, 32).ok());
}

}  // namespace
