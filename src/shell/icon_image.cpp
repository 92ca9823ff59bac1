/*
 * Turns icon file bytes into top-down RGBA pixels. load_icon_from_ico walks the .ico directory and
 * picks the entry whose edge best fits the wanted size. It hands that entry's bytes to decode_png
 * when they start with the PNG signature, and to decode_bitmap otherwise. decode_bitmap flips the
 * bottom-up colour rows and expands the 1-bit mask to one value per pixel, leaving the
 * BGRA-to-RGBA swap and the choice of alpha source to icon_from_bgra. decode_png goes through
 * gdk-pixbuf and copies its rows, which may be padded, into a tight RGBA buffer.
 */
#include "shell/icon_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstring>

#include "shell/glib_ptr.h"

namespace tracker::shell {

namespace {

// These readers do no bounds checks; every caller checks the span's size first.
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

Result<IconImage> decode_png(std::span<const std::uint8_t> data) {
  const ObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return make_error("no PNG reader");
  ErrorPtr error;
  // The pixbuf is complete only once both the write of the whole buffer and the close succeed.
  bool ok = gdk_pixbuf_loader_write(loader.get(), data.data(), data.size(), error.out()) &&
            gdk_pixbuf_loader_close(loader.get(), error.out());
  if (!ok) {
    std::string why = message_or(error, "unreadable PNG");
    // why keeps the message of whichever step failed; this further close discards its own error.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return make_error("icon image: " + why);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  IconImage image;
  // A null pixbuf means the loader produced no image; only 8-bit samples are accepted.
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return make_error("icon image: unsupported PNG");
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  image.rgba.resize(std::size_t{4} * image.width * image.height);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The stride can exceed width times channels, so rows are addressed through it. In a 10-wide
      // RGB image with stride 32, pixel (2,1) is read at byte 32 + 6 = 38. A 3-channel image gets
      // alpha 255.
      const guchar* p = pixels + y * stride + x * channels;
      std::uint8_t* q = &image.rgba[(std::size_t(y) * image.width + std::size_t(x)) * 4];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = channels == 4 ? p[3] : 255;
    }
  }
  return image;
}

// A 32-bit bitmap entry: header, colour rows bottom-up, then the 1-bit mask rows bottom-up (each row padded
// to 4 bytes).
Result<IconImage> decode_bitmap(std::span<const std::uint8_t> data) {
  // The first 40 bytes cover every field read below: header size at 0, width at 4, height at 8 and
  // bits per pixel at 14.
  if (data.size() < 40) return make_error("icon image: truncated bitmap header");
  const std::uint32_t header = le32(data, 0);
  const auto width = static_cast<std::int32_t>(le32(data, 4));
  const auto double_height = static_cast<std::int32_t>(le32(data, 8));
  const std::uint32_t bits = le16(data, 14);
  // The stored height counts the colour rows and the mask rows together, hence the halving below.
  // The size caps bound the buffers allocated from these fields.
  if (header < 40 || width <= 0 || double_height <= 0 || width > 1024 || double_height > 2048 || bits != 32) {
    return make_error("icon image: unsupported bitmap");
  }
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(double_height / 2);
  const std::size_t colour_size = std::size_t{4} * w * h;
  // Mask rows are padded to whole 32-bit words: width 20 needs 4 bytes a row, and width 48 needs
  // 8.
  const std::size_t mask_stride = ((w + 31) / 32) * 4;
  const std::size_t mask_size = mask_stride * h;
  // Only the colour rows must be present. A file cut short inside the mask still decodes, just
  // without a mask.
  if (data.size() < header + colour_size) return make_error("icon image: truncated bitmap");
  std::vector<std::uint8_t> bgra(colour_size);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Output row y takes stored row h-1-y, which turns the bottom-up rows top-down. Colour rows
    // need no padding at 4 bytes a pixel.
    std::memcpy(&bgra[std::size_t{4} * w * y], &data[header + std::size_t{4} * w * (h - 1 - y)],
                std::size_t{4} * w);
  }
  std::vector<std::uint8_t> mask;
  // Without the mask bytes, mask stays empty and icon_from_bgra keeps the colour pixels' own
  // alpha.
  if (data.size() >= header + colour_size + mask_size) {
    mask.assign(colour_size, 0);
    const std::size_t base = header + colour_size;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t byte = data[base + mask_stride * (h - 1 - y) + x / 8];
        // Bits run most significant first, so pixel x is bit 7 - x%8 of byte x/8; x = 9 reads bit
        // 6 of byte 1. A set bit fills the mask pixel with 255 (transparent), a clear bit with 0.
        const bool transparent = (byte >> (7 - x % 8)) & 1;
        std::memset(&mask[(std::size_t(y) * w + x) * 4], transparent ? 255 : 0, 4);
      }
    }
  }
  return icon_from_bgra(std::move(bgra), mask, w, h);
}

}  // namespace

IconImage icon_from_bgra(std::vector<std::uint8_t> bgra, std::span<const std::uint8_t> mask_bgra,
                         std::uint32_t width, std::uint32_t height) {
  // The count is clamped to what the buffer holds, so a short bgra is never read past its end.
  const std::size_t pixels = std::min<std::size_t>(bgra.size() / 4, std::size_t{width} * height);
  bool any_alpha = false;
  // The scan stops at the first nonzero alpha; a single such pixel means the colour data carries
  // its own transparency and the mask is ignored.
  for (std::size_t i = 0; i < pixels && !any_alpha; ++i) any_alpha = bgra[i * 4 + 3] != 0;
  if (!any_alpha && !mask_bgra.empty()) {
    const std::size_t both = std::min(pixels, mask_bgra.size() / 4);
    // A mask byte of 0 gives alpha 255; anything else gives 0.
    for (std::size_t i = 0; i < both; ++i) bgra[i * 4 + 3] = mask_bgra[i * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA.
  for (std::size_t i = 0; i < pixels; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  return IconImage{std::move(bgra), width, height};
}

Result<IconImage> load_icon_from_ico(std::span<const std::uint8_t> ico, std::uint32_t size) {
  // Bytes 0–1 must read 0 and bytes 2–3 must read 1. Bytes 4–5 give the entry count, and each
  // directory entry takes 16 bytes.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return make_error("not an icon file");
  const std::uint32_t count = le16(ico, 4);
  if (count == 0 || ico.size() < 6 + std::size_t{16} * count)
    return make_error("icon file: truncated directory");
  std::size_t best = count;
  std::uint32_t best_size = 0;
  // The first entry is always taken and an exact match is never replaced. Otherwise the best moves
  // up towards size, or down to the smallest edge still at least size. Wanting 32 from 16, 48, 32
  // goes 16, then 48, then 32; from 64, 48 it ends on 48; from 16, 24 it ends on 24.
  auto better = [&](std::uint32_t candidate) {
    if (best == count) return true;
    if (best_size == size) return false;
    if (candidate == size) return true;
    if (best_size < size) return candidate > best_size;  // grow towards the wanted size
    return candidate >= size && candidate < best_size;   // the smallest that is large enough
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + std::size_t{16} * i;
    // A stored width byte of 0 stands for 256.
    const std::uint32_t edge = ico[at] == 0 ? 256 : ico[at];
    if (better(edge)) {
      best = i;
      best_size = edge;
    }
  }
  const std::size_t at = 6 + std::size_t{16} * best;
  const std::uint32_t length = le32(ico, at + 8);
  const std::uint32_t offset = le32(ico, at + 12);
  // The test is written as length > size - offset so that offset + length cannot overflow.
  if (offset > ico.size() || length > ico.size() - offset)
    return make_error("icon file: image outside the file");
  const auto data = ico.subspan(offset, length);
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  // Entry bytes that begin with the PNG signature are decoded as PNG; everything else is read as a
  // bitmap.
  if (data.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), data.begin())) {
    return decode_png(data);
  }
  return decode_bitmap(data);
}

Result<IconImage> load_icon_png(std::span<const std::uint8_t> png) {
  return decode_png(png);
}

}  // namespace tracker::shell
