/*
 * Keeps callbacks under rising ids and runs them with a recursive mutex held, so a callback can
 * call back into the list.
 */
#include "simulator/CallbackList.h"

#include <algorithm>

namespace Larkspur
{
int CallbackList::add (std::function<void()> callback)
{
    const std::lock_guard lock (mutex);
    entries.push_back ({ nextId, std::move (callback) });
    return nextId++;
}

void CallbackList::remove (int id)
{
    // Waits for a callAll() on another thread: it holds the mutex throughout.
    const std::lock_guard lock (mutex);
    entries.erase (std::remove_if (entries.begin(), entries.end(), [id] (const Entry& e) { return e.id == id; }), entries.end());
}

void CallbackList::callAll()
{
    const std::lock_guard lock (mutex);
    // The copy keeps the loop valid when a callback changes entries; one added now waits for the
    // next round.
    const auto snapshot = entries;

    for (const auto& entry : snapshot)
    {
        const bool stillThere =
            std::any_of (entries.begin(), entries.end(), [&entry] (const Entry& e) { return e.id == entry.id; });

        if (stillThere)
            entry.callback();
    }
}
} // namespace Larkspur
