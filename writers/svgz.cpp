#include "writers/svgz.h"

void write_svgz(const std::string&, std::vector<unsigned char>&, unsigned, unsigned, uint64_t, file_flags*) {}
