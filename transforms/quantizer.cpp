#include "transforms/quantizer.h"

void quantize_colors(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, file_flags*) {}
