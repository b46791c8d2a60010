#pragma once
// A device context of our own: an RGB pixel surface that drawing code
// paints into, and the picture object that renders a bitmap onto it.

#include <cstddef>
#include <vector>

#include <korvex/framework/resources.h>

namespace korvex::framework {

// Left and top inside, right and bottom outside, as the system's rectangles.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

class PixelSurface {
 public:
  PixelSurface(int width, int height, Rgb fill = {});
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb At(int x, int y) const { return pixels_[Index(x, y)]; }
  // Pixels outside the surface are clipped away.
  void Set(int x, int y, Rgb colour);

 private:
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x);
  }
  int width_;
  int height_;
  std::vector<Rgb> pixels_;
};

// A picture made from a bitmap that the caller keeps owning: the bitmap must
// outlive the picture.
class PictureHolder {
 public:
  PictureHolder() = default;
  // No palette is taken, as palette bitmaps carry their own; the bitmap is
  // never handed over.
  bool CreateFromBitmap(const Bitmap* bitmap);
  void Release() { bitmap_ = nullptr; }
  bool has_picture() const { return bitmap_ != nullptr; }

  // Draws the whole picture stretched to fill `bounds`: each pixel takes the
  // picture pixel under its centre. An empty or inverted rectangle draws
  // nothing.
  void Render(PixelSurface& surface, const Rect& bounds) const;

 private:
  const Bitmap* bitmap_ = nullptr;
};

}  // namespace korvex::framework
