#include "transforms/alpha_edges.h"

void alpha_edges(std::vector<unsigned char>&, unsigned, unsigned, file_flags*) {}
