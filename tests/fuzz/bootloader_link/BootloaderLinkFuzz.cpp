// The bootloader link against a device and a USB stack whose every answer
// comes from the input: connect() through failing bus calls, and each shape
// of exchange through failed, short, late, lost and changed replies.
//
// Input: one byte of bus settings, then the answer script (AnswerScript).

#include "device/BootloaderLink.h"
#include "device/BootloaderProtocol.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/device_answers/ScriptedDevices.h"

#include <array>

namespace
{
using namespace Larkspur;
namespace BP = BootloaderProtocol;

/** Rounds of the exchange sequence per input, at most: enough for the
    script to run out on any input the fuzzer keeps small. */
constexpr int maxRounds = 4;

constexpr uint8_t unconfiguredBit = 0x01;
constexpr uint8_t acceptsConfigurationBit = 0x02;
constexpr uint8_t deviceAbsentBit = 0x04;

bool isCommResult (int32_t result) { return result >= Ok && result <= BadReply; }

/** connect() answers 0 (open), 1 (no device) or 3 (any other failure). */
bool isConnectResult (int32_t result) { return result == Ok || result == Disconnected || result == InternalError; }

/** What every exchange must leave behind, whatever it was answered. */
void checkExchange (const BootloaderLink& link, CommResult result, uint8_t command)
{
    LARKSPUR_FUZZ_CHECK (isCommResult (result));
    LARKSPUR_FUZZ_CHECK (link.getLastCommand() == command);

    if (result == Ok)
    {
        LARKSPUR_FUZZ_CHECK (link.getHasResponse());
        LARKSPUR_FUZZ_CHECK (link.isLinkOpen());
    }

    // A device that went away is never talked to through the old handle.
    if (result == Disconnected)
        LARKSPUR_FUZZ_CHECK (! link.isLinkOpen());

    if (result != Ok)
        LARKSPUR_FUZZ_CHECK (link.getSupportInfo().isNotEmpty() || result == Disconnected);
}

void checkHalfWord (const BootloaderLink& link, CommResult result, uint16_t value, uint8_t command)
{
    checkExchange (link, result, command);

    if (result == Ok)
    {
        // Ok only for a word whose high half is the complement of its low.
        const auto word = link.getLastResponse();
        LARKSPUR_FUZZ_CHECK (static_cast<uint16_t> (word & BP::halfWordMask) == value);
        LARKSPUR_FUZZ_CHECK (static_cast<uint16_t> (word >> BP::halfWordBits) == static_cast<uint16_t> (~value));
    }

    if (result == BadReply)
        LARKSPUR_FUZZ_CHECK (link.getHasResponse());
}

void runExchanges (BootloaderLink& link)
{
    std::array<uint32_t, BP::chunkWords> block{};

    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint32_t> (0x01010101u * i);

    uint16_t value = 0;
    auto result = link.exchangeHalfWord (BP::queryModel, value);
    checkHalfWord (link, result, value, BP::queryModel);

    result = link.exchangeHalfWord (BP::queryFirmwareVersion, value);
    checkHalfWord (link, result, value, BP::queryFirmwareVersion);

    uint32_t response = 0;
    result = link.exchangeFourWords ({ 1, 2, 3, 4 }, response);
    checkExchange (link, result, BP::sendIv);

    for (int chunk = 0; chunk < BP::pageDataChunks; chunk += BP::pageDataChunks - 1)
    {
        const auto command = static_cast<uint8_t> (BP::firstPageData + chunk);
        result = link.exchangeBlock (command, block.data(), response);
        checkExchange (link, result, command);

        if (result == Ok)
            LARKSPUR_FUZZ_CHECK (response == link.getLastResponse());
    }

    result = link.exchangeWithArgument (BP::checkCrc, 0x12345678u, response);
    checkExchange (link, result, BP::checkCrc);

    result = link.exchangeWord (BP::eraseFirmwareVersion, response);
    checkExchange (link, result, BP::eraseFirmwareVersion);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace Larkspur;

    auto& devices = Fuzz::ScriptedDevices::get();
    const uint8_t settings = size > 0 ? data[0] : 0;
    auto& bus = devices.sim.usb();
    bus.setInitialConfiguration ((settings & unconfiguredBit) != 0 ? 0 : 1);
    bus.setRefusesConfigurationWhileClaimed ((settings & acceptsConfigurationBit) == 0);

    devices.start ((settings & deviceAbsentBit) != 0 ? DeviceMode::absent : DeviceMode::bootloader,
                   DeviceMode::absent,
                   size > 0 ? data + 1 : nullptr,
                   size > 0 ? size - 1 : 0);

    {
        BootloaderLink link (bus);
        LARKSPUR_FUZZ_CHECK (! link.hasInitFailed());

        for (int round = 0; round < maxRounds; ++round)
        {
            const auto connected = link.connect();
            LARKSPUR_FUZZ_CHECK (isConnectResult (connected));
            LARKSPUR_FUZZ_CHECK ((connected == Ok) == link.isLinkOpen());

            if (connected == Ok)
                LARKSPUR_FUZZ_CHECK (link.getMatchCount() >= 1);

            runExchanges (link);

            if (devices.script.isFinished())
                break;
        }
    }

    LARKSPUR_FUZZ_CHECK (devices.busLeftClean());
    return 0;
}
