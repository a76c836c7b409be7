#include "transforms/grayscale.h"

void to_grayscale(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, file_flags*) {}
