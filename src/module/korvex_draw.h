#pragma once
// The control's drawing: its toolbox bitmap, stretched to fill the bounds.
// Containers ask for it only at design time, since the control is
// invisible at run time.

#include <korvex/framework/pixel_surface.h>

namespace korvex {

// `invalid`, the part to repaint, is not needed: the whole picture is cheap.
void DrawKorvexControl(framework::PixelSurface& surface, const framework::Rect& bounds, const framework::Rect& invalid);

}  // namespace korvex
