#pragma once

#include "simulator/PageBuffer.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

namespace Larkspur
{
/** What the bootloader does with the bytes of one request: checks the framing,
    carries out the command on its page buffer, flash and stored version, and
    names the status word it answers. Knows nothing of USB or time; faults
    are applied around it by SimulatedDevice.

    Malformed requests get status words of their own, which the updater
    never expects and so treats as "unexpected response":
    - 0xE0 malformedRequest: wrong header bytes, wrong length for the command,
      or an argument whose complement does not match;
    - 0xE1 unknownCommand;
    - 0xE2 badArgument: a page number of 128 or more, a version above 0xFFFF;
    - 0xE3 outOfSequence: a page-data chunk out of order, or "program page"
      before a whole page was received.

    The flash holds the bytes exactly as received: the firmware pages are
    encrypted for the real device, and the simulation has no key. */
class SimulatedBootloader
{
public:
    static constexpr int flashPages = 128;

    enum ErrorStatus : uint32_t
    {
        malformedRequest = 0xE0,
        unknownCommand = 0xE1,
        badArgument = 0xE2,
        outOfSequence = 0xE3,
    };

    struct Result
    {
        uint32_t word = malformedRequest;
        bool wellFormed = false;
        bool restart = false; // the device restarts once this is answered
    };

    SimulatedBootloader (int32_t modelCode, uint16_t versionCode);

    Result handle (const uint8_t* request, int size);

    /** RAM is lost on every restart: page buffer and IV. */
    void powerUp();

    static uint32_t halfWordReply (uint16_t value) noexcept;

    uint16_t getStoredVersion() const noexcept { return storedVersion; }
    void setStoredVersion (uint16_t code) noexcept { storedVersion = code; }
    int32_t getModel() const noexcept { return model; }

    juce::MemoryBlock flashPage (int page) const;
    void setFlashPage (int page, const juce::MemoryBlock& data);
    const PageBuffer& pageBuffer() const noexcept { return buffer; }
    const std::array<uint32_t, 4>& getIv() const noexcept { return iv; }
    bool hasIv() const noexcept { return ivReceived; }

    /** Page words of every successful "program page", in order. */
    const juce::Array<uint32_t>& programmedPageWords() const noexcept { return programmed; }
    /** Page numbers of every successful "erase page", in order. */
    const juce::Array<int>& erasedPages() const noexcept { return erased; }

private:
    uint32_t carryOut (uint8_t command, const uint32_t* words, Result& result);
    uint32_t erasePage (uint32_t page);
    uint32_t programPage (uint32_t pageWord);

    int32_t model;
    uint16_t storedVersion;
    std::vector<uint8_t> flash;
    PageBuffer buffer;
    std::array<uint32_t, 4> iv{};
    bool ivReceived = false;
    juce::Array<uint32_t> programmed;
    juce::Array<int> erased;
};
} // namespace Larkspur
