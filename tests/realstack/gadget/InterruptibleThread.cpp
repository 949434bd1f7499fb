#include "tests/realstack/gadget/InterruptibleThread.h"

#include <chrono>
#include <csignal>
#include <pthread.h>

namespace Larkspur::RealStack
{
namespace
{
/** A real-time signal no library in these processes uses; its handler does
    nothing, and without SA_RESTART the call it lands in fails with EINTR. */
constexpr int signalAboveRtMin = 5;

/** How often a thread that has not ended yet is signalled again. */
constexpr auto resignalPeriod = std::chrono::milliseconds (5);

int interruptSignal() { return SIGRTMIN + signalAboveRtMin; }

void installHandler()
{
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        struct sigaction action = {};
                        action.sa_handler = [] (int) {};
                        sigemptyset (&action.sa_mask);
                        action.sa_flags = 0;
                        sigaction (interruptSignal(), &action, nullptr);
                    });
}
} // namespace

InterruptibleThread::~InterruptibleThread() { stop(); }

void InterruptibleThread::start (std::function<void (const std::atomic<bool>& stopping)> loop)
{
    installHandler();
    stop();
    stopping = false;
    running = true;
    thread = std::thread (
        [this, body = std::move (loop)]
        {
            body (stopping);
            const std::lock_guard lock (mutex);
            running = false;
            ended.notify_all();
        });
}

void InterruptibleThread::interrupt()
{
    if (running && thread.joinable())
        pthread_kill (thread.native_handle(), interruptSignal());
}

void InterruptibleThread::stop()
{
    if (! thread.joinable())
        return;

    stopping = true;
    std::unique_lock lock (mutex);

    while (running)
    {
        pthread_kill (thread.native_handle(), interruptSignal());
        ended.wait_for (lock, resignalPeriod);
    }

    lock.unlock();
    thread.join();
}
} // namespace Larkspur::RealStack
