#include "transforms/posterize.h"

void posterize(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, file_flags*) {}
