/*
 * Finds the control's bitmap in the module's resources, loads it and renders it through a
 * temporary picture.
 */
#include <korvex/module/korvex_draw.h>

#include <optional>

#include <korvex/module/korvex_resources.h>
#include <korvex/framework/module_state.h>

namespace korvex {

void DrawKorvexControl(framework::PixelSurface& surface, const framework::Rect& bounds,
                       const framework::Rect& /*invalid*/) {
  const framework::ResourceTable* module = framework::FindResourceHandle(framework::ResourceType::kBitmap, IDB_KORVEX);
  // A missing resource, like a bitmap that fails to load, ends the call with nothing drawn and no
  // error reported.
  if (module == nullptr) return;
  std::optional<framework::Bitmap> bitmap = framework::LoadBitmap(*module, IDB_KORVEX);
  if (!bitmap) return;
  framework::PictureHolder picture;
  // A failed creation only skips the rendering; the release below runs either way.
  if (picture.CreateFromBitmap(&*bitmap)) picture.Render(surface, bounds);
  // The picture goes before the bitmap it was made from.
  picture.Release();
  bitmap.reset();
}

}  // namespace korvex
