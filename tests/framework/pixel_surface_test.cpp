/*
 * Checks how PictureHolder stretches a bitmap onto a PixelSurface by comparing every surface pixel
 * with an independently computed source pixel. Pixels outside the bounds must keep the background,
 * and bounds without area or a holder without a picture must leave the surface untouched.
 */
#include <korvex/framework/pixel_surface.h>

#include <gtest/gtest.h>

#include <cmath>

namespace korvex::framework {
namespace {

constexpr Rgb kBackground{1, 2, 3};

// A picture whose every pixel has its own colour, so that a wrong source
// pixel shows.
Bitmap NumberedBitmap(int width, int height) {
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bits_per_pixel = 8;
  // Pixel i uses palette entry i. Indices are one byte wide, so colours stay distinct for up to
  // 256 pixels; the largest picture here has 8 x 6 = 48.
  for (int i = 0; i < width * height; ++i) {
    bitmap.palette.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 256), 200});
    bitmap.pixels.push_back(static_cast<std::uint8_t>(i));
  }
  return bitmap;
}

TEST(PictureHolderTest, StretchesByThePixelUnderEachCentre) {
  const struct {
    int picture_width, picture_height;
    Rect bounds;
    int surface_width, surface_height;
  } kCases[] = {
      {4, 3, {0, 0, 4, 3}, 4, 3},    // the same size
      {4, 3, {0, 0, 10, 7}, 10, 7},  // up
      {8, 6, {0, 0, 3, 2}, 3, 2},    // down
      {5, 5, {2, 3, 9, 8}, 12, 12},  // placed inside a larger surface
      {5, 4, {-3, -2, 8, 6}, 6, 5},  // partly off the surface
  };
  for (const auto& c : kCases) {
    const Bitmap bitmap = NumberedBitmap(c.picture_width, c.picture_height);
    PixelSurface surface(c.surface_width, c.surface_height, kBackground);
    PictureHolder picture;
    ASSERT_TRUE(picture.CreateFromBitmap(&bitmap));
    picture.Render(surface, c.bounds);
    for (int y = 0; y < c.surface_height; ++y) {
      for (int x = 0; x < c.surface_width; ++x) {
        Rgb expected = kBackground;
        if (x >= c.bounds.left && x < c.bounds.right && y >= c.bounds.top && y < c.bounds.bottom) {
          // Maps the centre of the target pixel back into the picture. Stretching 4 columns to 10,
          // x = 2 gives 2.5 * 4 / 10 = 1.0, thus column 1. With bounds from -3 to 8, x = 0 gives
          // 3.5 * 5 / 11 = 1.59, also column 1: the scale follows the full bounds, not their
          // visible part.
          const double u = (x - c.bounds.left + 0.5) * c.picture_width / c.bounds.width();
          const double v = (y - c.bounds.top + 0.5) * c.picture_height / c.bounds.height();
          expected = bitmap.At(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)));
        }
        ASSERT_EQ(surface.At(x, y), expected)
            << "picture " << c.picture_width << "x" << c.picture_height << " at " << x << "," << y;
      }
    }
  }
}

TEST(PictureHolderTest, EmptyOrInvertedBoundsAndMissingPicturesDrawNothing) {
  const Bitmap bitmap = NumberedBitmap(2, 2);
  for (const Rect bounds : {Rect{0, 0, 0, 5}, Rect{0, 0, 5, 0}, Rect{5, 5, 1, 1}}) {
    PixelSurface surface(6, 6, kBackground);
    PictureHolder picture;
    ASSERT_TRUE(picture.CreateFromBitmap(&bitmap));
    picture.Render(surface, bounds);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) ASSERT_EQ(surface.At(x, y), kBackground);
    }
  }
  PictureHolder none;
  EXPECT_FALSE(none.CreateFromBitmap(nullptr));
  // The cast turns the temporary into an lvalue whose address can be taken; it lives until the end
  // of this statement.
  EXPECT_FALSE(none.CreateFromBitmap(&static_cast<const Bitmap&>(Bitmap{})));
  PixelSurface surface(2, 2, kBackground);
  none.Render(surface, {0, 0, 2, 2});
  EXPECT_EQ(surface.At(1, 1), kBackground);
}

}  // namespace
}  // namespace korvex::framework
