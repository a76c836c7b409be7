#include "writers/webp/webp_writer.h"

void write_webp(const std::string&, const std::vector<unsigned char>&, std::vector<unsigned char>&, unsigned, unsigned, uint64_t, lodepng::State*, SortParams*, file_flags*) {}
