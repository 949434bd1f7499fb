#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Larkspur::RealStack
{
/** A thread that may sit in a blocking read or write on a FunctionFS
    endpoint file. Those wait for the host for as long as it takes, and
    neither closing the file nor poll() ends them; a signal does: the kernel
    dequeues the request and the call fails with EINTR. stop() signals the
    thread until its loop has seen the stop and ended.

    The loop is given a flag to look at before each blocking call; a signal
    that comes before the call is made is sent again. */
class InterruptibleThread
{
public:
    InterruptibleThread() = default;
    ~InterruptibleThread();

    void start (std::function<void (const std::atomic<bool>& stopping)> loop);

    /** Wakes a blocking call on the thread without stopping it: the call
        fails with EINTR and the loop goes on. */
    void interrupt();

    void stop();

    bool isRunning() const noexcept { return running; }

private:
    std::thread thread;
    std::atomic<bool> stopping{ false };
    std::atomic<bool> running{ false };
    std::mutex mutex;
    std::condition_variable ended;
};
} // namespace Larkspur::RealStack
