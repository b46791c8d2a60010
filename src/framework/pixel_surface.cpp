/*
 * Stores pixels row by row and stretches a borrowed bitmap onto them. CreateFromBitmap keeps just
 * the pointer, after refusing null or empty bitmaps, so Render need not check the bitmap's size
 * again.
 */
#include <korvex/framework/pixel_surface.h>

#include <algorithm>
#include <cstdint>

namespace korvex::framework {

// width_ and height_ are declared before pixels_, so the clamped sizes are ready when pixels_ is
// sized.
PixelSurface::PixelSurface(int width, int height, Rgb fill)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), fill) {}

void PixelSurface::Set(int x, int y, Rgb colour) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[Index(x, y)] = colour;
}

bool PictureHolder::CreateFromBitmap(const Bitmap* bitmap) {
  if (bitmap == nullptr || bitmap->width <= 0 || bitmap->height <= 0) return false;
  bitmap_ = bitmap;
  return true;
}

void PictureHolder::Render(PixelSurface& surface, const Rect& bounds) const {
  if (bitmap_ == nullptr || bounds.width() <= 0 || bounds.height() <= 0) return;
  const std::int64_t width = bounds.width();
  const std::int64_t height = bounds.height();
  // Only the part of the bounds that lies on the surface is visited.
  const int first_x = std::max(bounds.left, 0);
  const int last_x = std::min(bounds.right, surface.width());
  const int first_y = std::max(bounds.top, 0);
  const int last_y = std::min(bounds.bottom, surface.height());
  // With a bitmap 2 rows high and bounds 4 high, rows 0 to 3 give 2/8, 6/8, 10/8 and 14/8, so
  // picture rows 0, 0, 1 and 1. The odd factor stays below 2 * height, so the result never reaches
  // the bitmap's height.
  for (int y = first_y; y < last_y; ++y) {
    // The centre of row (y - top) lies at (2 (y - top) + 1) / (2 height) of
    // the picture's height.
    const auto source_y =
        static_cast<int>((2 * static_cast<std::int64_t>(y - bounds.top) + 1) * bitmap_->height / (2 * height));
    for (int x = first_x; x < last_x; ++x) {
      const auto source_x =
          static_cast<int>((2 * static_cast<std::int64_t>(x - bounds.left) + 1) * bitmap_->width / (2 * width));
      surface.Set(x, y, bitmap_->At(source_x, source_y));
    }
  }
}

}  // namespace korvex::framework
