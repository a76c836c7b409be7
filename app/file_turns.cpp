/*
 * Lets at most one turn at a time hold any given file id. A constructor waits on one global
 * condition variable until none of its ids is in the shared held list, then adds them all; the
 * destructor removes them and wakes every waiter.
 */
#include "app/file_turns.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// The files being worked on now: a few per worker, so a plain list.
std::mutex g_mutex;
std::condition_variable g_released;
std::vector<platform::file_id> g_held;

bool any_held(const std::vector<platform::file_id>& ids) {
    return std::any_of(ids.begin(), ids.end(),
                       [](const platform::file_id& id) { return std::find(g_held.begin(), g_held.end(), id) != g_held.end(); });
}

}  // namespace

file_turn::file_turn(std::vector<platform::file_id> ids) : ids_(std::move(ids)) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_released.wait(lock, [this] { return !any_held(ids_); });
    g_held.insert(g_held.end(), ids_.begin(), ids_.end());
}

file_turn::~file_turn() {
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        for (const platform::file_id& id : ids_) g_held.erase(std::find(g_held.begin(), g_held.end(), id));
    }
    // Notified after the lock is released; every waiter then rechecks its own ids.
    g_released.notify_all();
}
