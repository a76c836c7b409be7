#include "transforms/predicter.h"

void predictor_filter(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, file_flags*) {}
