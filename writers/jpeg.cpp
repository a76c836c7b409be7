#include "writers/jpeg.h"

void write_jpeg(const std::string&, std::vector<unsigned char>&, unsigned, unsigned, uint64_t, file_flags*) {}
