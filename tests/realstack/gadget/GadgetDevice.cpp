#include "tests/realstack/gadget/GadgetDevice.h"

#include "common/DeviceModel.h"
#include "device/BootloaderProtocol.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Larkspur::RealStack
{
namespace
{
namespace BP = BootloaderProtocol;

const std::string gadgetsFolder = "/sys/kernel/config/usb_gadget";
const std::string udcsFolder = "/sys/class/udc";
const std::string usbDevicesFolder = "/sys/bus/usb/devices";

/** The updater finds a device in normal mode by its MIDI port names alone;
    the USB ids of normal mode are only for people reading lsusb. */
constexpr uint16_t normalProductId = 0x0101;
constexpr uint16_t usbVersion = 0x0200;
constexpr uint16_t deviceRelease = 0x0100;
constexpr int maxPowerMilliamps = 100;
const std::string manufacturer = "Larkspur";
const std::string language = "0x409";
const std::string configuration = "c.1";
const std::string bootloaderInterfaceName = "Bootloader";

/** The real bootloader is a full-speed device: its bulk packets are 64
    bytes, where dummy_hcd would give a gadget high speed and 512. */
const std::string bootloaderMaxSpeed = "full-speed";

/** The f_midi card's id is "GadgetMidi" and the tag; ALSA cuts ids at 15
    characters, which leaves five for the tag. */
const std::string midiCardIdPrefix = "GadgetMidi";
constexpr size_t maxTagLength = 5;

/** A reply the bootloader sent as it left (the answer to "restart") can be
    read until the host's read of it would have timed out. */
constexpr int departureGraceMs = static_cast<int> (BP::transferTimeoutMs);

/** dummy_hcd pairs each UDC dummy_udc.N with a host controller
    dummy_hcd.N, whose root hub has the one port the gadget is plugged into. */
const std::string udcPrefix = "dummy_udc.";
const std::string hostControllerPrefix = "dummy_hcd.";
constexpr unsigned int gadgetPort = 1;

constexpr auto followPeriod = std::chrono::milliseconds (50);
constexpr auto visibilityPollPeriod = std::chrono::milliseconds (20);

/** The kernel numbers the sequencer client of sound card n as 16 + 4n
    (SNDRV_SEQ_GLOBAL_CLIENTS, SNDRV_SEQ_CLIENTS_PER_CARD) while that stays
    below the dynamic clients from 128. */
constexpr int firstCardClient = 16;
constexpr int clientsPerCard = 4;
constexpr int firstDynamicClient = 128;

std::string hexId (uint16_t id)
{
    char text[8] = {};
    std::snprintf (text, sizeof (text), "0x%04x", id);
    return text;
}

std::string readAll (const std::string& path)
{
    std::ifstream file (path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> globPaths (const std::string& pattern)
{
    std::vector<std::string> paths;
    glob_t found = {};

    if (glob (pattern.c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i)
            paths.emplace_back (found.gl_pathv[i]);

    globfree (&found);
    return paths;
}

/** The short name of sound card n, as /proc/asound/cards lists it:
    " 1 [Tempivox       ]: USB-Audio - Tempivox". */
std::string cardShortName (int card)
{
    std::istringstream cards (readAll ("/proc/asound/cards"));
    std::string line;

    while (std::getline (cards, line))
    {
        int number = -1;

        if (std::sscanf (line.c_str(), "%d [", &number) != 1 || number != card)
            continue;

        const auto driverEnd = line.find (" - ", line.find ("]: "));
        return driverEnd == std::string::npos ? std::string() : line.substr (driverEnd + 3);
    }

    return {};
}
} // namespace

GadgetDevice::GadgetDevice (SimulatedDeviceSettings settings, juce::String udcName, juce::String deviceTag)
    : simulated (std::move (settings)), udc (udcName.toStdString()), tag (deviceTag.toStdString()),
      bootloader (simulated, transportFaults, log), midi (simulated, udc, log)
{
}

GadgetDevice::~GadgetDevice() { stop(); }

std::string GadgetDevice::gadgetPath (DeviceMode mode) const
{
    return gadgetsFolder + "/larkspur-" + tag + (mode == DeviceMode::normal ? "-midi" : "-boot");
}

juce::String GadgetDevice::serialNumber (DeviceMode mode) const
{
    return "LSR-" + juce::String (tag) + (mode == DeviceMode::normal ? "-MIDI" : "-BOOT");
}

bool GadgetDevice::start (juce::String& problem)
{
    if (started)
    {
        problem = "the gadget device is running already";
        return false;
    }

    const bool tagFits =
        ! tag.empty() && tag.size() <= maxTagLength &&
        std::all_of (tag.begin(), tag.end(), [] (char c) { return std::isalnum (static_cast<unsigned char> (c)) != 0; });

    if (! tagFits)
    {
        problem = "the tag \"" + juce::String (tag) + "\" is not one to five letters or digits";
        return false;
    }

    if (access (gadgetsFolder.c_str(), F_OK) != 0)
    {
        problem = juce::String (gadgetsFolder) + " is missing: configfs is not mounted, or libcomposite is not loaded";
        return false;
    }

    if (access ((udcsFolder + "/" + udc).c_str(), F_OK) != 0)
    {
        problem = "there is no UDC " + juce::String (udc) + " (see " + juce::String (udcsFolder) + ")";
        return false;
    }

    // What a run that did not end cleanly left behind. The FunctionFS
    // instance cannot go while it is mounted, and the mount not while its
    // gadget is bound: unbind, unmount, then the rest.
    const auto mountPoint = "/run/ffs-" + tag;
    ConfigfsTree::removeStaleGadget (gadgetPath (DeviceMode::normal));
    ConfigfsTree::removeStaleGadget (gadgetPath (DeviceMode::bootloader));
    umount2 (mountPoint.c_str(), MNT_DETACH);
    ConfigfsTree::removeStaleGadget (gadgetPath (DeviceMode::bootloader));

    started = true;

    if (! makeGadget (DeviceMode::normal, problem) || ! makeGadget (DeviceMode::bootloader, problem))
    {
        stop();
        return false;
    }

    midi.start();
    listenerId = simulated.addPresenceListener (
        [this]
        {
            const std::lock_guard lock (mutex);
            presenceChangePending = true;
            presenceChanged.notify_all();
        });

    // The first bind is made here, so that a UDC that cannot be had fails
    // the start.
    follow();
    const auto wanted = simulated.presence();
    Bound now;
    {
        const std::lock_guard lock (mutex);
        now = bound;
    }

    if (wanted.mode != DeviceMode::absent && now.mode != wanted.mode)
    {
        problem = "cannot bind the " + juce::String (deviceModeName (wanted.mode)) + " gadget to " + juce::String (udc) +
                  "; is another gadget bound to it? Events:\n" + log.events().joinIntoString ("\n");
        stop();
        return false;
    }

    {
        const std::lock_guard lock (mutex);
        quitting = false;
    }

    follower = std::thread ([this] { followLoop(); });
    return true;
}

bool GadgetDevice::makeGadget (DeviceMode mode, juce::String& problem)
{
    const auto g = gadgetPath (mode);
    const bool normal = mode == DeviceMode::normal;
    const auto& settings = simulated.getSettings();
    // snd-usb-audio names the card, its sequencer client and port after the
    // product: "Tempivox", port "Tempivox MIDI 1". A device has one name,
    // so a differing input port name cannot be shown.
    const auto product = normal ? settings.effectiveOutputPortName().toStdString()
                                : modelName (settings.model).toStdString() + " " + bootloaderInterfaceName;
    const auto config = g + "/configs/" + configuration;

    const bool made =
        tree.makeFolder (g, problem) && ConfigfsTree::write (g + "/idVendor", hexId (BP::vendorId), problem) &&
        ConfigfsTree::write (g + "/idProduct", hexId (normal ? normalProductId : BP::productId), problem) &&
        ConfigfsTree::write (g + "/bcdDevice", hexId (deviceRelease), problem) &&
        ConfigfsTree::write (g + "/bcdUSB", hexId (usbVersion), problem) &&
        tree.makeFolder (g + "/strings/" + language, problem) &&
        ConfigfsTree::write (g + "/strings/" + language + "/manufacturer", manufacturer, problem) &&
        ConfigfsTree::write (g + "/strings/" + language + "/product", product, problem) &&
        ConfigfsTree::write (g + "/strings/" + language + "/serialnumber", serialNumber (mode).toStdString(), problem) &&
        tree.makeFolder (config, problem) && tree.makeFolder (config + "/strings/" + language, problem) &&
        ConfigfsTree::write (config + "/strings/" + language + "/configuration", product, problem) &&
        ConfigfsTree::write (config + "/MaxPower", std::to_string (maxPowerMilliamps), problem);

    if (! made)
        return false;

    if (! normal)
    {
        // A kernel without the attribute runs the gadget at the UDC's own
        // speed; the events say so.
        if (access ((g + "/max_speed").c_str(), F_OK) != 0)
            log.add ("the kernel cannot limit a gadget's speed: the bootloader runs at the UDC's");
        else if (! ConfigfsTree::write (g + "/max_speed", bootloaderMaxSpeed, problem))
            return false;
    }

    if (normal)
    {
        const auto function = g + "/functions/midi.0";
        return tree.makeFolder (function, problem) && ConfigfsTree::write (function + "/in_ports", "1", problem) &&
               ConfigfsTree::write (function + "/out_ports", "1", problem) &&
               ConfigfsTree::write (function + "/id", midiCardIdPrefix + tag, problem) &&
               tree.makeLink (function, config + "/midi.0", problem);
    }

    // The FunctionFS instance's name is what it is mounted by.
    const auto instance = "lsr" + tag;
    const auto function = g + "/functions/ffs." + instance;
    const auto mountPoint = "/run/ffs-" + tag;

    if (! tree.makeFolder (function, problem) || ! tree.makeLink (function, config + "/ffs." + instance, problem))
        return false;

    if (mkdir (mountPoint.c_str(), 0755) != 0 && errno != EEXIST)
    {
        problem = "cannot make " + juce::String (mountPoint) + ": " + juce::String (std::strerror (errno));
        return false;
    }

    tree.addUndo ([mountPoint] { rmdir (mountPoint.c_str()); });

    if (mount (instance.c_str(), mountPoint.c_str(), "functionfs", 0, nullptr) != 0)
    {
        problem = "cannot mount FunctionFS " + juce::String (instance) + " on " + juce::String (mountPoint) + ": " +
                  juce::String (std::strerror (errno)) + " (is usb_f_fs loaded?)";
        return false;
    }

    tree.addUndo (
        [mountPoint]
        {
            if (umount2 (mountPoint.c_str(), 0) != 0)
                umount2 (mountPoint.c_str(), MNT_DETACH);
        });

    // dummy_hcd lists its host side's pending URBs next to the UDC's pair.
    if (udc.rfind (udcPrefix, 0) == 0)
        bootloader.setHostUrbList ("/sys/devices/platform/" + hostControllerPrefix + udc.substr (udcPrefix.size()) + "/urbs");

    // Closed before the unmount: the undo steps run the last first.
    tree.addUndo ([this] { bootloader.close(); });
    return bootloader.open (mountPoint, bootloaderInterfaceName, problem);
}

void GadgetDevice::stop()
{
    if (listenerId != 0)
    {
        simulated.removePresenceListener (listenerId);
        listenerId = 0;
    }

    {
        const std::lock_guard lock (mutex);
        quitting = true;
        presenceChanged.notify_all();
    }

    if (follower.joinable())
        follower.join();

    unbind();
    midi.stop();
    tree.removeAll();
    bootloader.close();
    started = false;
}

//==============================================================================
void GadgetDevice::followLoop()
{
    std::unique_lock lock (mutex);

    while (! quitting)
    {
        presenceChanged.wait_for (lock, followPeriod, [this] { return presenceChangePending || quitting; });

        if (quitting)
            break;

        presenceChangePending = false;
        lock.unlock();
        follow();
        lock.lock();
    }
}

void GadgetDevice::follow()
{
    const auto target = simulated.presence();
    Bound current;
    {
        const std::lock_guard lock (mutex);
        current = bound;
    }

    const bool inLine = current.mode == target.mode && (target.mode == DeviceMode::absent || current.session == target.session);

    if (inLine)
        return;

    if (current.mode != DeviceMode::absent)
    {
        // The device answers, then resets: a reply it sent as it left is
        // there for the host to read until the unbind.
        if (current.mode == DeviceMode::bootloader && ! bootloader.waitUntilRepliesTaken (departureGraceMs))
            log.add ("the device leaves with a reply the host did not read");

        unbind();
    }

    if (target.mode != DeviceMode::absent)
    {
        juce::String problem;

        if (! bind (target.mode, target.session, problem))
        {
            const std::lock_guard lock (mutex);

            if (problem != lastBindProblem)
                log.add (problem);

            lastBindProblem = problem;
        }
    }
}

bool GadgetDevice::bind (DeviceMode mode, uint32_t session, juce::String& problem)
{
    if (mode == DeviceMode::normal)
        midi.beginSession (session);
    else
        bootloader.beginSession (session);

    if (mode == DeviceMode::bootloader && simulated.getSettings().bootloaderEnumeratesUnconfigured)
        claimHostPort();

    const auto since = log.elapsedMs();

    if (! ConfigfsTree::write (gadgetPath (mode) + "/UDC", udc, problem))
    {
        if (mode == DeviceMode::normal)
            midi.endSession();
        else
            bootloader.endSession();

        releaseHostPort();
        return false;
    }

    log.add ("bound the " + juce::String (deviceModeName (mode)) + " gadget (appearance " + juce::String (session) + ") in " +
             juce::String (log.elapsedMs() - since, 1) + " ms");
    const std::lock_guard lock (mutex);
    bound = { mode, session };
    lastBindProblem.clear();
    return true;
}

void GadgetDevice::unbind()
{
    Bound current;
    {
        const std::lock_guard lock (mutex);
        current = bound;
    }

    if (current.mode == DeviceMode::absent)
        return;

    // What the device had still to send leaves with it; the rawmidi device
    // is closed before its card goes.
    if (current.mode == DeviceMode::normal)
        midi.endSession();
    else
        bootloader.endSession();

    const auto since = log.elapsedMs();
    juce::String problem;

    if (ConfigfsTree::write (gadgetPath (current.mode) + "/UDC", "", problem))
        log.add ("unbound the " + juce::String (deviceModeName (current.mode)) + " gadget in " +
                 juce::String (log.elapsedMs() - since, 1) + " ms");
    else
        log.add (problem);

    releaseHostPort();
    const std::lock_guard lock (mutex);
    bound = {};
}

void GadgetDevice::claimHostPort()
{
    // A port claimed through usbfs makes the kernel choose no configuration
    // for the device plugged into it; setting one stays allowed.
    releaseHostPort();

    if (udc.rfind (udcPrefix, 0) != 0)
    {
        log.add ("cannot leave the bootloader unconfigured: " + juce::String (udc) + " is not dummy_hcd's");
        return;
    }

    const auto controller = "/sys/devices/platform/" + hostControllerPrefix + udc.substr (udcPrefix.size());
    const auto hubs = globPaths (controller + "/usb*");

    if (hubs.empty())
    {
        log.add ("cannot leave the bootloader unconfigured: no root hub under " + juce::String (controller));
        return;
    }

    char node[64] = {};
    std::snprintf (node,
                   sizeof (node),
                   "/dev/bus/usb/%03d/%03d",
                   std::atoi (ConfigfsTree::read (hubs.front() + "/busnum").c_str()),
                   std::atoi (ConfigfsTree::read (hubs.front() + "/devnum").c_str()));
    hubFile = ::open (node, O_RDWR | O_CLOEXEC);
    unsigned int port = gadgetPort;

    if (hubFile < 0 || ioctl (hubFile, USBDEVFS_CLAIM_PORT, &port) != 0)
    {
        log.add ("cannot claim port " + juce::String (port) + " of " + juce::String (node) + ": " +
                 juce::String (std::strerror (errno)));
        releaseHostPort();
        return;
    }

    log.add ("claimed port " + juce::String (port) + " of " + juce::String (node) + ": the bootloader enumerates unconfigured");
}

void GadgetDevice::releaseHostPort()
{
    // Closing the hub's file lets go of the port.
    if (hubFile >= 0)
        ::close (hubFile);

    hubFile = -1;
}

//==============================================================================
std::string GadgetDevice::hostUsbDevice (DeviceMode mode) const
{
    if (mode == DeviceMode::absent)
        return {};

    const auto serial = serialNumber (mode).toStdString();

    for (const auto& path : globPaths (usbDevicesFolder + "/*"))
    {
        // Interfaces (1-1:1.0) carry no serial number.
        if (path.find (':', usbDevicesFolder.size()) != std::string::npos)
            continue;

        if (ConfigfsTree::read (path + "/serial") == serial)
            return path;
    }

    return {};
}

int GadgetDevice::hostCardNumber() const
{
    const auto device = hostUsbDevice (DeviceMode::normal);

    if (device.empty())
        return -1;

    // snd-usb-audio hangs its card under the first audio interface.
    for (const auto& path : globPaths (device + "/*:*/sound/card*"))
        return std::atoi (path.substr (path.rfind ("card") + std::strlen ("card")).c_str());

    return -1;
}

juce::String GadgetDevice::hostPortName() const
{
    const int card = hostCardNumber();

    if (card < 0)
        return {};

    const auto shortName = cardShortName (card);
    const int client = firstCardClient + clientsPerCard * card;

    if (shortName.empty() || client >= firstDynamicClient)
        return {};

    // Client  20 : "Tempivox" [Kernel Legacy]
    //   Port   0 : "Tempivox MIDI 1" (RWeX)
    std::istringstream clients (readAll ("/proc/asound/seq/clients"));
    std::string line;
    bool inClient = false;

    while (std::getline (clients, line))
    {
        int number = -1;
        char name[256] = {};

        if (std::sscanf (line.c_str(), "Client %d : \"%255[^\"]\"", &number, name) == 2)
        {
            inClient = number == client && shortName == name;
            continue;
        }

        if (inClient && std::sscanf (line.c_str(), " Port %d : \"%255[^\"]\"", &number, name) == 2)
            return juce::String (shortName) + ":" + juce::String (name);
    }

    return {};
}

bool GadgetDevice::isVisible (DeviceMode mode) const
{
    const auto presence = simulated.presence();
    Bound current;
    {
        const std::lock_guard lock (mutex);
        current = bound;
    }

    if (mode == DeviceMode::absent)
        return presence.mode == DeviceMode::absent && current.mode == DeviceMode::absent &&
               hostUsbDevice (DeviceMode::normal).empty() && hostUsbDevice (DeviceMode::bootloader).empty();

    if (presence.mode != mode || current.mode != mode || current.session != presence.session)
        return false;

    if (mode == DeviceMode::normal)
        return midi.isOpenFor (presence.session) && hostPortName().isNotEmpty();

    // Configured by the host's kernel, unless it is to stay unconfigured.
    if (! bootloader.isEnabled() && ! simulated.getSettings().bootloaderEnumeratesUnconfigured)
        return false;

    const auto device = hostUsbDevice (DeviceMode::bootloader);

    if (device.empty())
        return false;

    // The node udev has made (devtmpfs makes it; udev gives it its rules).
    const int bus = std::atoi (ConfigfsTree::read (device + "/busnum").c_str());
    const int address = std::atoi (ConfigfsTree::read (device + "/devnum").c_str());
    char node[64] = {};
    std::snprintf (node, sizeof (node), "/dev/bus/usb/%03d/%03d", bus, address);
    return access (node, F_OK) == 0;
}

bool GadgetDevice::waitUntilVisible (DeviceMode mode, int timeoutMs)
{
    const auto start = log.elapsedMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! isVisible (mode))
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            log.add ("not visible in " + juce::String (deviceModeName (mode)) + " mode after " + juce::String (timeoutMs) +
                     " ms");
            return false;
        }

        std::this_thread::sleep_for (visibilityPollPeriod);
    }

    log.add ("visible in " + juce::String (deviceModeName (mode)) + " mode after " + juce::String (log.elapsedMs() - start, 1) +
             " ms" + (mode == DeviceMode::normal ? " as " + hostPortName() : juce::String()));
    return true;
}

//==============================================================================
void GadgetDevice::stallRequestEndpointBefore (int exchangeNumber)
{
    transportFaults.stallRequestEndpointBefore (exchangeNumber);
    bootloader.requestFaultsChanged();
}

void GadgetDevice::restartWithoutReply (bool on) { transportFaults.restartWithoutReply (on); }

void GadgetDevice::unplugDuringExchange (int exchangeNumber) { transportFaults.unplugDuringExchange (exchangeNumber); }

void GadgetDevice::unplugWithRequestPendingAfter (uint8_t command) { transportFaults.unplugWithRequestPendingAfter (command); }
} // namespace Larkspur::RealStack
