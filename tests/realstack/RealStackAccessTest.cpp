// Who may open the device in bootloader mode, as the real udevd and kernel
// decide it: the program's own access check must give the kernel's verdict,
// and a refusal must leave the device untouched.
#include "tests/realstack/RealStackRig.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::RealStack;

namespace
{
constexpr int exitOk = 0;
constexpr int exitNoPermission = 77;

// Not root. The user at a desktop reaches the sequencer through the seat;
// here, without a seat session, group audio stands in for that, as the
// node's udev rule gives it to that group. Other groups only where the case
// adds them.
constexpr const char* unprivilegedUser = "65534";
constexpr const char* audioGroup = "29";
constexpr const char* plugdevGroup = "46";
constexpr const char* ruleFile = "/run/udev/rules.d/70-larkspur-bootloader.rules";
constexpr const char* bootloaderMatch =
    R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="28e9", ATTR{idProduct}=="a1e4", )";

/** The bootloader's device node, found through sysfs. */
juce::String bootloaderNode()
{
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/sys/bus/usb/devices"), false, "*", juce::File::findDirectories))
    {
        const auto folder = entry.getFile();

        if (folder.getChildFile ("idProduct").loadFileAsString().trim() != "a1e4")
            continue;

        const auto bus = folder.getChildFile ("busnum").loadFileAsString().trim().getIntValue();
        const auto address = folder.getChildFile ("devnum").loadFileAsString().trim().getIntValue();
        return juce::String::formatted ("/dev/bus/usb/%03d/%03d", bus, address);
    }

    return {};
}

/** A Tempivox started in its bootloader under the rules now in place, and
    its device node. */
StartedGadget startBootloader (juce::String& node, juce::String& problem)
{
    auto gadget = startGadget (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader), problem);
    node = gadget != nullptr ? bootloaderNode() : juce::String();
    return gadget;
}

juce::StringArray asUser (const juce::StringArray& groups, const juce::StringArray& command)
{
    juce::StringArray argv{ "/usr/bin/setpriv",
                            juce::String ("--reuid=") + unprivilegedUser,
                            juce::String ("--regid=") + unprivilegedUser };
    argv.add ("--groups=" + juce::StringArray (audioGroup).joinIntoString (",") +
              (groups.isEmpty() ? "" : "," + groups.joinIntoString (",")));
    argv.addArray (command);
    return argv;
}
} // namespace

TEST (RealStackAccess, TheAccessCheckGivesTheKernelsVerdictAndARefusalSendsNothing)
{
    struct Case
    {
        const char* name;
        juce::String rule; // empty: no rule at all
        juce::StringArray groups;
        bool allowed;
    };

    const Case cases[] = {
        { "no rule", {}, {}, false },
        { "MODE for everyone", juce::String (bootloaderMatch) + R"(MODE="0666")", {}, true },
        { "GROUP the user is in", juce::String (bootloaderMatch) + R"(GROUP="plugdev", MODE="0660")", { plugdevGroup }, true },
        { "GROUP the user is not in", juce::String (bootloaderMatch) + R"(GROUP="plugdev", MODE="0660")", {}, false },
        { "OWNER the user is, by number", juce::String (bootloaderMatch) + R"(OWNER="65534")", {}, true },
        // Lines with the vendor that cannot match the usb_device node.
        { "a hidraw line with the vendor", R"(KERNEL=="hidraw*", ATTRS{idVendor}=="28e9", MODE="0666")", {}, false },
        { "the old usb_device subsystem", R"(SUBSYSTEM=="usb_device", ATTRS{idVendor}=="28e9", MODE="0666")", {}, false },
        { "a flag set on one line and read on another",
          R"(SUBSYSTEM=="usb", ATTR{idVendor}=="28e9", ENV{LARKSPUR_BOOTLOADER}="1")"
          "\n"
          R"(ENV{LARKSPUR_BOOTLOADER}=="1", MODE="0666")",
          {},
          true },
        { "GOTO past other devices",
          R"(SUBSYSTEM!="usb", GOTO="larkspur_end")"
          "\n"
          R"(ENV{DEVTYPE}!="usb_device", GOTO="larkspur_end")"
          "\n"
          R"(ATTR{idVendor}!="28e9", GOTO="larkspur_end")"
          "\n"
          R"(MODE="0666")"
          "\n"
          R"(LABEL="larkspur_end")",
          {},
          true },
        { "MODE taken back by a later line",
          juce::String (bootloaderMatch) + R"(MODE="0666")" + "\n" + bootloaderMatch + R"(MODE="0600")",
          {},
          false },
    };

    const juce::File rules (ruleFile);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rules.deleteFile();

        if (c.rule.isNotEmpty())
        {
            ASSERT_TRUE (rules.replaceWithText (c.rule + "\n"));
        }

        ASSERT_TRUE (udevReload());

        juce::String problem, node;
        auto gadget = startBootloader (node, problem);
        ASSERT_NE (gadget, nullptr) << problem;
        ASSERT_TRUE (node.isNotEmpty());

        // What the kernel allows this user: opening the node for reading and
        // writing, as libusb does.
        const auto open = GuestProgram::run (asUser (c.groups, { "/bin/sh", "-c", "exec 3<>\"$1\"", "sh", node }), 60'000);
        EXPECT_EQ (open.exitCode == 0, c.allowed) << "the kernel's verdict on " << node << ": " << open.err;

        const auto recover = GuestProgram::run (asUser (c.groups, { GuestPaths::updateProgram(), "recover", "--yes", "--json" }),
                                                programTimeoutMs,
                                                { { "HOME", "/tmp" } });
        auto& device = gadget->device();

        if (c.allowed)
        {
            EXPECT_EQ (recover.exitCode, exitOk) << recover.err;
            EXPECT_EQ (device.mode(), DeviceMode::normal);
        }
        else
        {
            EXPECT_EQ (recover.exitCode, exitNoPermission) << recover.err;
            EXPECT_EQ (device.usbRequestCount(), 0) << "a refused program sent requests";
            EXPECT_EQ (device.mode(), DeviceMode::bootloader);
        }

        gadget.reset();
    }

    rules.deleteFile();
    udevReload();
}

TEST (RealStackAccess, ThePackagesRuleIsAppliedByUdevdAsTheSeatsTag)
{
    // The package's rule gives the device to the user at the seat through
    // logind. The guest has no seat session, so what can be shown here is
    // that the real udevd reads the rule as written and tags the device.
    const juce::File rules (ruleFile);
    const juce::File packaged (GuestPaths::udevRule());
    ASSERT_TRUE (packaged.existsAsFile()) << "no udev rule in the package's build folder";
    ASSERT_TRUE (packaged.copyFileTo (rules));
    ASSERT_TRUE (udevReload());

    juce::String problem, node;
    auto gadget = startBootloader (node, problem);
    ASSERT_NE (gadget, nullptr) << problem;
    ASSERT_TRUE (node.isNotEmpty());

    const auto info = udevadm ({ "info", "--query=property", node });
    EXPECT_EQ (info.exitCode, 0) << info.err;
    EXPECT_TRUE (info.out.contains ("CURRENT_TAGS=") && info.out.fromFirstOccurrenceOf ("CURRENT_TAGS=", false, false)
                                                            .upToFirstOccurrenceOf ("\n", false, false)
                                                            .contains (":uaccess:"))
        << info.out;

    gadget.reset();
    rules.deleteFile();
    udevReload();
}
