// The parts of the canvas that do not depend on the drawing library: the
// font table and reading the window icon out of an .ico file.
#include "ui/canvas.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace ui {

FontSpec fontSpec(FontName font) {
  switch (font) {
    case FontName::title: return {"Segoe UI", 27, 600};
    case FontName::label: return {"Segoe UI", 18, 500};
    case FontName::small: return {"Segoe UI", 14, 400};
    case FontName::smallBold: return {"Segoe UI", 14, 700};
    case FontName::button: return {"Segoe UI", 19, 600};
    case FontName::section: return {"Segoe UI", 23, 600};
    case FontName::brand: return {"Segoe UI", 24, 700};
    case FontName::lcd: return {"Consolas", 20, 500};
  }
  // Reached only by a value outside the enumeration, since the switch returns for the named fonts.
  return {"Segoe UI", 18, 400};
}

Image::Image(int width, int height, std::vector<uint32_t> premultipliedArgb)
    : width_(width), height_(height), pixels_(std::move(premultipliedArgb)) {
  // A pixel count that does not match the size empties the image, so drawing code can rely on
  // width x height pixels being there.
  if (width_ <= 0 || height_ <= 0 ||
      pixels_.size() != static_cast<size_t>(width_) * static_cast<size_t>(height_)) {
    width_ = height_ = 0;
    pixels_.clear();
  }
}

namespace {

// Built from single bytes, so neither the host's byte order nor the alignment of `p` matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A 32-bit BGRA DIB as icons store it: BITMAPINFOHEADER with twice the
// height (colour rows then the AND mask), rows bottom-up. Only the colour
// rows are used; their alpha is straight, so it is premultiplied here.
base::Result<Image> decodeIconDIB(std::span<const uint8_t> d) {
  // 40 bytes is a whole BITMAPINFOHEADER, so the fixed-offset reads below stay inside the data.
  if (d.size() < 40) return base::fail("imagem do ícone truncada");
  const uint32_t headerSize = le32(d.data());
  const int32_t width = static_cast<int32_t>(le32(d.data() + 4));
  const int32_t doubleHeight = static_cast<int32_t>(le32(d.data() + 8));
  const uint16_t bits = le16(d.data() + 14);
  const uint32_t compression = le32(d.data() + 16);
  if (headerSize < 40 || headerSize > d.size()) return base::fail("imagem do ícone inválida");
  if (bits != 32 || compression != 0) return base::fail("imagem do ícone não é de 32 bits");
  // The limits keep the pixel array at 1024 x 1024 x 4 bytes or less. A negative height, which
  // marks a top-down DIB, is refused here too.
  if (width <= 0 || width > 1024 || doubleHeight <= 0 || doubleHeight > 2048)
    return base::fail("tamanho de ícone inválido");
  // A stored height of 64 means 32 colour rows; a stored 1 gives 0 rows, which the next test
  // refuses.
  const int height = doubleHeight / 2;
  // The AND mask is not counted, so an entry whose mask is cut short still decodes.
  const size_t need = headerSize + static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (height <= 0 || need > d.size()) return base::fail("imagem do ícone truncada");

  std::vector<uint32_t> px(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Flips the rows: with 32 rows, y = 0 reads stored row 31.
    const uint8_t* row = d.data() + headerSize + static_cast<size_t>(height - 1 - y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const uint32_t b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2], a = row[4 * x + 3];
      // Adding 127 rounds to nearest: v = 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha
      // 255 leaves v as it is and alpha 0 gives 0.
      const auto pre = [a](uint32_t v) { return (v * a + 127) / 255; };
      px[static_cast<size_t>(y) * width + x] = (a << 24) | (pre(r) << 16) | (pre(g) << 8) | pre(b);
    }
  }
  return Image(width, height, std::move(px));
}

}  // namespace

base::Result<Image> Image::loadIcon(const std::string& path, int size) {
  // UTF-8 in, whatever the system's narrow code page is.
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!in) return base::fail("não foi possível abrir o ícone " + path);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 6 || le16(data.data()) != 0 || le16(data.data() + 2) != 1)
    return base::fail("arquivo de ícone inválido: " + path);
  const unsigned count = le16(data.data() + 4);
  // The directory is 6 bytes plus 16 per entry. Requiring the full table here lets the loop read
  // entries without further checks.
  if (count == 0 || data.size() < 6 + 16 * static_cast<size_t>(count))
    return base::fail("arquivo de ícone inválido: " + path);

  // Closest size wins; on a tie the larger image, which scales down better.
  int best = -1;
  int bestDistance = std::numeric_limits<int>::max();
  int bestSize = 0;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* e = data.data() + 6 + 16 * i;
    // The width byte cannot hold 256, so the format stores it as 0. The height byte is not looked
    // at.
    const int s = e[0] == 0 ? 256 : e[0];
    const int distance = std::abs(s - size);
    // For size 40 with images of 32 and 48, both distances are 8 and the 48 wins, whichever comes
    // first.
    if (distance < bestDistance || (distance == bestDistance && s > bestSize)) {
      best = static_cast<int>(i);
      bestDistance = distance;
      bestSize = s;
    }
  }
  const uint8_t* e = data.data() + 6 + 16 * best;
  const uint32_t length = le32(e + 8);
  const uint32_t offset = le32(e + 12);
  // Subtracting after the offset check avoids adding two 32-bit values from the file, a sum that
  // could wrap and pass.
  if (offset > data.size() || length > data.size() - offset)
    return base::fail("arquivo de ícone truncado: " + path);
  const std::span<const uint8_t> entry(data.data() + offset, length);
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The entry's own first bytes tell its kind: a PNG signature, or else a bare DIB that starts
  // with its header.
  if (entry.size() >= 8 && std::memcmp(entry.data(), kPngSignature, 8) == 0) return decodePNG(entry);
  return decodeIconDIB(entry);
}

}  // namespace ui
