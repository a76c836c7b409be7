#include "transforms/resize.h"

void resize_image(std::vector<unsigned char>&, unsigned&, unsigned&, lodepng::State*, file_flags*) {}
