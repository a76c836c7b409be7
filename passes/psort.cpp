#include "passes/psort.h"

void psort_group(std::vector<unsigned char>&, std::vector<unsigned char>&, std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, SortParams*, file_flags*) {}

void psort_all(std::vector<unsigned char>&, std::vector<unsigned char>&, std::vector<unsigned char>&, unsigned, unsigned, lodepng::State*, SortParams*, file_flags*) {}
