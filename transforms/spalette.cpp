#include "transforms/spalette.h"

void spalette_convert(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, SortParams*, file_flags*) {}
