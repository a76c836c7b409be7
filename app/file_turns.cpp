#include "app/file_turns.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// The files being worked on now: at most one per worker, so a plain list.
std::mutex g_mutex;
std::condition_variable g_released;
std::vector<platform::file_id> g_held;

}  // namespace

file_turn::file_turn(const platform::file_id& id) : id_(id) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_released.wait(lock, [&] { return std::find(g_held.begin(), g_held.end(), id) == g_held.end(); });
    g_held.push_back(id);
}

file_turn::~file_turn() {
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_held.erase(std::find(g_held.begin(), g_held.end(), id_));
    }
    g_released.notify_all();
}
