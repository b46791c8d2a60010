#include <korvex/module/korvex_draw.h>

#include <gtest/gtest.h>

#include <korvex/module/korvex_resources.h>

namespace korvex {
namespace {

using framework::PixelSurface;
using framework::Rect;
using framework::Rgb;

constexpr Rgb kBackground{0x12, 0x34, 0x56};

// The bitmap pixel that lies under the centre of surface pixel (x, y) of a
// `bounds` rectangle, computed in floating point.
Rgb Expected(const framework::Bitmap& bitmap, const Rect& bounds, int x, int y) {
  const double u = (x - bounds.left + 0.5) / bounds.width() * bitmap.width;
  const double v = (y - bounds.top + 0.5) / bounds.height() * bitmap.height;
  return bitmap.At(static_cast<int>(u), static_cast<int>(v));
}

TEST(KorvexDrawTest, StretchesTheToolboxBitmapOverTheBounds) {
  const framework::Bitmap& bitmap = KorvexResources().bitmaps.at(IDB_KORVEX);
  ASSERT_EQ(bitmap.width, 16);
  ASSERT_EQ(bitmap.height, 15);
  const struct {
    int surface_width, surface_height;
    Rect bounds;
  } kCases[] = {
      {100, 100, {0, 0, 100, 100}},
      {16, 15, {0, 0, 16, 15}},
      {120, 90, {10, 20, 110, 70}},
      {50, 50, {-20, -10, 60, 40}},
  };
  for (const auto& c : kCases) {
    PixelSurface surface(c.surface_width, c.surface_height, kBackground);
    DrawKorvexControl(surface, c.bounds, {0, 0, 1, 1});
    for (int y = 0; y < c.surface_height; ++y) {
      for (int x = 0; x < c.surface_width; ++x) {
        const bool inside = x >= c.bounds.left && x < c.bounds.right && y >= c.bounds.top && y < c.bounds.bottom;
        ASSERT_EQ(surface.At(x, y), inside ? Expected(bitmap, c.bounds, x, y) : kBackground)
            << c.surface_width << "x" << c.surface_height << " at " << x << "," << y;
      }
    }
  }
}

TEST(KorvexDrawTest, EachBitmapPixelCoversItsShareOfAHundredByAHundred) {
  const framework::Bitmap& bitmap = KorvexResources().bitmaps.at(IDB_KORVEX);
  PixelSurface surface(100, 100, kBackground);
  DrawKorvexControl(surface, {0, 0, 100, 100}, {0, 0, 100, 100});
  // Column 0 of the bitmap covers x 0 to 5, column 1 x 6 to 11; row 1
  // covers y 7 to 12, row 2 y 13 to 19. The outline of the envelope
  // starts at column 1, row 2, on the grey.
  constexpr Rgb kGrey{0xC0, 0xC0, 0xC0};
  constexpr Rgb kBlack{0x00, 0x00, 0x00};
  EXPECT_EQ(surface.At(5, 13), kGrey);
  EXPECT_EQ(surface.At(6, 13), kBlack);
  EXPECT_EQ(surface.At(6, 12), kGrey);
  EXPECT_EQ(surface.At(0, 0), bitmap.At(0, 0));
  EXPECT_EQ(surface.At(99, 99), bitmap.At(15, 14));
  EXPECT_EQ(surface.At(72, 60), (Rgb{0xFF, 0x00, 0x00})) << "the stamp";
}

}  // namespace
}  // namespace korvex
