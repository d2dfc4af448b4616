// Bitmap fonts for plate lettering, beyond caps7() (declared in canvas.hpp).
#pragma once

#include "canvas.hpp"

namespace painter {

// Serif capitals 9 pixels tall, 7 wide, one blank column apart: the engraved
// UP/DN marks of a trim wheel. Holds only D, N, P and U.
const Font& serif9();

}  // namespace painter
