#include "writers/svgz_reader.h"

void read_svgz(const std::string&, const std::string&, uint64_t) {}
