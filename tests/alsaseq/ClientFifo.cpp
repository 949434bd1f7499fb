/*
 * Queues sequencer events for one client within a fixed number of pool cells. push either stores
 * an event or marks the queue overrun, and the next read then reports ENOSPC and drops everything,
 * events already stored included. Otherwise read copies out whole records in order and frees their
 * cells.
 */
#include "tests/alsaseq/ClientFifo.h"

#include <cerrno>

namespace Larkspur
{
ClientFifo::ClientFifo (int poolCells) : poolSize (poolCells) {}

int ClientFifo::push (const SeqEvent& event)
{
    int error = 0;

    if (event.dataCells() >= poolSize)
        error = ENOMEM;
    else if (event.cells() > freeCells())
        error = EAGAIN;

    if (error != 0)
    {
        overrun = true;
        return error;
    }

    usedCells += event.cells();
    events.push_back (event);
    return 0;
}

ClientFifo::ReadResult ClientFifo::read (uint8_t* buffer, size_t size)
{
    if (overrun)
    {
        clear();
        return { 0, ENOSPC };
    }

    ReadResult result;

    // Too small for any record: nothing, and no error.
    if (size < SeqEvent::recordSize)
        return result;

    while (! events.empty() && events.front().readSize() <= size - static_cast<size_t> (result.bytes))
    {
        const auto& event = events.front();
        event.writeReadLayout (buffer + result.bytes);
        result.bytes += static_cast<long> (event.readSize());
        usedCells -= event.cells();
        events.pop_front();
    }

    // Either the queue is empty or its first record exceeds the buffer; such a record stays
    // queued.
    if (result.bytes == 0)
        result.error = EAGAIN;

    return result;
}

void ClientFifo::resize (int poolCells)
{
    poolSize = poolCells;
    clear();
}

void ClientFifo::clear()
{
    events.clear();
    usedCells = 0;
    overrun = false;
}
} // namespace Larkspur
