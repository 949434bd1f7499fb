#pragma once

#include "device/BootloaderProtocol.h"
#include "device/CommResult.h"
#include "simulator/AnswerScript.h"
#include "tests/support/UpdateRig.h"
#include "update/UpdateMessages.h"

#include <libusb.h>

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

/** Small pieces the update engine's behaviour tests share: a record of the
    progress values, the messages a failed exchange leaves, and the commands a
    device received. */
namespace Larkspur::Testing
{
/** Names a table-driven case after its row. */
struct CaseName
{
    template <typename Row>
    std::string operator() (const ::testing::TestParamInfo<Row>& row) const
    {
        return row.param.name;
    }
};

/** A table row prints as its name, so that the test names ctest lists stay
    the same from run to run instead of showing the row's bytes. Bring it into
    the namespace that declares the rows with a using-declaration. */
template <typename Row>
auto operator<< (std::ostream& os, const Row& row) -> decltype (os << row.name)
{
    return os << row.name;
}

/** Every progress value the task sets, in order; the observer runs on whichever
    thread sets it. */
class ProgressLog
{
public:
    explicit ProgressLog (FirmwareUpgrader& upgrader)
    {
        upgrader.setProgressObserver (
            [this] (double value)
            {
                const std::lock_guard guard (lock);
                values.push_back (value);
            });
    }

    std::vector<double> get() const
    {
        const std::lock_guard guard (lock);
        return values;
    }

    void clear()
    {
        const std::lock_guard guard (lock);
        values.clear();
    }

private:
    mutable std::mutex lock;
    std::vector<double> values;
};

/** Progress values compare after arithmetic, so exactly-written fractions
    like 0.475 match within a hair. */
inline auto progressIs (const std::vector<double>& expected)
{
    return ::testing::Pointwise (::testing::DoubleNear (1e-9), expected);
}

/** A command whose reply never came. */
inline juce::String timedOutMessage (uint8_t command)
{
    return messageForResult (TimedOut, formatSupportInfo (LIBUSB_ERROR_TIMEOUT, command, false, 0));
}

/** A command answered with a word that is not its success status. */
inline juce::String unexpectedMessage (uint8_t command, uint32_t response)
{
    return messageForResult (Ok, formatSupportInfo (0, command, true, response));
}

/** The command bytes a device received since its logs were last cleared. */
inline std::vector<int> commandsOf (const SimulatedDevice& device)
{
    const auto commands = device.usbCommands();
    return { commands.begin(), commands.end() };
}

/** The page words the device programmed, in order. */
inline std::vector<uint32_t> programmedWordsOf (const SimulatedDevice& device)
{
    const auto words = device.programmedPageWords();
    return { words.begin(), words.end() };
}

inline int countOf (const std::vector<int>& commands, int command)
{
    return static_cast<int> (std::count (commands.begin(), commands.end(), command));
}

/** The eighteen page-data requests of one page, in order. */
inline std::vector<int> pageDataCommands()
{
    std::vector<int> codes;

    for (int code = BootloaderProtocol::firstPageData; code <= BootloaderProtocol::lastPageData; ++code)
        codes.push_back (code);

    return codes;
}

/** The argument word of a request that carries one (after the 4-byte header). */
inline uint32_t argumentOf (const juce::MemoryBlock& request)
{
    const auto* b = static_cast<const uint8_t*> (request.getData()) + BootloaderProtocol::headerSize;
    return static_cast<uint32_t> (b[0]) | (static_cast<uint32_t> (b[1]) << 8) | (static_cast<uint32_t> (b[2]) << 16) |
           (static_cast<uint32_t> (b[3]) << 24);
}

/** Device-list notices reach the task's MIDI link as messages for the message
    thread, once it dispatches them; a test that changes the set of devices
    lets the link see the new set at once, as it would after the notice. */
inline void refreshPorts (UpdateRig& rig) { rig.upgrader->getSysExComm().refreshDeviceLists(); }

/** Another Tempivox with this version, waiting in its bootloader: it turns up
    once the job waits for the device it restarts, as a device that showed
    its firmware and fell back into its bootloader would. */
inline SimulatedDevice& plugInABootloaderWhenTheJobRestarts (UpdateRig& rig, uint16_t versionCode)
{
    auto& other = rig.sim.addDevice (SimulatedDeviceSettings::tempivox (versionCode).inMode (DeviceMode::absent));
    auto plugged = std::make_shared<std::atomic<bool>> (false);
    rig.upgrader->setProgressObserver (
        [&rig, &other, plugged] (double)
        {
            if (rig.upgrader->getStatusMessage() == UpdateMessages::waitingForRestart && ! plugged->exchange (true))
                other.plugIn (DeviceMode::bootloader);
        });
    return other;
}

/** The script's first `replies` answers to the device's info requests (the
    legacy one included) are SysEx messages without data, which end the
    requester's wait and say nothing; later requests get the device's own
    answers. */
inline void startWithEmptyReplies (AnswerScript& script, int replies)
{
    // Per reply: answer 1 (a made-up SysEx message), then its length, 0.
    std::vector<uint8_t> bytes (2 * static_cast<size_t> (replies), 0);

    for (size_t i = 0; i < bytes.size(); i += 2)
        bytes[i] = 1;

    script.reset (bytes.data(), bytes.size());
}

/** From the moment the job waits for the device to restart into its
    firmware, the device's next `replies` answers to info requests say
    nothing (startWithEmptyReplies). The script must outlive the rig's
    device, so declare it before the rig. */
inline void answerNothingAfterTheRestart (UpdateRig& rig, AnswerScript& script, int replies)
{
    startWithEmptyReplies (script, replies);
    rig.upgrader->setProgressObserver (
        [&rig, &script] (double)
        {
            if (rig.upgrader->getStatusMessage() == UpdateMessages::waitingForRestart)
                rig.device.setAnswerScript (&script);
        });
}
} // namespace Larkspur::Testing
