// Files of one run that are one file under several names (hard links) are
// never worked on at the same time.
#pragma once

#include <vector>

#include "platform/files.h"

// Held while one file of the run is worked on, for the files it reads and
// writes (its input, and every existing output that has other names):
// made, it waits until no other worker holds any of them, then holds them
// all; destroyed, it lets the next one go. A worker takes all its turns at
// once and waits only while it holds none, so turns cannot wait on each
// other in a circle.
class file_turn {
public:
    explicit file_turn(std::vector<platform::file_id> ids);
    ~file_turn();
    file_turn(const file_turn&) = delete;
    file_turn& operator=(const file_turn&) = delete;

private:
    std::vector<platform::file_id> ids_;
};
