/*
 * Feeds byte streams to a MidiByteAssembler and compares the messages it hands out, in order, with
 * those expected. A small recorder copies each message from the sink, and its chained feed calls
 * stand for separate reads.
 */
#include "tests/realstack/gadget/MidiByteAssembler.h"

#include <gtest/gtest.h>

using namespace Larkspur::RealStack;

namespace
{
using Bytes = std::vector<uint8_t>;

class Assembled
{
public:
    // The sink holds this object's address, so a copied or moved recorder would still deliver into
    // the old one's messages.
    Assembled() : assembler ([this] (const uint8_t* data, int size) { messages.emplace_back (data, data + size); }) {}

    Assembled& feed (const Bytes& bytes)
    {
        assembler.feed (bytes.data(), static_cast<int> (bytes.size()));
        return *this;
    }

    std::vector<Bytes> messages;
    MidiByteAssembler assembler;
};

const Bytes infoRequest{ 0xF0, 0x00, 0x3B, 0x6C, 0x09, 0x36, 0x7A, 0xF7 };
const Bytes bootloaderRequest{ 0xF0, 0x00, 0x3B, 0x6C, 0x1E, 0x5B, 0x62, 0xF7 };
} // namespace

TEST (MidiByteAssembler, ASysExSplitOverReadsComesOutWhole)
{
    Assembled a;
    a.feed ({ 0xF0, 0x00, 0x3B }).feed ({ 0x6C, 0x09 }).feed ({ 0x36, 0x7A, 0xF7 });
    EXPECT_EQ (a.messages, std::vector<Bytes>{ infoRequest });
}

TEST (MidiByteAssembler, SeveralMessagesInOneReadComeOutEachInTurn)
{
    Assembled a;
    Bytes both = infoRequest;
    both.insert (both.end(), bootloaderRequest.begin(), bootloaderRequest.end());
    a.feed (both);
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // braces.
    EXPECT_EQ (a.messages, (std::vector<Bytes>{ infoRequest, bootloaderRequest }));
}

TEST (MidiByteAssembler, ARealTimeByteInsideASysExIsAMessageOfItsOwn)
{
    Assembled a;
    a.feed ({ 0xF0, 0x00, 0x3B, 0xF8, 0x6C, 0x09, 0x36, 0x7A, 0xF7 });
    // F8 comes first because it is passed on at once, while the SysEx around it waits for its F7.
    EXPECT_EQ (a.messages, (std::vector<Bytes>{ { 0xF8 }, infoRequest }));
}

TEST (MidiByteAssembler, ChannelMessagesTakeTheirLengthAndRunningStatus)
{
    Assembled a;
    // 3E arrives with no message begun, so the running status 90 is put before it and 40 completes
    // three bytes. C1 takes one data byte, F2 two.
    a.feed ({ 0x90, 0x3C, 0x40, 0x3E, 0x40, 0xC1, 0x05, 0xF2, 0x01, 0x02 });
    EXPECT_EQ (a.messages,
               (std::vector<Bytes>{ { 0x90, 0x3C, 0x40 }, { 0x90, 0x3E, 0x40 }, { 0xC1, 0x05 }, { 0xF2, 0x01, 0x02 } }));
}

TEST (MidiByteAssembler, ASysExCutShortAStrayEndAndLooseDataAreDropped)
{
    Assembled a;
    a.feed ({ 0x3C, 0x40 });       // data before any status
    a.feed ({ 0xF0, 0x00, 0x3B }); // a SysEx ...
    a.feed ({ 0x90, 0x3C, 0x40 }); // ... cut short by a note on
    a.feed ({ 0xF7 });             // an end without a start
    a.feed ({ 0x3C, 0x40 });       // after which running status is gone
    a.feed (infoRequest);
    EXPECT_EQ (a.messages, (std::vector<Bytes>{ { 0x90, 0x3C, 0x40 }, infoRequest }));
}

TEST (MidiByteAssembler, ResetForgetsAMessageBegun)
{
    Assembled a;
    a.feed ({ 0xF0, 0x00, 0x3B });
    a.assembler.reset();
    // With the F0 forgotten and no running status, the data bytes are dropped and the F7 ends
    // nothing.
    a.feed ({ 0x6C, 0x09, 0x36, 0x7A, 0xF7 });
    a.feed (bootloaderRequest);
    EXPECT_EQ (a.messages, std::vector<Bytes>{ bootloaderRequest });
}
