#pragma once

#include "tests/alsaseq/SeqEvent.h"

#include <deque>

namespace Larkspur
{
/** The input FIFO of one user client, with the kernel's limits
    (seq_fifo.c, seq_memory.c): events wait in a pool of cells, one per
    28 bytes (an event takes one for its record and more for its data).

    - An event whose data needs as many cells as the pool holds can never
      fit: ENOMEM. One that does not fit now: EAGAIN (the kernel never waits
      here). Either way the event is dropped and the FIFO marked as overrun.
    - The next read() of an overrun FIFO throws away everything queued and
      fails with ENOSPC, once.
    - read() hands out whole events while they fit in the reader's buffer;
      when not even the first fits, EAGAIN, as when nothing is queued. */
class ClientFifo
{
public:
    /** SNDRV_SEQ_DEFAULT_CLIENT_EVENTS; SET_CLIENT_POOL may change it. */
    static constexpr int defaultPoolCells = 200;
    /** SNDRV_SEQ_MAX_CLIENT_EVENTS: the most SET_CLIENT_POOL accepts. */
    static constexpr int maxPoolCells = 2000;

    explicit ClientFifo (int poolCells = defaultPoolCells);

    /** 0, or ENOMEM / EAGAIN when the event was dropped. */
    int push (const SeqEvent& event);

    /** What read() into a buffer of this size gives. */
    struct ReadResult
    {
        long bytes = 0;
        int error = 0;
    };

    ReadResult read (uint8_t* buffer, size_t size);

    /** A new pool size; what was queued is lost, as in the kernel. */
    void resize (int poolCells);
    void clear();

    bool isEmpty() const noexcept { return events.empty(); }
    int eventCount() const noexcept { return static_cast<int> (events.size()); }
    int poolCells() const noexcept { return poolSize; }
    int freeCells() const noexcept { return poolSize - usedCells; }
    bool isOverrun() const noexcept { return overrun; }

private:
    int poolSize;
    int usedCells = 0;
    bool overrun = false;
    std::deque<SeqEvent> events;
};
} // namespace Larkspur
