#include "module/korvex_draw.h"

#include <optional>

#include "module/korvex_resources.h"
#include "framework/module_state.h"

namespace korvex {

void DrawKorvexControl(platform::PixelSurface& surface, const platform::Rect& bounds,
                       const platform::Rect& /*invalid*/) {
  const platform::ResourceTable* module = platform::FindResourceHandle(platform::ResourceType::kBitmap, IDB_KORVEX);
  if (module == nullptr) return;
  std::optional<platform::Bitmap> bitmap = platform::LoadBitmap(*module, IDB_KORVEX);
  if (!bitmap) return;
  platform::PictureHolder picture;
  if (picture.CreateFromBitmap(&*bitmap)) picture.Render(surface, bounds);
  // The picture goes before the bitmap it was made from.
  picture.Release();
  bitmap.reset();
}

}  // namespace korvex
