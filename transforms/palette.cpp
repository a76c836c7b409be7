#include "transforms/palette.h"

void palette_convert(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, SortParams*, file_flags*) {}
