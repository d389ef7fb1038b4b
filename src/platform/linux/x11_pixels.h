#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

// Turns the server's 32-bit Z-format pixels (0xAARRGGBB in the server's byte order) into the PNG's
// RGB or RGBA bytes. A depth-32 window's colours are premultiplied by their alpha, as X's Render
// extension keeps them, while PNG stores straight colour: translucent pixels are divided back, or they
// would come out too dark.
void convertServerPixels(const std::uint8_t* source, std::size_t pixels, bool alpha,
                         bool leastSignificantFirst, std::uint8_t* out);

}  // namespace vek
