/*
 * Checks ClientFifo on its own, with no client table around it: events are pushed and read back
 * through a plain byte buffer. The sizes sit at the edges of the pool and of the read buffer, and
 * the expected numbers follow from one cell per 28 bytes of data plus one for the record. Every
 * test builds its own FIFO.
 */
#include "tests/alsaseq/ClientFifo.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Larkspur;

namespace
{
// Every data byte is the tag, so the byte right behind the 28-byte record tells which event was
// read.
SeqEvent sysexEvent (size_t size, uint8_t tag)
{
    std::vector<uint8_t> bytes (size, tag);
    return SeqEvent::sysex (bytes.data(), bytes.size());
}

/** libasound reads into 500 records' worth of bytes. */
constexpr size_t libasoundReadSize = 500 * 28;
} // namespace

TEST (AlsaSeqFifo, HoldsTwoHundredCellsThenOverrunsAndTheNextReadLosesAll)
{
    ClientFifo fifo;
    ASSERT_EQ (fifo.poolCells(), 200);

    // A 256-byte piece takes 1 + 10 cells: 18 fit, the 19th does not.
    for (int i = 0; i < 18; ++i)
        ASSERT_EQ (fifo.push (sysexEvent (256, static_cast<uint8_t> (i))), 0) << i;

    // 18 events of 11 cells use 198 of the 200; a clock event takes a single cell and still goes
    // in after the overrun.
    EXPECT_EQ (fifo.freeCells(), 2);
    EXPECT_EQ (fifo.push (sysexEvent (256, 99)), EAGAIN);
    EXPECT_TRUE (fifo.isOverrun());

    SeqEvent tick;
    tick.record.type = SNDRV_SEQ_EVENT_CLOCK;
    EXPECT_EQ (fifo.push (tick), 0) << "a smaller event still fits";

    std::vector<uint8_t> buffer (libasoundReadSize);
    const auto overrun = fifo.read (buffer.data(), buffer.size());
    EXPECT_EQ (overrun.error, ENOSPC);
    EXPECT_TRUE (fifo.isEmpty()) << "an overrun throws away everything queued";
    EXPECT_EQ (fifo.freeCells(), 200);

    EXPECT_EQ (fifo.read (buffer.data(), buffer.size()).error, EAGAIN) << "ENOSPC is told once";
}

TEST (AlsaSeqFifo, RefusesAnEventLargerThanThePool)
{
    ClientFifo fifo;
    EXPECT_EQ (fifo.push (sysexEvent (199 * 28, 1)), 0) << "199 data cells and the record: the whole pool";
    fifo.clear();
    // One byte more rounds up to 200 data cells, as many as the pool holds.
    EXPECT_EQ (fifo.push (sysexEvent (199 * 28 + 1, 1)), ENOMEM);
    EXPECT_TRUE (fifo.isOverrun());
}

TEST (AlsaSeqFifo, ReadsWholeEventsInOrderWhileTheyFit)
{
    ClientFifo fifo;
    ASSERT_EQ (fifo.push (sysexEvent (30, 1)), 0); // 28 + 56 bytes to read
    ASSERT_EQ (fifo.push (sysexEvent (3, 2)), 0);  // 28 + 28

    std::vector<uint8_t> buffer (100);
    const auto first = fifo.read (buffer.data(), buffer.size());
    EXPECT_EQ (first.bytes, 84) << "the second does not fit behind the first";
    EXPECT_EQ (buffer[28], 1);

    // The event left needs 28 + 28 = 56 bytes, more than the 40 offered.
    const auto tooSmall = fifo.read (buffer.data(), 40);
    EXPECT_EQ (tooSmall.error, EAGAIN);
    EXPECT_EQ (fifo.eventCount(), 1) << "an event that does not fit stays queued";

    const auto second = fifo.read (buffer.data(), buffer.size());
    EXPECT_EQ (second.bytes, 56);
    EXPECT_EQ (buffer[28], 2);
    EXPECT_TRUE (fifo.isEmpty());
}

TEST (AlsaSeqFifo, ResizeDropsWhatWasQueued)
{
    ClientFifo fifo;
    ASSERT_EQ (fifo.push (sysexEvent (10, 1)), 0);
    fifo.resize (10);
    EXPECT_TRUE (fifo.isEmpty());
    EXPECT_EQ (fifo.push (sysexEvent (9 * 28, 1)), 0);
    fifo.clear();
    EXPECT_EQ (fifo.push (sysexEvent (10 * 28, 1)), ENOMEM) << "as many data cells as the new pool";
}
