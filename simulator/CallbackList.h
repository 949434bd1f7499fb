#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace Larkspur
{
/** Callbacks that can be removed at any time from any thread: once remove()
    has returned, the callback is not running and will not run again. A
    callback may add or remove callbacks itself. */
class CallbackList
{
public:
    int add (std::function<void()> callback);
    void remove (int id);
    void callAll();

private:
    struct Entry
    {
        int id;
        std::function<void()> callback;
    };

    std::recursive_mutex mutex;
    std::vector<Entry> entries;
    int nextId = 1;
};
} // namespace Larkspur
