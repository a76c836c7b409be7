#include "transforms/rotate_crop.h"

void rotate_image(std::vector<unsigned char>&, unsigned&, unsigned&, lodepng::State*, file_flags*) {}

void auto_crop(std::vector<unsigned char>&, unsigned&, unsigned&, lodepng::State*, file_flags*) {}
