// Files of one run that are one file under several names (hard links) are
// never worked on at the same time.
#pragma once

#include "platform/files.h"

// Held while one name of the file `id` is worked on: made, it waits until no
// other worker holds that file; destroyed, it lets the next one go. A file
// holds one turn at a time and waits for one only while it holds none, so
// turns cannot wait on each other in a circle.
class file_turn {
public:
    explicit file_turn(const platform::file_id& id);
    ~file_turn();
    file_turn(const file_turn&) = delete;
    file_turn& operator=(const file_turn&) = delete;

private:
    platform::file_id id_;
};
