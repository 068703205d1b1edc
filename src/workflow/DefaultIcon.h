#pragma once

#include <QImage>

// The embedded "defaulticon" picture drawn at 512 × 512 pixels (ARGB32, transparent where the
// picture is); a null image when the resource cannot be drawn.
QImage defaultIconImage();
