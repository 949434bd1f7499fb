#include "device/BootloaderProtocol.h"
#include "tests/support/UpdateRig.h"
#include "tests/sweep/EngineMessages.h"
#include "tests/sweep/RigPool.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

/*  One whole update of a small firmware, with one fault injected per run at
    every point where the device can let the updater down: every exchange in
    turn (time-out, disconnect, wrong status word, a reply that comes after
    its read gave up, also from a bootloader that takes no request while its
    reply is unread, one so late that the retry reads it, a stall on either
    endpoint), a CRC mismatch on every page in each pass, and the mode
    changes, a restart whose reply is lost among them. Whatever happens, the job must
    end with success or one of its own messages, never claim a success the
    flash does not hold, not leave a working device in its bootloader, and a
    user's second attempt must then install the firmware. */

namespace Larkspur
{
using namespace Testing;

namespace
{
namespace BP = BootloaderProtocol;

constexpr const char* installedVersion = "1.4";
constexpr const char* newVersion = "1.5";
constexpr uint16_t installedVersionCode = 0x0084;

/** Cases in flight at once. Each sleeps most of its time (HTTP fetches, poll
    steps, scaled USB time-outs), so many more than the cores keep them busy. */
constexpr int concurrentCases = 12;

/** The task's poll step: its 30 attempts give the device 600 ms to change
    mode (in 5 ms), room for a loaded machine running a dozen cases at once,
    under ThreadSanitizer too. */
constexpr int pollStepMs = 20;

std::unique_ptr<UpdateRig> makeRig()
{
    return std::make_unique<UpdateRig> (SimulatedDeviceSettings::tempivox (installedVersionCode), pollStepMs);
}

/** Far beyond the rig's mode-change delays: a device not settled by then is
    stuck between modes. */
constexpr int settleTimeoutMs = 5000;

const juce::String successKind ("success");

/** The old version (so the list has a choice) and the new one: two pages with
    an empty page between them, one page word carrying the flag bit. */
juce::MemoryBlock publishFirmware (UpdateRig& rig)
{
    rig.server.publish (Tempivox, installedVersion, { 4, 5 });
    return rig.server.publish (Tempivox, newVersion, { 4, 0x80000006u });
}

constexpr int firmwarePages = 2;

int countOf (const juce::Array<int>& commands, uint8_t command)
{
    int n = 0;

    for (const auto c : commands)
        n += c == command ? 1 : 0;

    return n;
}

/** The fault-free update every case departs from. */
struct Reference
{
    int exchanges = 0;
    int crcChecks = 0;
};

/** Measured once, on a thread of its own as every case is: the message
    thread only builds and tears down rigs, and never runs the window's
    messages while a job runs. */
const Reference& reference()
{
    static const Reference measured = []
    {
        Reference r;
        runOnFreshRigs (1,
                        1,
                        makeRig,
                        [&r] (int, UpdateRig& rig)
                        {
                            publishFirmware (rig);

                            if (rig.update (newVersion).success)
                                r = { rig.device.usbRequestCount(), countOf (rig.device.usbCommands(), BP::checkCrc) };
                        });
        return r;
    }();

    return measured;
}

/** The user pulls the cable and plugs it in again: the device powers up into
    its firmware, or stays in its bootloader when none is installed. */
void replug (SimulatedDevice& device)
{
    const bool noFirmware = device.storedVersion() == invalidVersionCode && device.getSettings().staysInBootloaderWithoutFirmware;
    device.plugIn (noFirmware ? DeviceMode::bootloader : DeviceMode::normal);
}

struct SweepCase
{
    juce::String name;
    std::function<void (UpdateRig&)> arm;
    /** Empty when the fault struck as planned; else why not. */
    std::function<juce::String (const UpdateRig&)> struck;
    /** The fault can take the device off the bus for good. */
    bool mayRemoveDevice = false;
    /** The one outcome kind the fault leaves the job, if there is only one. */
    std::optional<juce::String> expected;
    /** What the device is rather than what goes wrong once: set again for
        the user's second attempt, after the faults were cleared. */
    std::function<void (UpdateRig&)> nature;
    /** A reply comes so late that no updater can tell it from the one its
        next read waits for: the exchanges after it run one behind, and
        stay so while their replies say the same (a run of accepted page
        chunks), until the first that does not fit brings the link back in
        step. The job must still end well; the reads one behind are no
        fault of the updater's. */
    bool misleadsReads = false;
};

struct CaseResult
{
    juce::String outcome;
    juce::StringArray problems;
};

/** Where the job left the device, once every mode change it set off is
    over. */
juce::StringArray checkDeviceLeft (const SimulatedDevice& device, bool success, bool mayBeGone)
{
    if (! device.waitUntilSettled (settleTimeoutMs))
        return { "the device is still changing mode" };

    juce::StringArray problems;

    switch (device.mode())
    {
        case DeviceMode::normal:
            break;

        case DeviceMode::bootloader:
            if (device.storedVersion() != invalidVersionCode || ! device.getSettings().staysInBootloaderWithoutFirmware)
                problems.add ("left in bootloader mode with firmware 0x" + juce::String::toHexString (device.storedVersion()) +
                              " installed, which a restart would start");
            break;

        case DeviceMode::absent:
            if (! mayBeGone)
                problems.add ("the device is off the bus, though no fault took it away");
            break;
    }

    if (success && device.mode() != DeviceMode::normal)
        problems.add ("success, but the device is not in normal mode");

    return problems;
}

CaseResult runCase (const SweepCase& sweepCase, UpdateRig& rig)
{
    CaseResult result;
    auto& problems = result.problems;
    const auto file = publishFirmware (rig);

    sweepCase.arm (rig);
    const auto first = rig.update (newVersion);
    rig.upgrader->setProgressObserver (nullptr);

    result.outcome = first.success ? successKind : engineMessageKind (first.error, newVersion);

    if (first.callbacks != 1)
        problems.add ("the callback ran " + juce::String (first.callbacks) + " times");

    if (first.success && first.error.isNotEmpty())
        problems.add ("success with a message: " + first.error);

    if (first.success)
        if (const auto difference = differenceFromFirmware (rig.device, file); difference.isNotEmpty())
            problems.add ("success, but " + difference);

    if (result.outcome.isEmpty())
        problems.add ("ends with a message the engine does not have: \"" + first.error + "\"");

    if (sweepCase.expected.has_value() && result.outcome != *sweepCase.expected)
        problems.add ("ends with \"" + (first.success ? successKind : first.error) + "\" instead of \"" + *sweepCase.expected +
                      "\"");

    if (const auto stale = rig.sim.usb().staleRepliesTaken(); stale > 0 && ! sweepCase.misleadsReads)
        problems.add (juce::String (stale) + " exchange(s) took the reply to an earlier request as their own");

    if (const auto missed = sweepCase.struck (rig); missed.isNotEmpty())
        problems.add ("the fault never struck: " + missed);

    problems.addArray (checkDeviceLeft (rig.device, first.success, sweepCase.mayRemoveDevice));

    // The user tries again: a fault-free device, plugged in again if it went.
    rig.device.faults().clear();

    if (sweepCase.nature)
        sweepCase.nature (rig);

    if (rig.device.mode() == DeviceMode::absent)
    {
        replug (rig.device);

        // ... and waits for it to start before asking for updates again.
        if (! rig.device.waitUntilSettled (settleTimeoutMs))
            problems.add ("the device does not settle after it was plugged in again");
    }

    // The device-list notices of the replug go to the message thread, which
    // no case here runs; a user's second click comes long after a program's
    // message thread has delivered them.
    rig.upgrader->getSysExComm().refreshDeviceLists();
    const auto second = rig.update (newVersion);

    if (! second.success)
        problems.add ("the second attempt fails: " + second.error);
    else if (const auto difference = differenceFromFirmware (rig.device, file); difference.isNotEmpty())
        problems.add ("the second attempt succeeds, but " + difference);

    if (! rig.device.waitUntilSettled (settleTimeoutMs) || rig.device.mode() != DeviceMode::normal)
        problems.add ("the second attempt leaves the device out of normal mode");

    return result;
}

/** Runs the cases, reports every problem under the case's name and prints
    how the jobs ended. */
void sweep (const juce::String& title, const std::vector<SweepCase>& cases)
{
    std::vector<CaseResult> results (cases.size());
    const auto started = std::chrono::steady_clock::now();

    runOnFreshRigs (static_cast<int> (cases.size()),
                    concurrentCases,
                    makeRig,
                    [&] (int index, UpdateRig& rig)
                    { results[static_cast<size_t> (index)] = runCase (cases[static_cast<size_t> (index)], rig); });

    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::map<juce::String, int> outcomes;

    for (size_t i = 0; i < cases.size(); ++i)
    {
        ++outcomes[results[i].outcome.isEmpty() ? juce::String ("<foreign message>") : results[i].outcome];

        for (const auto& problem : results[i].problems)
            ADD_FAILURE() << cases[i].name << ": " << problem;
    }

    std::cout << "[ sweep    ] " << title << ": " << cases.size() << " injection points in " << juce::String (seconds, 1)
              << " s\n";

    for (const auto& [kind, count] : outcomes)
        std::cout << "[ sweep    ]   " << count << " x " << kind << "\n";
}

//==============================================================================
// Every exchange

enum class ExchangeFault
{
    timeout,
    disconnect,
    wrongStatusWord,
    lateReply,
    lateReplyToABusyBootloader,
    stallOnRequest,
    stallOnReply,
    replyAfterTheRetry,
};

/** Half a time-out after the read gave up, as a slow erase might answer. */
constexpr int lateReplyMs = 1500;

Fault faultOf (ExchangeFault kind)
{
    switch (kind)
    {
        case ExchangeFault::disconnect:
            return Fault::disconnect;
        case ExchangeFault::wrongStatusWord:
            return Fault::badReply;
        case ExchangeFault::lateReply:
        case ExchangeFault::lateReplyToABusyBootloader:
            return Fault::lateReply (lateReplyMs);
        case ExchangeFault::stallOnRequest:
            return Fault::stallOnRequest;
        case ExchangeFault::stallOnReply:
            return Fault::stallOnReply;
        case ExchangeFault::replyAfterTheRetry:
            return Fault::replyWithTheNextRequest;
        case ExchangeFault::timeout:
            break;
    }

    return Fault::timeout;
}

const char* nameOf (ExchangeFault kind)
{
    switch (kind)
    {
        case ExchangeFault::disconnect:
            return "Disconnect";
        case ExchangeFault::wrongStatusWord:
            return "WrongStatusWord";
        case ExchangeFault::lateReply:
            return "LateReply";
        case ExchangeFault::lateReplyToABusyBootloader:
            return "LateReplyBusyUntilRead";
        case ExchangeFault::stallOnRequest:
            return "StallOnRequest";
        case ExchangeFault::stallOnReply:
            return "StallOnReply";
        case ExchangeFault::replyAfterTheRetry:
            return "ReplyAfterTheRetry";
        case ExchangeFault::timeout:
            break;
    }

    return "TimeOut";
}

void PrintTo (ExchangeFault kind, std::ostream* os) { *os << nameOf (kind); }

class EveryExchange : public ::testing::TestWithParam<ExchangeFault>
{
};

TEST_P (EveryExchange, FailsOnceAndTheUserCanStillUpdate)
{
    const auto exchanges = reference().exchanges;
    ASSERT_GT (exchanges, 0) << "the fault-free update fails";

    const auto kind = GetParam();
    std::vector<SweepCase> cases;

    for (int exchange = 1; exchange <= exchanges; ++exchange)
    {
        SweepCase c;
        c.name = juce::String (nameOf (kind)) + " on exchange " + juce::String (exchange) + " of " + juce::String (exchanges);
        c.arm = [exchange, kind] (UpdateRig& rig) { rig.device.faults().failExchange (exchange, faultOf (kind)); };
        c.struck = [exchange] (const UpdateRig& rig)
        {
            return rig.device.usbRequestCount() >= exchange
                       ? juce::String()
                       : "the job sent only " + juce::String (rig.device.usbRequestCount()) + " requests";
        };
        c.mayRemoveDevice = kind == ExchangeFault::disconnect;
        c.misleadsReads = kind == ExchangeFault::replyAfterTheRetry;

        if (kind == ExchangeFault::lateReplyToABusyBootloader)
        {
            c.nature = [] (UpdateRig& rig) { rig.device.faults().busyUntilReplyRead(); };
            c.arm = [nature = c.nature, arm = c.arm] (UpdateRig& rig)
            {
                nature (rig);
                arm (rig);
            };
        }

        cases.push_back (std::move (c));
    }

    sweep (nameOf (kind), cases);
}

INSTANTIATE_TEST_SUITE_P (FaultSweep,
                          EveryExchange,
                          ::testing::Values (ExchangeFault::timeout,
                                             ExchangeFault::disconnect,
                                             ExchangeFault::wrongStatusWord,
                                             ExchangeFault::lateReply,
                                             ExchangeFault::lateReplyToABusyBootloader,
                                             ExchangeFault::stallOnRequest,
                                             ExchangeFault::stallOnReply,
                                             ExchangeFault::replyAfterTheRetry),
                          [] (const ::testing::TestParamInfo<ExchangeFault>& param)
                          { return std::string (nameOf (param.param)); });

//==============================================================================
// Every page, in each pass

/** Plans the mismatch once programming begins: the verification pass has
    checked every page by then, and the device counts pages afresh from the
    initialisation vector on. */
void armWhenProgrammingStarts (UpdateRig& rig, int page, Times times)
{
    auto armed = std::make_shared<bool> (false);
    auto* upgrader = rig.upgrader.get();
    auto* device = &rig.device;

    upgrader->setProgressObserver (
        [armed, upgrader, device, page, times] (double)
        {
            if (*armed || upgrader->getStatusMessage() != UpdateMessages::updating (newVersion))
                return;

            *armed = true;
            device->faults().crcMismatchOnPage (page, times);
        });
}

/** Empty when the device checked this many more CRCs than in the fault-free
    update. */
std::function<juce::String (const UpdateRig&)> extraCrcChecks (int extra)
{
    return [extra] (const UpdateRig& rig)
    {
        const auto checks = countOf (rig.device.usbCommands(), BP::checkCrc) - reference().crcChecks;
        return checks == extra ? juce::String() : juce::String (checks) + " more CRC checks than without the fault";
    };
}

TEST (FaultSweep, CrcMismatchOnEveryPage)
{
    ASSERT_GT (reference().exchanges, 0) << "the fault-free update fails";

    std::vector<SweepCase> cases;
    const auto invalid = engineMessageKind (UpdateMessages::firmwareInvalid (newVersion), newVersion);
    const auto crcFailed = engineMessageKind (UpdateMessages::writeCrcFailed (""), newVersion);

    for (int page = 0; page < firmwarePages; ++page)
    {
        const auto record = " on page record " + juce::String (page);

        // Verification stops at the first page the device does not confirm:
        // the file does not fit the device.
        SweepCase verification;
        verification.name = "verification: mismatch" + record;
        verification.arm = [page] (UpdateRig& rig) { rig.device.faults().crcMismatchOnPage (page, Times::once); };
        verification.struck = [] (const UpdateRig&) { return juce::String(); };
        verification.expected = invalid;
        cases.push_back (verification);

        // Programming sends a page again once; a second mismatch ends it.
        SweepCase once;
        once.name = "programming: one mismatch" + record;
        once.arm = [page] (UpdateRig& rig) { armWhenProgrammingStarts (rig, page, Times::once); };
        once.struck = extraCrcChecks (1);
        once.expected = successKind;
        cases.push_back (once);

        SweepCase twice;
        twice.name = "programming: two mismatches" + record;
        twice.arm = [page] (UpdateRig& rig) { armWhenProgrammingStarts (rig, page, Times::twice); };
        twice.struck = [] (const UpdateRig&) { return juce::String(); };
        twice.expected = crcFailed;
        cases.push_back (twice);
    }

    sweep ("CRC mismatch", cases);
}

//==============================================================================
// Mode changes

TEST (FaultSweep, ModeChangesGoWrong)
{
    ASSERT_GT (reference().exchanges, 0) << "the fault-free update fails";

    const auto noFault = [] (const UpdateRig&) { return juce::String(); };
    std::vector<SweepCase> cases;

    SweepCase noBootloader;
    noBootloader.name = "never enters the bootloader";
    noBootloader.arm = [] (UpdateRig& rig) { rig.device.faults().neverEntersBootloader(); };
    noBootloader.struck = noFault;
    noBootloader.expected = UpdateMessages::bootloaderNotFound;
    cases.push_back (noBootloader);

    SweepCase gone;
    gone.name = "never comes back after the restart";
    gone.arm = [] (UpdateRig& rig) { rig.device.faults().neverComesBackAfterRestart(); };
    gone.struck = noFault;
    gone.mayRemoveDevice = true;
    gone.expected = UpdateMessages::reconnectFailed;
    cases.push_back (gone);

    for (const uint16_t version : { installedVersionCode, uint16_t (0x0086) })
    {
        SweepCase other;
        other.name = "comes back with version 0x" + juce::String::toHexString (version);
        other.arm = [version] (UpdateRig& rig) { rig.device.faults().comesBackWithVersion (version); };
        other.struck = noFault;
        other.expected = UpdateMessages::wrongVersionAfterRestart;
        cases.push_back (other);
    }

    sweep ("mode changes", cases);
}

/** The restart's reply lost in each way a bootloader loses it while it
    restarts all the same: the device runs the new firmware, so the update
    succeeded. The delays are the device's own time; the rig's bus runs at a
    hundredth of it, its read time-out 10 ms. */
TEST (FaultSweep, RestartWithoutAReply)
{
    ASSERT_GT (reference().exchanges, 0) << "the fault-free update fails";

    constexpr int afterTheReadGaveUpMs = 30;
    constexpr int soonAfterTheStallMs = 3;
    constexpr int lateOnTheBusMs = 1500;
    using Form = LostRestartReply::Form;
    const std::pair<const char*, LostRestartReply> forms[] = {
        { "resets before its reply", { Form::resetsAtOnce } },
        { "resets after the read timed out", { Form::staysSilent, afterTheReadGaveUpMs } },
        { "stalls and resets", { Form::stalls, soonAfterTheStallMs } },
        { "replies late and resets", { Form::repliesLate, afterTheReadGaveUpMs, lateOnTheBusMs } },
    };

    std::vector<SweepCase> cases;

    for (const auto& [name, how] : forms)
    {
        SweepCase c;
        c.name = name;
        c.arm = [how = how] (UpdateRig& rig) { rig.device.faults().restartsWithoutReply (how); };
        c.struck = [] (const UpdateRig& rig)
        { return rig.device.restartCount() == 1 ? juce::String() : juce::String (rig.device.restartCount()) + " restarts"; };
        c.expected = successKind;
        cases.push_back (std::move (c));
    }

    sweep ("restart without a reply", cases);
}
} // namespace
} // namespace Larkspur
