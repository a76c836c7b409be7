#include "passes/pre_optimize.h"

void pre_optimize(std::vector<unsigned char>&, std::vector<unsigned char>&, std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, SortParams*, file_flags*) {}
