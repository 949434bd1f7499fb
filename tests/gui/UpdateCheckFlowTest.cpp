/*
 * Presses the update window's buttons as a user would, against simulated devices and a loopback
 * firmware server, and compares the boxes that follow with their expected title, text, icon and
 * buttons. A test first plugs in devices and publishes firmware, then opens the window, because
 * the window takes its server address and key when it is built. Clicks, callbacks and job results
 * travel as messages, so the fixture's helpers run the message loop until a counter or a box shows
 * that the awaited step is over. The window's callbacks raise those counters instead of opening a
 * browser or restarting. The last test builds the real application object instead, to see the soft
 * restart replace the window.
 */
#include "app/FirmwareUpdateApplication.h"
#include "app/MainComponent.h"
#include "common/MessagePump.h"
#include "device/BootloaderProtocol.h"
#include "firmware/FirmwareServerPaths.h"
#include "signing/MinisignPublicKey.h"
#include "tests/support/UpdateRig.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace Larkspur
{
using namespace Testing;

namespace
{
using Icon = juce::MessageBoxIconType;

// The host handed to the window's environment. The two page addresses below spell it out again and
// are compared as whole strings, so the three must change together.
const char* const websiteHost = "www.larkspur.test";
const char* const changelogUrl = "https://www.larkspur.test/pages/quillo-firmware-changelog";
const char* const bootloaderUrl = "https://www.larkspur.test/pages/upgrade-the-tempivox-bootloader";

// The 16-bit code of a version text, the form in which device settings take a version and
// storedVersion() is compared.
uint16_t codeOf (const char* text) { return version (text).getCode(); }

/** Runs the message loop, X events included, until done() holds. The bound
    only keeps a broken build from hanging the run; nothing is timed. */
bool pumpUntil (const std::function<bool()>& done, int boundMs = 30000)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (boundMs);

    // The condition is tested before the clock and before any message runs, so one that already
    // holds returns true at once, without dispatching anything.
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        dispatchPendingMessages();
        // Gives up the processor between rounds, so waiting does not become a busy loop.
        juce::Thread::sleep (1);
    }

    return true;
}

/** Lets whatever the last action posted run: button clicks, dialog
    callbacks and repaints all travel as messages. */
void settle()
{
    // One message often posts the next, so a single dispatch would not be enough. Twenty rounds
    // with 2 ms sleeps give such chains at least 40 ms. No condition is checked here, so anything
    // that can take longer needs pumpUntil() with a condition of its own.
    for (int i = 0; i < 20; ++i)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (2);
    }
}

// Null when nothing is modal or when the modal component is no alert window. The progress window
// of a running job is an alert window too and can be the one returned, which is why resultDialog()
// waits for the job first.
juce::AlertWindow* modalAlert() { return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent()); }

/** What the user sees of a message box. */
struct Dialog
{
    juce::String title;
    juce::String message;
    Icon icon = Icon::NoIcon;
    juce::StringArray buttons; // left to right

    // Copies everything out of the window, so the result stays usable after the box has closed and
    // been deleted.
    static Dialog of (juce::AlertWindow& alert)
    {
        Dialog d;
        // The title has to be read first, as the next step uses it to cut the prefix: "Up to date.
        // Your Tempivox ..." becomes "Your Tempivox ...". If the prefix is not found, the message
        // comes out empty and the comparison fails.
        d.title = alert.getName();
        // The window describes itself to screen readers as "<title>. <message>".
        d.message = alert.getDescription().fromFirstOccurrenceOf (d.title + ". ", false, false);
        d.icon = alert.getAlertType();

        juce::Array<juce::TextButton*> found;

        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                found.add (button);

        // Child order need not be screen order. Sorting by x makes the list follow what the user
        // sees, so an expected { "Upgrade", "See Changelog", "Close" } also checks the placement
        // of the buttons.
        std::sort (found.begin(), found.end(), [] (auto* a, auto* b) { return a->getX() < b->getX(); });

        for (auto* button : found)
            d.buttons.add (button->getButtonText());

        return d;
    }
};

// Uses EXPECT throughout, so one wrong field does not hide the others; icon and button failures
// also print the title or the joined button texts.
void expectDialog (const Dialog& seen, const Dialog& expected)
{
    EXPECT_EQ (seen.title, expected.title);
    EXPECT_EQ (seen.message, expected.message);
    EXPECT_EQ (seen.icon, expected.icon) << seen.title;
    EXPECT_EQ (seen.buttons, expected.buttons) << seen.buttons.joinIntoString ("|");
}

juce::String artifactName (const juce::String& title)
{
    // "Up to date" gives "dialog-up-to-date.png". Characters outside the list are dropped before
    // spaces turn into hyphens, and trimming comes in between so that no hyphen is left at either
    // end. Boxes with equal titles get equal names, and the later picture replaces the earlier
    // one.
    return "dialog-" +
           title.toLowerCase().retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789 ").trim().replaceCharacter (' ', '-') +
           ".png";
}

void saveArtifact (juce::Component& component, const juce::String& fileName)
{
    const auto folder = juce::File (juce::SystemStats::getEnvironmentVariable ("LARKSPUR_ARTIFACTS", {}));

    // With the variable unset the path is empty, hence not absolute, and no picture is written. A
    // folder that cannot be created also ends here quietly, so the pictures never decide whether a
    // test passes.
    if (! juce::File::isAbsolutePath (folder.getFullPathName()) || ! folder.createDirectory())
        return;

    const auto image = component.createComponentSnapshot (component.getLocalBounds());
    juce::FileOutputStream out (folder.getChildFile (fileName));
    // The stream opens an existing file at its end. Without going back to the start and
    // truncating, a second run would append its picture to the old one.
    out.setPosition (0);
    out.truncate();
    juce::PNGImageFormat().writeImageToStream (image, out);
}

//==============================================================================
/** Simulated devices, a loopback firmware server and the real main component
    in a real window, wired together as the program wires them. */
class UpdateCheckFlow : public ::testing::Test
{
public:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so a machine without a display
        // reports this reason instead of a row of missing windows.
        ASSERT_FALSE (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) << "run under an X display";
        sim.usb().setTimeScale (UpdateRig::usbTimeScale);
        // Kept as a separate string so that a test can point the window at another address before
        // openWindow() reads it, as the ListDownloadFails case does.
        serverUrl = server.getBaseUrl();
    }

    void TearDown() override
    {
        // Boxes go first, while the component their callbacks may refer to still exists. The
        // window and component then go before the simulated devices and the server, which are
        // members of the fixture and outlive this method.
        dismissDialogs();
        closeWindow();
    }

    SimulatedDevice& plugIn (SimulatedDeviceSettings settings)
    {
        // The delays given here go on top of whatever settings the caller chose. The returned
        // reference lets a test set faults on the device at any time, before or after the window
        // is opened.
        return sim.addDevice (settings.withModeChangeDelays (UpdateRig::modeChangeDelayMs, UpdateRig::modeChangeDelayMs));
    }

    /** Builds the window; a rebuilt one replaces the old, as the soft
        restart does. */
    MainComponent& openWindow()
    {
        // The old component must be gone before the new one is made, so that two of them never use
        // the same simulated ports at once.
        closeWindow();

        // The address and key are read here and only here. A change to serverUrl or
        // firmwarePublicKey after this call has no effect until the window is opened again.
        const auto environment = UpdaterEnvironment (sim.midi(), sim.usb())
                                     .withFirmwareServerUrl (serverUrl)
                                     .withFirmwarePublicKey (firmwarePublicKey)
                                     .withWebsiteHost (websiteHost)
                                     .withPollIntervalMs (UpdateRig::pollIntervalMs);

        component = std::make_unique<MainComponent> (environment);
        // Records the address, query parameters included, instead of opening a browser.
        component->openWebPage = [this] (const juce::URL& page) { openedPages.add (page.toString (true)); };
        // Only counts the request. Nothing is rebuilt, so a test that wants the restart's effect
        // calls openWindow() again and sets restartAttempted itself.
        component->requestSoftRestart = [this] { ++softRestarts; };
        component->onJobFinished = [this] { ++jobsFinished; };
        // Adds 1 only while no job has finished. Of two jobs run one after the other only the
        // first is counted, and a value of 2 would mean a second start before the first result.
        component->onJobStarted = [this] { jobsStartedBeforeFinished += jobsFinished == 0 ? 1 : 0; };
        // The capture copies the component's own handler before the assignment replaces it. The
        // count rises after that handler has returned, so a raised count means the whole check has
        // run, not just that the click arrived.
        component->checkButton.onClick = [this, check = component->checkButton.onClick]
        {
            check();
            ++checksRun;
        };

        window = std::make_unique<juce::DocumentWindow> (
            "Larkspur Firmware Update", juce::Colours::darkgrey, juce::DocumentWindow::allButtons, true);
        // The window does not own its content; the component pointer does. The last argument makes
        // the window take its size from the content, which the centring below then keeps.
        window->setContentNonOwned (component.get(), true);
        window->centreWithSize (window->getWidth(), window->getHeight());
        window->setVisible (true);
        settle();
        return *component;
    }

    void closeWindow()
    {
        // The window goes first because it still refers to the component as its content. Both
        // resets do nothing when no window is open.
        window.reset();
        component.reset();
    }

    /** Presses "Check for updates..." as a user does (the click arrives as a
        message) and waits until the check, which is synchronous, has run. */
    void pressCheck()
    {
        // Compared with the count before the click, so the helper works for the second and third
        // press in a test as well as for the first.
        const auto before = checksRun;
        component->checkButton.triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return checksRun > before; }));
        settle();
    }

    /** The box now shown, waited for. */
    Dialog currentDialog (const juce::String& artifact = {})
    {
        // EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
        // timeout the empty Dialog below is returned and the caller's comparison fails too.
        EXPECT_TRUE (pumpUntil ([] { return modalAlert() != nullptr; }, 20000)) << "no dialog";

        if (auto* alert = modalAlert())
        {
            const auto seen = Dialog::of (*alert);
            // The picture is named after the title unless the caller gives a name, which keeps two
            // tests ending in the same box from overwriting each other's picture.
            saveArtifact (*alert, artifact.isNotEmpty() ? artifact : artifactName (seen.title));
            return seen;
        }

        return {};
    }

    /** Presses a button of the box now shown and waits for the box to be
        gone, which happens after its callback has run. */
    void press (const juce::String& buttonText)
    {
        // The pointer turns null when the window is deleted, and that is how the wait below sees
        // that the box is gone.
        juce::Component::SafePointer<juce::AlertWindow> alert (modalAlert());
        ASSERT_NE (alert, nullptr);
        // Clicking a text that no button carries does nothing, so without this check a wrong name
        // would only show after the wait had run to its bound.
        ASSERT_TRUE (Dialog::of (*alert).buttons.contains (buttonText)) << buttonText;
        alert->triggerButtonClick (buttonText);
        ASSERT_TRUE (pumpUntil ([&] { return alert == nullptr; }));
        settle();
    }

    void dismissDialogs()
    {
        // Cancelling only marks the boxes as finished; their callbacks and deletion follow as
        // messages, which settle() lets run.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        settle();
    }

    /** Waits for the running job's result box. */
    Dialog resultDialog()
    {
        // The job must be over first, or its modal progress window could be taken for the result.
        // The count is not reset, so this wait holds at once after a first job; a test with a
        // second job has to wait for the count 2 itself.
        EXPECT_TRUE (pumpUntil ([&] { return jobsFinished > 0; }));
        return currentDialog();
    }

    juce::StringArray networkRequests() { return server.getHttp().getRequests(); }

    Simulation sim;
    FirmwareServer server;
    juce::String serverUrl;
    /** The maker's key the window trusts; none by default. */
    juce::String firmwarePublicKey;
    // Declared after the simulation and the server, and before the window, so that destruction in
    // reverse order also takes the window first, then the component, then what it talks to.
    std::unique_ptr<MainComponent> component;
    std::unique_ptr<juce::DocumentWindow> window;

    juce::StringArray openedPages;
    int softRestarts = 0;
    int jobsFinished = 0;
    int jobsStartedBeforeFinished = 0; // the window's starts before any job had finished
    int checksRun = 0;
};

//==============================================================================
/** One way a check can end in a box, from a plain press of the button. */
struct CheckCase
{
    // Becomes the last part of the test's name, so it has to be unique among the cases and may
    // hold only letters, digits and underscores.
    const char* name;
    std::function<void (UpdateCheckFlow&)> arrange; // before the window is built
    Dialog expected;
    // Whether the loopback server sees at least one request. It is false where the check ends
    // before the download, and also where the window is sent to a different address.
    bool asksTheServer;
    bool listFlagsLeftSet = false;
};

// Each arrange function runs later, inside its own test and on that test's fixture, so the cases
// share no devices or published files.
std::vector<CheckCase> checkCases()
{
    auto tempivox = [] (const char* v) { return SimulatedDeviceSettings::tempivox (codeOf (v)); };

    return {
        { "NoDevice",
          [] (UpdateCheckFlow&) {},
          { "No device connected",
            "No Larkspur device detected over USB. Please make sure your device is connected.\n\n"
            "See the Quillo manual for more troubleshooting information.",
            Icon::WarningIcon,
            { "Close" } },
          false },
        { "TwoDevicesOneWithAnOldBootloader",
          [tempivox] (UpdateCheckFlow& f)
          {
              // The first device alone would lead to the bootloader box. The case shows that the
              // box about several devices takes precedence.
              f.plugIn (tempivox ("1.4")).faults().answerOnlyLegacyRequest();
              f.plugIn (tempivox ("1.4").withPortNames ("Tempivox 2", "Tempivox 2"));
          },
          { "Multiple devices connected",
            "Multiple Larkspur devices are connected, please connect one device only.",
            Icon::WarningIcon,
            { "Close" } },
          false },
        { "OldBootloader",
          [tempivox] (UpdateCheckFlow& f) { f.plugIn (tempivox ("1.4")).faults().answerOnlyLegacyRequest(); },
          { "Upgrade bootloader first",
            "Your Tempivox has an old bootloader, please upgrade it first, then go back here to update the firmware.",
            Icon::InfoIcon,
            { "Bootloader Upgrade Instructions", "Close" } },
          false },
        { "UpToDate",
          [tempivox] (UpdateCheckFlow& f)
          {
              f.plugIn (tempivox ("1.5"));
              f.server.publish (Tempivox, "1.4", { 4 });
              f.server.publish (Tempivox, "1.5", { 4 });
          },
          { "Up to date",
            "Your Tempivox already has the latest firmware.\n\nCurrent firmware version: FW 1.5",
            Icon::InfoIcon,
            { "See Changelog", "Close" } },
          true },
        { "QuilloIIUpToDate",
          [] (UpdateCheckFlow& f)
          {
              // The Tempivox file with the higher number 2.2 must not count for a Quillo II: 2.1
              // is the latest for this model.
              f.plugIn (SimulatedDeviceSettings::quilloII (codeOf ("2.1")));
              f.server.publish (QuilloII, "2.1", { 4 });
              f.server.publish (Tempivox, "2.2", { 4 });
          },
          { "Up to date",
            "Your Quillo II already has the latest firmware.\n\nCurrent firmware version: FW 2.1",
            Icon::InfoIcon,
            { "See Changelog", "Close" } },
          true },
        { "NewerPublicFirmwareBetaAndAlphaNeverOffered",
          [tempivox] (UpdateCheckFlow& f)
          {
              // 1.6-beta and 1.7-alpha both rank above 1.5, so offering 1.5 shows that they were
              // left out rather than outranked. The last value of this case also sets the flags
              // that would let them in.
              f.plugIn (tempivox ("1.4"));
              f.server.publish (Tempivox, "1.5", { 4 });
              f.server.publish (Tempivox, "1.6-beta", { 4 });
              f.server.publish (Tempivox, "1.7-alpha", { 4 });
          },
          { "New firmware available",
            "The current firmware of your Tempivox is FW 1.4\n\nNew firmware available: FW 1.5",
            Icon::InfoIcon,
            { "Upgrade", "See Changelog", "Close" } },
          true,
          true },
        { "BetaOfTheNewestRelease",
          [tempivox] (UpdateCheckFlow& f)
          {
              // With equal major and minor numbers a release ranks above its beta, so this is an
              // upgrade although both texts begin with 1.5.
              f.plugIn (tempivox ("1.5-beta"));
              f.server.publish (Tempivox, "1.5", { 4 });
          },
          { "New firmware available",
            "The current firmware of your Tempivox is FW 1.5-beta\n\nNew firmware available: FW 1.5",
            Icon::InfoIcon,
            { "Upgrade", "See Changelog", "Close" } },
          true },
        { "BetaNewerThanThePublicFirmware",
          [tempivox] (UpdateCheckFlow& f)
          {
              // The beta outranks both published versions, so the box asks about a downgrade, and
              // to 1.5, the higher of the two, not to 1.4.
              f.plugIn (tempivox ("1.6-beta"));
              f.server.publish (Tempivox, "1.4", { 4 });
              f.server.publish (Tempivox, "1.5", { 4 });
          },
          { "Different firmware available",
            "The current firmware of your Tempivox is FW 1.6-beta. The latest public firmware available is version 1.5.\n\n"
            "Do you want to DOWNGRADE your device to FW 1.5?",
            Icon::InfoIcon,
            { "Downgrade", "See Changelog", "Close" } },
          true },
        { "ListDownloadFails",
          [tempivox] (UpdateCheckFlow& f)
          {
              f.plugIn (tempivox ("1.4"));
              // Nothing listens on this port. The window does try to download, but the fixture's
              // own server never sees the request, hence the false below.
              f.serverUrl = "http://127.0.0.1:" + juce::String (closedLoopbackPort()) + "/";
          },
          { "Failed to download firmware list",
            juce::String ("The list of available firmwares for your device could not be retrieved: ") +
                UpdateMessages::listDownloadFailed,
            Icon::WarningIcon,
            { "Close" } },
          false },
        // A list nobody signed, where the window trusts a key: the task's
        // own words say why it was not used.
        { "ListNotSignedByTheTrustedKey",
          [tempivox] (UpdateCheckFlow& f)
          {
              f.plugIn (tempivox ("1.4"));
              f.server.publish (Tempivox, "1.5", { 4 });
              // Set before the window is built, which is when the key is read. The list is still
              // requested before it is turned down, hence the true below.
              f.firmwarePublicKey =
                  MinisignPublicKey (MinisignPublicKey::KeyId{ 1, 2, 3, 4, 5, 6, 7, 8 }, MinisignPublicKey::KeyBytes{}).toLine();
          },
          { "Failed to download firmware list",
            juce::String ("The list of available firmwares for your device could not be retrieved: ") +
                UpdateMessages::listNotSigned,
            Icon::WarningIcon,
            { "Close" } },
          true },
        { "ListEmpty",
          [tempivox] (UpdateCheckFlow& f)
          {
              // Only the other model has firmware here. A list with nothing for the connected
              // device counts as invalid and must not be reported as being up to date.
              f.plugIn (tempivox ("1.4"));
              f.server.publish (QuilloII, "2.0", { 4 });
          },
          { "Failed to download firmware list",
            juce::String ("The list of available firmwares for your device could not be retrieved: ") +
                UpdateMessages::listInvalid,
            Icon::WarningIcon,
            { "Close" } },
          true },
        { "DeviceGoneBeforeTheSecondDetection",
          [tempivox] (UpdateCheckFlow& f)
          {
              // The one reply is used up by the first detection. The second finds silence before
              // the list is asked for, so the server gets no request although a newer version is
              // there.
              f.plugIn (tempivox ("1.4")).faults().midiSilentAfterReplies (1);
              f.server.publish (Tempivox, "1.5", { 4 });
          },
          { "Failed to download firmware list",
            juce::String ("The list of available firmwares for your device could not be retrieved: ") +
                UpdateMessages::deviceDisconnected,
            Icon::WarningIcon,
            { "Close" } },
          false },
    };
}

// GoogleTest finds this through the type's namespace, so it must stay in the same one. Without it
// a failure would print the parameter as raw bytes.
void PrintTo (const CheckCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CheckOutcome : public UpdateCheckFlow, public ::testing::WithParamInterface<CheckCase>
{
};

struct CaseName
{
    std::string operator() (const ::testing::TestParamInfo<CheckCase>& info) const { return info.param.name; }
};
} // namespace

TEST_P (CheckOutcome, EndsInItsDialog)
{
    const auto& c = GetParam();
    // Must come before openWindow(), as a case may change the server address or the key.
    c.arrange (*this);
    openWindow();

    if (c.listFlagsLeftSet)
    {
        // Left set by someone: the check clears them before it asks.
        component->getUpgrader().includeBeta = true;
        // The upgrader belongs to the component, so the flags can only be set once the window is
        // open.
        component->getUpgrader().includeAlpha = true;
    }

    // From here on the log holds only what the press itself causes.
    server.getHttp().clearRequests();
    pressCheck();

    expectDialog (currentDialog(), c.expected);
    EXPECT_EQ (softRestarts, 0);
    EXPECT_FALSE (component->getUpgrader().isJobRunning());
    // Compares in both directions: a request that should not happen fails the test just as a
    // missing one does.
    EXPECT_EQ (networkRequests().isEmpty(), ! c.asksTheServer) << networkRequests().joinIntoString (" ");

    for (const auto& request : networkRequests())
        EXPECT_FALSE (request.contains ("beta") || request.contains ("alpha")) << request;
}

// The name functor gives tests such as UpdateCheck/CheckOutcome.EndsInItsDialog/UpToDate instead
// of numbered ones.
INSTANTIATE_TEST_SUITE_P (UpdateCheck, CheckOutcome, ::testing::ValuesIn (checkCases()), CaseName{});

//==============================================================================
// A device that answers, but not properly: one soft restart, whose new window
// checks again by itself and reports the second failure; the next press
// starts the cycle again.
TEST_F (UpdateCheckFlow, DeviceDetectedWithErrorsRestartsOnceThenReports)
{
    plugIn (SimulatedDeviceSettings::tempivox (codeOf ("1.4"))).faults().silentOnMidi();
    openWindow();

    pressCheck();
    EXPECT_EQ (softRestarts, 1);
    EXPECT_EQ (modalAlert(), nullptr) << "no dialog before the restart";

    // What the soft restart does: a new window whose component knows a
    // restart was tried, and a press of its button.
    openWindow().restartAttempted = true;
    pressCheck();
    // Still 1: with restartAttempted set, the same failure leads to a box instead of another
    // restart.
    EXPECT_EQ (softRestarts, 1);
    expectDialog (currentDialog(),
                  { "Failed to communicate with device",
                    juce::String ("A Larkspur device was detected with errors:\n") + UpdateMessages::midiCommunicationFailed +
                        "\n\nPlease try restarting this application.\n\n"
                        "See also the Quillo manual for more troubleshooting information.",
                    Icon::WarningIcon,
                    { "Close" } });
    // Reporting the failure ends the attempt. This is what lets the next press below ask for a
    // restart again and bring the count to 2.
    EXPECT_FALSE (component->restartAttempted);
    EXPECT_TRUE (networkRequests().isEmpty());

    press ("Close");
    pressCheck();
    EXPECT_EQ (softRestarts, 2);
    EXPECT_EQ (modalAlert(), nullptr);
}

// The restart cleared the fault: the check that then found the device ends the
// attempt, so a later failure gets a soft restart of its own.
TEST_F (UpdateCheckFlow, AfterASoftRestartThatFoundTheDeviceALaterFailureRestartsAgain)
{
    // A silent Quillo II costs three unanswered requests, a Tempivox six.
    auto& device = plugIn (SimulatedDeviceSettings::quilloII (codeOf ("2.1")));
    // The same version the device has, so a check that gets through ends in "Up to date" and
    // starts no job.
    server.publish (QuilloII, "2.1", { 4 });
    device.faults().silentOnMidi();
    openWindow();
    pressCheck();
    ASSERT_EQ (softRestarts, 1);

    device.faults().silentOnMidi (false);
    openWindow().restartAttempted = true;
    pressCheck();
    EXPECT_EQ (currentDialog().title, "Up to date");
    press ("Close");

    device.faults().silentOnMidi();
    pressCheck();
    // If the successful check had left restartAttempted set, the count would stay at 1 and a box
    // would appear instead.
    EXPECT_EQ (softRestarts, 2);
    EXPECT_EQ (modalAlert(), nullptr) << "no dialog before the restart";
}

TEST_F (UpdateCheckFlow, NoDeviceClearsARestartAttempt)
{
    // The flag is set by hand to stand for a restart already tried. Finding no device must clear
    // it as well, or a later failure would get no restart.
    openWindow().restartAttempted = true;
    pressCheck();
    EXPECT_EQ (currentDialog().title, "No device connected");
    EXPECT_FALSE (component->restartAttempted);
}

//==============================================================================
// "Upgrade" runs the real update behind its modal progress window, and the
// result names the device and the version the check offered.
TEST_F (UpdateCheckFlow, UpgradeRunsTheUpdateAndReportsSuccess)
{
    auto& device = plugIn (SimulatedDeviceSettings::tempivox (codeOf ("1.4")));
    const auto file = server.publish (Tempivox, "1.5", { 4, 5, 6, 7, 8, 9, 10, 11 });
    // Slower exchanges keep the progress window up long enough to be seen.
    sim.usb().setTimeScale (0.2);
    // The first page command times out once. The success expected below therefore also shows that
    // a single timeout does not end the update.
    device.faults().failCommand (BootloaderProtocol::programPage, Fault::timeout, Times::once);
    openWindow();

    pressCheck();
    EXPECT_EQ (currentDialog().title, "New firmware available");

    juce::Component::SafePointer<juce::AlertWindow> progress;
    bool progressWasModal = false;
    juce::Component::SafePointer<juce::AlertWindow> offer (modalAlert());
    // Clicked directly instead of through press(), whose own waiting would run messages, and
    // perhaps much of the job, before the loop below starts to watch.
    offer->triggerButtonClick ("Upgrade");

    // The condition does the observing as well: it runs on each round of the message loop and
    // holds only once the job has finished.
    ASSERT_TRUE (pumpUntil (
        [&]
        {
            if (auto* shown = component->getUpgrader().getAlertWindow(); shown != nullptr && shown->isVisible())
            {
                // Stays true once seen, as the window need not be modal in each round.
                progressWasModal = progressWasModal || shown->isCurrentlyModal();

                if (progress == nullptr && component->getUpgrader().getStatusMessage().startsWith ("Updating"))
                {
                    progress = shown;
                    // The window copies the status line on its own 100 ms timer.
                    const auto until = juce::Time::getMillisecondCounter() + 250;
                    // Runs the message loop inside the condition for 250 ms, long enough for the
                    // 100 ms timer to fire at least once, so the picture shows the new status
                    // line.
                    pumpUntil ([until] { return juce::Time::getMillisecondCounter() >= until; });
                    saveArtifact (*shown, "progress-window-after-upgrade.png");
                }
            }

            return jobsFinished > 0;
        }));

    EXPECT_TRUE (progressWasModal);
    // The pointer clears itself when its window is deleted, so this needs the window to have been
    // seen while updating and to exist still.
    EXPECT_NE (progress, nullptr) << "the progress window showed the programming step";
    expectDialog (
        resultDialog(),
        { "Firmware update successful", "Your Tempivox has been successfully updated to FW 1.5.", Icon::InfoIcon, { "Close" } });
    EXPECT_EQ (jobsFinished, 1);
    EXPECT_EQ (jobsStartedBeforeFinished, 1);
    // An empty text means no difference between the device's content and the published file.
    EXPECT_EQ (differenceFromFirmware (device, file), "");

    // Closing the box starts nothing; a second check finds the new version.
    press ("Close");
    EXPECT_EQ (modalAlert(), nullptr);
    pressCheck();
    EXPECT_EQ (currentDialog().title, "Up to date");
}

TEST_F (UpdateCheckFlow, DowngradeInstallsTheLatestPublicVersion)
{
    auto& device = plugIn (SimulatedDeviceSettings::tempivox (codeOf ("1.6-beta")));
    // 1.5 ranks below the device's 1.6-beta, so the button to press is "Downgrade". The job and
    // its result text are those of an upgrade.
    const auto file = server.publish (Tempivox, "1.5", { 4, 5 });
    openWindow();

    pressCheck();
    EXPECT_EQ (currentDialog().title, "Different firmware available");
    press ("Downgrade");

    expectDialog (
        resultDialog(),
        { "Firmware update successful", "Your Tempivox has been successfully updated to FW 1.5.", Icon::InfoIcon, { "Close" } });
    EXPECT_EQ (differenceFromFirmware (device, file), "");
}

TEST_F (UpdateCheckFlow, AFailingUpdateReportsItsError)
{
    auto& device = plugIn (SimulatedDeviceSettings::tempivox (codeOf ("1.4")));
    // Publishing comes first, since it puts both the list entry and the file in place; the 404
    // then replaces the file alone.
    server.publish (Tempivox, "1.5", { 4, 5 });
    // The list still offers 1.5, but its file is gone.
    server.getHttp().serve ("/" + firmwareFilePath (Tempivox, version ("1.5")).toStdString(), std::string(), 404);
    openWindow();

    pressCheck();
    press ("Upgrade");

    expectDialog (resultDialog(),
                  { "Firmware update failed",
                    "The update of your Tempivox to FW 1.5 failed, please try again or contact support.\n\nError: " +
                        UpdateMessages::firmwareDownloadFailed ("1.5"),
                    Icon::WarningIcon,
                    { "Close" } });
    // The download failed before anything was programmed, so the device still holds its old
    // version.
    EXPECT_EQ (device.storedVersion(), codeOf ("1.4"));
}

// A device without valid firmware (here waiting in its bootloader after a
// programming run that stopped part-way) is updated with no question.
TEST_F (UpdateCheckFlow, DeviceWithoutValidFirmwareIsUpdatedWithoutAsking)
{
    auto& device = plugIn (SimulatedDeviceSettings::tempivox (FirmwareVersion::invalidCode).inMode (DeviceMode::bootloader));
    const auto file = server.publish (Tempivox, "1.5", { 4, 5 });
    // Published after 1.5, so installing 1.5 shows that the version decides and not the order in
    // the list.
    server.publish (Tempivox, "1.4", { 4, 5 });
    openWindow();

    pressCheck();
    // The press returns after some messages have run, by which time the job may be under way or
    // already over. Both show that it started without a question.
    EXPECT_TRUE (component->getUpgrader().isJobRunning() || jobsFinished == 1);
    // Waits here instead of using resultDialog(), which cannot pass on a picture name.
    EXPECT_TRUE (pumpUntil ([&] { return jobsFinished > 0; }));

    expectDialog (
        currentDialog ("dialog-firmware-update-successful-no-firmware.png"),
        { "Firmware update successful", "Your Tempivox has been successfully updated to FW 1.5.", Icon::InfoIcon, { "Close" } });
    EXPECT_EQ (differenceFromFirmware (device, file), "");
}

//==============================================================================
/** A button of a box that offers a page or an update, and what it does. */
struct ButtonCase
{
    const char* name;
    // Selects the box: against the published 1.5, a device at 1.4 gets the upgrade, 1.5 the
    // up-to-date and 1.6 the downgrade box. With oldBootloader set, the bootloader box comes
    // before any of these.
    const char* deviceVersion;
    bool oldBootloader;
    const char* button;
    const char* openedPage; // nullptr: none
    bool startsUpdate;
};

void PrintTo (const ButtonCase& c, std::ostream* os) { *os << c.name; }

class DialogButton : public UpdateCheckFlow, public ::testing::WithParamInterface<ButtonCase>
{
};

struct ButtonCaseName
{
    std::string operator() (const ::testing::TestParamInfo<ButtonCase>& info) const { return info.param.name; }
};

TEST_P (DialogButton, DoesWhatItSays)
{
    const auto& c = GetParam();
    auto& device = plugIn (SimulatedDeviceSettings::tempivox (codeOf (c.deviceVersion)));

    if (c.oldBootloader)
        device.faults().answerOnlyLegacyRequest();

    server.publish (Tempivox, "1.5", { 4, 5 });
    openWindow();
    pressCheck();
    press (c.button);

    // Compares the whole list, so a page opened twice or a second page fails as well.
    if (c.openedPage != nullptr)
        EXPECT_EQ (openedPages, juce::StringArray (c.openedPage));
    else
        EXPECT_TRUE (openedPages.isEmpty()) << openedPages.joinIntoString (" ");

    if (c.startsUpdate)
    {
        EXPECT_TRUE (pumpUntil ([&] { return jobsFinished > 0; }));
        EXPECT_EQ (currentDialog().title, "Firmware update successful");
    }
    else
    {
        // Gives a wrongly started job or box time to appear before its absence is checked.
        settle();
        EXPECT_EQ (jobsFinished, 0);
        EXPECT_FALSE (component->getUpgrader().isJobRunning());
        EXPECT_EQ (modalAlert(), nullptr) << "nothing follows";
    }
}

// Covers the buttons of four boxes. "Downgrade" itself is missing here, as
// DowngradeInstallsTheLatestPublicVersion runs it.
INSTANTIATE_TEST_SUITE_P (
    UpdateCheck,
    DialogButton,
    ::testing::Values (
        ButtonCase{ "OldBootloaderInstructions", "1.4", true, "Bootloader Upgrade Instructions", bootloaderUrl, false },
        ButtonCase{ "OldBootloaderClose", "1.4", true, "Close", nullptr, false },
        ButtonCase{ "UpToDateChangelog", "1.5", false, "See Changelog", changelogUrl, false },
        ButtonCase{ "UpToDateClose", "1.5", false, "Close", nullptr, false },
        ButtonCase{ "UpgradeChangelog", "1.4", false, "See Changelog", changelogUrl, false },
        ButtonCase{ "UpgradeClose", "1.4", false, "Close", nullptr, false },
        ButtonCase{ "Upgrade", "1.4", false, "Upgrade", nullptr, true },
        ButtonCase{ "DowngradeChangelog", "1.6", false, "See Changelog", changelogUrl, false },
        ButtonCase{ "DowngradeClose", "1.6", false, "Close", nullptr, false }),
    ButtonCaseName{});

//==============================================================================
// The result box for both jobs, as the task's callbacks hand them over: the
// custom click upload reports through the same box.
TEST_F (UpdateCheckFlow, ResultDialogForBothJobs)
{
    plugIn (SimulatedDeviceSettings::quilloII (codeOf ("2.0")));
    server.publish (QuilloII, "2.1", { 4 });
    openWindow();
    // The result texts name the device and version of the last check, so one check has to run
    // first. Its offer is closed without starting a job.
    pressCheck();
    press ("Close");

    const struct
    {
        bool success;
        const char* error;
        bool customClick;
        Dialog expected;
    } cases[] = {
        { true,
          "",
          false,
          { "Firmware update successful",
            "Your Quillo II has been successfully updated to FW 2.1.",
            Icon::InfoIcon,
            { "Close" } } },
        { false,
          "Broken",
          false,
          { "Firmware update failed",
            "The update of your Quillo II to FW 2.1 failed, please try again or contact support.\n\nError: Broken",
            Icon::WarningIcon,
            { "Close" } } },
        { false,
          "",
          false,
          { "Firmware update failed",
            "The update of your Quillo II to FW 2.1 failed, please try again or contact support.\n\nError: ",
            Icon::WarningIcon,
            { "Close" } } },
        { true,
          "",
          true,
          { "Custom click upload successful",
            "The custom click has been successfully uploaded to your Quillo II.",
            Icon::InfoIcon,
            { "Close" } } },
        { false,
          "No slot",
          true,
          { "Custom click upload failed",
            "The upload of the custom click to your Quillo II failed, please try again or contact support.\n\nError: No slot",
            Icon::WarningIcon,
            { "Close" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected.title + " " + c.error);
        // Called directly, so no job runs and the texts depend only on these three values and the
        // check above. For a custom click the text names the device but no version.
        component->showUpdateResult (c.success, c.error, c.customClick);
        expectDialog (currentDialog(), c.expected);
        press ("Close");
        EXPECT_EQ (modalAlert(), nullptr) << "closing it starts nothing";
        // Still the one check from the start: closing a result box must not begin another.
        EXPECT_EQ (checksRun, 1);
    }
}

//==============================================================================
// A real custom click upload reports through the same result box, naming the
// device of the last check.
TEST_F (UpdateCheckFlow, CustomClickUploadReportsThroughTheResultDialog)
{
    auto& device = plugIn (SimulatedDeviceSettings::tempivox (codeOf ("1.5")));
    server.publish (Tempivox, "1.5", { 4 });
    openWindow();
    pressCheck();
    press ("Close");

    FirmwareUpgrader::CustomClickSound sound{};
    // Gives the samples differing values, 0, 7, 14 and so on, instead of silence.
    for (size_t i = 0; i < sound.size(); ++i)
        sound[i] = static_cast<int16_t> (i * 7);

    ASSERT_TRUE (component->getUpgrader().startCustomClickUpload (1, sound));
    expectDialog (resultDialog(),
                  { "Custom click upload successful",
                    "The custom click has been successfully uploaded to your Tempivox.",
                    Icon::InfoIcon,
                    { "Close" } });
    press ("Close");

    // Fails each time, unlike the single timeout in the upgrade test, so trying again cannot
    // rescue the upload.
    device.faults().failCommand (BootloaderProtocol::programPage, Fault::timeout, Times::always);
    ASSERT_TRUE (component->getUpgrader().startCustomClickUpload (1, sound));
    // One job has already finished, so resultDialog() would not wait here.
    EXPECT_TRUE (pumpUntil ([&] { return jobsFinished == 2; }));
    // Read from the upgrader so that the box must show this very error, whatever its wording; the
    // check below keeps an empty one from passing.
    const auto error = component->getUpgrader().getLastError();
    EXPECT_TRUE (error.isNotEmpty());
    expectDialog (
        currentDialog(),
        { "Custom click upload failed",
          "The upload of the custom click to your Tempivox failed, please try again or contact support.\n\nError: " + error,
          Icon::WarningIcon,
          { "Close" } });
}

//==============================================================================
namespace
{
/** The program's application object with its windows' content reaching the
    simulated device, as the demo's does. */
class ApplicationUnderTest : public FirmwareUpdateApplication
{
public:
    explicit ApplicationUnderTest (std::function<std::unique_ptr<MainComponent>()> makeContent) : make (std::move (makeContent))
    {
    }

    // Takes the window down while this class's own members still exist, also when a failed ASSERT
    // leaves the test before shutdown().
    ~ApplicationUnderTest() override { destroyMainWindow(); }

    // One for the window made at the start and one more for each restart.
    int contentsMade = 0;

protected:
    std::unique_ptr<MainComponent> createMainComponent() override
    {
        ++contentsMade;
        return make();
    }

private:
    std::function<std::unique_ptr<MainComponent>()> make;
};

MainComponent* shownMainComponent()
{
    // Counts down from the last window, and the loop is skipped when there are none. The cast
    // passes over other top-level windows such as alert boxes. Null means no main window, or one
    // whose content is not a MainComponent.
    for (int i = juce::TopLevelWindow::getNumTopLevelWindows(); --i >= 0;)
        if (auto* window = dynamic_cast<FirmwareUpdateApplication::MainWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return dynamic_cast<MainComponent*> (window->getContentComponent());

    return nullptr;
}
} // namespace

// The real soft restart: the check posts it, the application rebuilds its
// window, and the new window's check reports the second failure.
TEST_F (UpdateCheckFlow, SoftRestartRebuildsTheWindowAndChecksAgain)
{
    plugIn (SimulatedDeviceSettings::tempivox (codeOf ("1.4"))).faults().silentOnMidi();
    const auto environment = UpdaterEnvironment (sim.midi(), sim.usb())
                                 .withFirmwareServerUrl (serverUrl)
                                 .withPollIntervalMs (UpdateRig::pollIntervalMs);

    ApplicationUnderTest app ([environment] { return std::make_unique<MainComponent> (environment); });
    // The restart may reach the application through this global instance, so it has to be the
    // object under test.
    ASSERT_EQ (juce::JUCEApplication::getInstance(), &app);
    app.initialise ({});
    settle();

    auto* shown = shownMainComponent();

    if (shown == nullptr)
        FAIL() << "no main window";

    // The restart deletes this component, so the plain pointer must not be used after the click.
    // The safe one turns null and so proves the deletion.
    juce::Component::SafePointer<MainComponent> first (shown);
    EXPECT_FALSE (shown->restartAttempted);
    // Clicked directly, as pressCheck() works on the fixture's own component, which this test
    // never creates.
    shown->checkButton.triggerClick();

    // The first failure shows no box, so the first one to appear comes from the second window's
    // check, with no further click by the test.
    ASSERT_TRUE (pumpUntil ([] { return modalAlert() != nullptr; }));
    EXPECT_EQ (first, nullptr) << "the first window was destroyed";
    EXPECT_EQ (app.contentsMade, 2);
    expectDialog (currentDialog(),
                  { "Failed to communicate with device",
                    juce::String ("A Larkspur device was detected with errors:\n") + UpdateMessages::midiCommunicationFailed +
                        "\n\nPlease try restarting this application.\n\n"
                        "See also the Quillo manual for more troubleshooting information.",
                    Icon::WarningIcon,
                    { "Close" } });

    // Looked up anew, because the window found earlier is gone.
    auto* second = shownMainComponent();

    if (second == nullptr)
        FAIL() << "no main window after the restart";

    EXPECT_FALSE (second->restartAttempted) << "cleared by the check that reported";
    EXPECT_TRUE (networkRequests().isEmpty());

    // The box is closed before the application shuts down and destroys the window that opened it.
    dismissDialogs();
    app.shutdown();
}
} // namespace Larkspur
