#include "transforms/alpha_ops.h"

void alpha_ops(const char*, std::vector<unsigned char>&, std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, const SortParams*, file_flags*) {}
