/*
 * Keeps up to width cases going: the calling thread fills free slots, then sleeps until workers
 * report finished indices, joins those and erases their entries. Only finished is shared under the
 * lock; the map and next stay with the calling thread.
 */
#include "tests/sweep/RigPool.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Larkspur::Testing
{
void runOnFreshRigs (int caseCount,
                     int width,
                     const std::function<std::unique_ptr<UpdateRig>()>& makeRig,
                     const std::function<void (int index, UpdateRig& rig)>& runCase)
{
    struct Running
    {
        std::unique_ptr<UpdateRig> rig;
        std::thread thread;
    };

    std::mutex lock;
    std::condition_variable ended;
    std::vector<int> finished;
    std::map<int, Running> running;
    int next = 0;

    // With 3 cases and width 2, cases 0 and 1 start; if 1 ends first, 2 starts while 0 still runs.
    // A width below 1 would start nothing and wait forever.
    while (next < caseCount || ! running.empty())
    {
        if (next < caseCount && static_cast<int> (running.size()) < width)
        {
            const auto index = next++;
            auto& slot = running[index];
            slot.rig = makeRig();
            // index and the rig pointer are copied, so the worker never touches the map while it
            // changes.
            slot.thread = std::thread (
                [&, index, rig = slot.rig.get()]
                {
                    runCase (index, *rig);
                    const std::lock_guard guard (lock);
                    finished.push_back (index);
                    ended.notify_one();
                });
            continue;
        }

        std::vector<int> done;
        {
            std::unique_lock guard (lock);
            ended.wait (guard, [&] { return ! finished.empty(); });
            done.swap (finished);
        }

        // Joined and torn down here, on the message thread.
        for (const auto index : done)
        {
            running[index].thread.join();
            running.erase (index);
        }
    }
}
} // namespace Larkspur::Testing
