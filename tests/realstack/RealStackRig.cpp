/*
 * Starts simulated USB gadgets for the test cases and turns their event logs into values a case
 * can check. startGadget hands a device over once the host sees it, and the StartedGadget owns it
 * from then on. When that pointer goes, its deleter stops the gadget, saves its events and fails
 * the case if the planned link could not be acted out. Of the event helpers, eventsWith picks
 * entries by word, and firstWith searches them through eventValue.
 */
#include "tests/realstack/RealStackRig.h"

#include "firmware/FirmwareVersion.h"
#include "tests/loopback/LoopbackServerUrl.h"

#include <gtest/gtest.h>

namespace Larkspur::RealStack
{
juce::String GuestPaths::updateProgram() { return LARKSPUR_UPDATE_PATH; }
juce::String GuestPaths::loopbackUpdateProgram() { return LARKSPUR_LOOPBACK_UPDATE_PATH; }
juce::String GuestPaths::loopbackWindowProgram() { return LARKSPUR_LOOPBACK_WINDOW_PATH; }
juce::String GuestPaths::udevRule()
{
    // The package's build folder holds its one rule, under the name it is
    // installed as.
    const auto rules = juce::File (LARKSPUR_PACKAGE_LINUX_DIR).findChildFiles (juce::File::findFiles, false, "*.rules");
    // None or several rules give an empty path, so no file is picked by chance.
    return rules.size() == 1 ? rules.getReference (0).getFullPathName() : juce::String();
}
juce::String GuestPaths::windowCaseScript() { return LARKSPUR_WINDOW_CASE_SCRIPT; }

juce::File GuestPaths::artifacts()
{
    // The results share when the case runs in the guest; a scratch folder
    // when it is run by hand elsewhere.
    const juce::File share ("/run/realstack");
    const auto folder =
        (share.isDirectory() ? share : juce::File::getSpecialLocation (juce::File::tempDirectory)).getChildFile ("artifacts");
    folder.createDirectory();
    return folder;
}

juce::String GuestPaths::udevadm()
{
    // The guest's udev comes from the run's cache, not from this machine.
    const auto cache = juce::SystemStats::getEnvironmentVariable ("LSR_CACHE", {});
    return cache.isEmpty() ? juce::String ("udevadm") : cache + "/bin/udevadm";
}

GuestProgram udevadm (const juce::StringArray& arguments)
{
    // udevadm and its libraries come from the run's cache.
    const auto cache = juce::SystemStats::getEnvironmentVariable ("LSR_CACHE", {});
    juce::StringArray argv (GuestPaths::udevadm());
    argv.addArray (arguments);
    // The limit of 60 s outlasts the 30 s udevSettle passes, so settle gives up by itself first.
    return GuestProgram::run (
        argv,
        60'000,
        { { "LD_LIBRARY_PATH", cache + "/sysroot/usr/lib/x86_64-linux-gnu:" + cache + "/sysroot/lib/x86_64-linux-gnu" } });
}

bool udevSettle() { return udevadm ({ "settle", "--timeout=30" }).exitCode == 0; }

bool udevReload() { return udevadm ({ "control", "--reload" }).exitCode == 0; }

std::map<juce::String, juce::String> GuestServer::environment() const { return { { Testing::serverUrlVariable, url() } }; }

void KeepGadgetEvents::operator() (GadgetDevice* gadget) const
{
    if (gadget == nullptr)
        return;

    // Stopped first, so that events logged up to the stop reach both the file and the checks
    // below.
    gadget->stop();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto caseName = juce::String (test != nullptr ? test->name() : "outside-a-case");
    const auto name = caseName + "-" + gadget->getTag() + "-events.txt";
    // Appended, so a second gadget with the same tag in one case adds to the file instead of
    // replacing it.
    GuestPaths::artifacts().getChildFile (name).appendText (gadget->events().joinIntoString ("\n") + "\n");

    // The link the case ran on was not the one it planned.
    for (const auto* word : { GadgetEvent::parkingFailed, GadgetEvent::haltFailed, GadgetEvent::pendingUnplugFailed })
        for (const auto& event : eventsWith (*gadget, word))
            ADD_FAILURE() << caseName << ", gadget " << gadget->getTag() << " at " << event.ms << " ms: " << event.text;

    delete gadget;
}

std::vector<EventLog::Entry> eventsWith (const GadgetDevice& gadget, const char* word)
{
    std::vector<EventLog::Entry> found;
    // The colon closes the word: a longer word that begins with this one does not match.
    const auto start = juce::String (word) + ":";

    for (const auto& event : gadget.eventEntries())
        if (event.text.startsWith (start))
            found.push_back (event);

    return found;
}

std::optional<double> eventValue (const EventLog::Entry& event, const char* key)
{
    // The space and equals sign make the key match whole: in "word: request=12 after=3.5", request
    // gives 12 and quest gives nothing.
    const auto tag = " " + juce::String (key) + "=";
    const auto at = event.text.indexOf (tag);

    if (at < 0)
        return std::nullopt;

    const auto text = event.text.substring (at + tag.length()).upToFirstOccurrenceOf (" ", false, false);

    if (text.isEmpty())
        return std::nullopt;

    // Commands are logged in hex, so 2a gives 42. A request too short to hold one is logged as
    // ffffffff and gives -1.
    if (juce::String (key) == "command")
        return static_cast<double> (text.getHexValue32());

    return text.getDoubleValue();
}

std::optional<EventLog::Entry> firstWith (const std::vector<EventLog::Entry>& events, const char* key, double value)
{
    // An event without the key gives nullopt, which equals no number, so it is passed over.
    for (const auto& event : events)
        if (eventValue (event, key) == value)
            return event;

    return std::nullopt;
}

StartedGadget
startGadget (const SimulatedDeviceSettings& settings, juce::String& problem, const juce::String& udc, const juce::String& tag)
{
    // Owned before it starts, so both early returns run the deleter and a gadget that never
    // appeared still leaves its events.
    StartedGadget gadget (new GadgetDevice (settings, udc, tag));

    if (! gadget->start (problem))
        return nullptr;

    if (! gadget->waitUntilVisible (settings.initialMode, appearanceTimeoutMs))
    {
        problem = "the device did not show up on the host side within " + juce::String (appearanceTimeoutMs) + " ms";
        return nullptr;
    }

    // The device's node and its rules are in place before a program looks.
    udevSettle();
    return gadget;
}

void expectRunsOfferedFirmware (SimulatedDevice& device)
{
    // EXPECT lets the later checks run after a time-out, so mode, version and flash are reported
    // too.
    EXPECT_TRUE (device.waitUntilSettled (appearanceTimeoutMs));
    EXPECT_EQ (device.mode(), DeviceMode::normal);
    EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::offeredVersion));
    EXPECT_EQ (flashDifferences (device, DemoWorld::tempivoxLatest), "");
}

juce::String flashDifferences (const SimulatedDevice& device, const DemoFirmware& firmware)
{
    juce::StringArray differences;

    // Only the firmware's own pages are compared, the last one included. If pages 3 and 5 differ,
    // the result is "page 3, page 5".
    for (auto page = firmware.firstPage; page <= firmware.lastPage(); ++page)
        if (device.flashPage (static_cast<int> (page)) != firmware.pageData (page))
            differences.add ("page " + juce::String (page));

    return differences.joinIntoString (", ");
}

// Gives the numeric form that storedVersion() is compared with.
uint16_t versionCode (const char* text)
{
    FirmwareVersion version;
    version.fromText (text);
    return version.getCode();
}
} // namespace Larkspur::RealStack
