#include "device/platform/UsbAccess.h"
#include "device/BootloaderProtocol.h"

#include <gtest/gtest.h>

#include <grp.h>

#include <cerrno>

#include <string>
#include <vector>

namespace Larkspur
{
namespace
{
namespace BP = BootloaderProtocol;
using UsbAccess::Identity;

/** Stand-ins for udev's folders, in udev's order. */
enum Folder
{
    etc,
    run,
    usrLocalLib,
    usrLib,
    folderCount
};

const char* const folderNames[folderCount] = {
    "etc/udev/rules.d", "run/udev/rules.d", "usr/local/lib/udev/rules.d", "usr/lib/udev/rules.d"
};

/** How a rule file is laid down: its text, or a link to /dev/null. */
struct RuleFile
{
    Folder folder;
    const char* name;
    juce::String text;
    bool linkToDevNull = false;
};

const char* const packageRuleName = "70-larkspur-bootloader.rules";

/** The package's own rule, from its template with the IDs as the packaging
    fills them in (four lowercase hex digits). */
juce::String packageRule()
{
    const auto hex = [] (uint16_t id) { return juce::String::toHexString (id).paddedLeft ('0', 4); };
    return juce::File (LARKSPUR_SOURCE_DIR "/packaging/linux/udev.rules.in")
        .loadFileAsString()
        .replace ("@LARKSPUR_BOOTLOADER_vendorId@", hex (BP::vendorId))
        .replace ("@LARKSPUR_BOOTLOADER_productId@", hex (BP::productId));
}

/** What systemd ships: the uaccess tag becomes the seat user's ACL here. */
RuleFile seatLateRule()
{
    return { usrLib, "73-seat-late.rules", "TAG==\"uaccess\", ENV{MAJOR}!=\"\", RUN{builtin}+=\"uaccess\"\n" };
}

/** The lines of systemd 252's 50-udev-default.rules that a USB device's node
    passes: usb_id's properties appear here, and the node's mode is reset. */
RuleFile defaultRules()
{
    return { usrLib,
             "50-udev-default.rules",
             "ACTION==\"remove\", GOTO=\"default_end\"\n"
             "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", IMPORT{builtin}=\"usb_id\", IMPORT{builtin}=\"hwdb "
             "--subsystem=usb\"\n"
             "ACTION!=\"add\", GOTO=\"default_end\"\n"
             "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", MODE=\"0664\"\n"
             "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ENV{ID_USB_INTERFACES}==\"*:0701??:*\", GROUP=\"lp\"\n"
             "LABEL=\"default_end\"\n" };
}

/** Lines of systemd's 70-uaccess.rules that hang on properties the hwdb or
    other rules give other devices. */
RuleFile uaccessRules()
{
    return { usrLib,
             "70-uaccess.rules",
             "SUBSYSTEM==\"usb\", ENV{ID_USB_INTERFACES}==\"*:060101:*\", TAG+=\"uaccess\"\n"
             "SUBSYSTEM==\"usb\", ENV{ID_MEDIA_PLAYER}==\"?*\", TAG+=\"uaccess\"\n"
             "ENV{ID_SIGNAL_ANALYZER}==\"?*\", ENV{DEVTYPE}==\"usb_device\", TAG+=\"uaccess\"\n" };
}

using Seat = Identity::SeatSession;

const Identity root{ 0, { "root", "0" }, "root" };
const Identity user{ 1000, { "alice", "1000", "audio", "29" }, "alice" };
const Identity plugdevUser{ 1000, { "alice", "1000", "plugdev", "46" }, "alice" };
const Identity userAtTheSeat{ 1000, { "alice", "1000" }, "alice", Seat::active };
// Over SSH, or after another user has taken the seat.
const Identity userAwayFromTheSeat{ 1000, { "alice", "1000" }, "alice", Seat::inactive };

struct AccessCase
{
    const char* name;
    Identity who;
    std::vector<RuleFile> files;
    bool openable;

    // Printed as its name, so ctest's test names stay the same from run to run.
    friend std::ostream& operator<< (std::ostream& os, const AccessCase& c) { return os << c.name; }
};

std::vector<AccessCase> accessCases()
{
    const auto seat = seatLateRule();
    const auto rule = packageRule();
    const juce::String ids = "ATTRS{idVendor}==\"28e9\", ATTRS{idProduct}==\"a1e4\"";

    return {
        // Allowed
        { "RootWithoutAnyRule", root, {}, true },
        { "PackageRuleWhereThePackagePutsIt", user, { seat, { usrLib, packageRuleName, rule } }, true },
        { "PackageRuleCopiedIntoEtc", user, { seat, { etc, packageRuleName, rule } }, true },
        { "PackageRuleUnderUsrLocal", user, { seat, { usrLocalLib, packageRuleName, rule } }, true },
        { "EveryoneMayReadAndWrite",
          user,
          { { etc, "99-studio.rules", "SUBSYSTEM==\"usb\", " + ids + ", MODE=\"0666\"\n" } },
          true },
        { "AGroupTheUserIsIn", plugdevUser, { { etc, "50-studio.rules", ids + ", GROUP=\"plugdev\", MODE=\"0660\"\n" } }, true },
        // udev gives a group without a mode read and write.
        { "AGroupByNumberWithoutMode", plugdevUser, { { etc, "50-studio.rules", ids + ", GROUP=\"46\"\n" } }, true },
        { "ContinuedLinesWithACommentBetween",
          user,
          { seat,
            { etc,
              "60-larkspur.rules",
              "# Larkspur\nSUBSYSTEM==\"usb\", \\\n  ATTRS{idVendor}==\"28e9\", \\\n# the bootloader\n"
              "  ATTRS{idProduct}==\"a1e4\", \\\n  TAG+=\"uaccess\"\n" } },
          true },
        { "IdsFromTheUsbIdBuiltin",
          user,
          { seat,
            defaultRules(),
            { etc, "60-larkspur.rules", "ENV{ID_VENDOR_ID}==\"28e9\", ENV{ID_MODEL_ID}==\"a1e4\", TAG+=\"uaccess\"\n" } },
          true },
        { "AlternativesAndGlobs",
          user,
          { seat,
            { etc, "60-larkspur.rules", "ATTR{idVendor}==\"1234|28e9\", ATTR{idProduct}==\"a1e[0-9]\", TAG+=\"uaccess\"\n" } },
          true },
        { "EveryProductOfTheMaker",
          user,
          { seat, { etc, "60-larkspur.rules", "ATTRS{idVendor}==\"28e9\", TAG+=\"uaccess\"\n" } },
          true },

        { "PackageRuleForTheUserAtTheSeat", userAtTheSeat, { seat, defaultRules(), { usrLib, packageRuleName, rule } }, true },
        { "ModeAfterTheDefaultReset",
          user,
          { defaultRules(), { etc, "99-studio.rules", "SUBSYSTEM==\"usb\", " + ids + ", MODE=\"0666\"\n" } },
          true },
        // The reset leaves the group its read and write.
        { "GroupBeforeTheDefaultReset",
          plugdevUser,
          { defaultRules(), { etc, "40-studio.rules", ids + ", GROUP=\"plugdev\", MODE=\"0660\"\n" } },
          true },
        { "FinalModeBeforeTheDefaultReset",
          user,
          { defaultRules(), { etc, "40-studio.rules", ids + ", MODE:=\"0666\"\n" } },
          true },
        { "GotoPastOtherDevices",
          user,
          { seat,
            defaultRules(),
            { etc,
              "60-larkspur.rules",
              "SUBSYSTEM!=\"usb\", GOTO=\"larkspur_end\"\n"
              "ATTR{idVendor}!=\"28e9\", GOTO=\"larkspur_end\"\n"
              "TAG+=\"uaccess\"\n"
              "LABEL=\"larkspur_end\"\n" } },
          true },
        { "FlagSetOnOneLineTaggedOnAnother",
          user,
          { seat,
            { etc,
              "60-larkspur.rules",
              ids + ", ENV{LARKSPUR_BOOTLOADER}=\"1\"\n"
                    "ENV{LARKSPUR_BOOTLOADER}==\"1\", TAG+=\"uaccess\"\n" } },
          true },
        // The kernel's PRODUCT: vendor/product/release without leading zeros.
        { "KernelsProductProperty",
          user,
          { defaultRules(), { etc, "99-studio.rules", "ENV{PRODUCT}==\"28e9/a1e4/*\", MODE=\"0666\"\n" } },
          true },
        { "OwnedByTheUserByName", user, { { etc, "99-studio.rules", ids + ", OWNER=\"alice\"\n" } }, true },
        { "OwnedByTheUserByNumber", user, { { etc, "99-studio.rules", ids + ", OWNER=\"1000\", MODE=\"0600\"\n" } }, true },
        { "NotAnotherKindOfNode",
          user,
          { { etc,
              "99-studio.rules",
              "KERNEL!=\"hidraw*|tty*\", ENV{DEVTYPE}==\"usb_device\", ENV{LARKSPUR}!=\"off\", "
              "MODE=\"0666\"\n" } },
          true },
        { "AnyUsbKernelName",
          user,
          { { etc, "99-studio.rules", "KERNEL==\"[0-9]*-[0-9]*\", " + ids + ", MODE=\"0666\"\n" } },
          true },

        // udev gives it to every device of another vendor, this one included.
        { "OnlyEveryOtherVendor", user, { { etc, "99-studio.rules", "ATTRS{idVendor}!=\"1234\", MODE=\"0666\"\n" } }, true },

        // Refused
        { "NoRule", user, { seat }, false },
        // The uaccess ACL goes to the user active at the seat only.
        { "PackageRuleForAUserAwayFromTheSeat",
          userAwayFromTheSeat,
          { seat, defaultRules(), { usrLib, packageRuleName, rule } },
          false },
        // Lines with the vendor that cannot match the usb_device node.
        { "HidrawLineWithTheVendor",
          user,
          { seat, { etc, "60-studio.rules", "KERNEL==\"hidraw*\", " + ids + ", MODE=\"0666\"\n" } },
          false },
        { "TtyLineWithTheVendor",
          user,
          { seat, { etc, "60-studio.rules", "SUBSYSTEM==\"tty\", " + ids + ", TAG+=\"uaccess\"\n" } },
          false },
        { "ObsoleteUsbDeviceSubsystem",
          user,
          { seat, { etc, "60-studio.rules", "SUBSYSTEM==\"usb_device\", " + ids + ", MODE=\"0666\"\n" } },
          false },
        { "InterfaceDevtype",
          user,
          { seat, { etc, "60-studio.rules", "ENV{DEVTYPE}==\"usb_interface\", " + ids + ", TAG+=\"uaccess\"\n" } },
          false },
        { "ModeUndoneByTheDefaultReset",
          user,
          { defaultRules(), { etc, "40-studio.rules", "SUBSYSTEM==\"usb\", " + ids + ", MODE=\"0666\"\n" } },
          false },
        { "UsbIdPropertiesBeforeTheirImport",
          user,
          { seat,
            defaultRules(),
            { etc, "40-larkspur.rules", "ENV{ID_VENDOR_ID}==\"28e9\", ENV{ID_MODEL_ID}==\"a1e4\", TAG+=\"uaccess\"\n" } },
          false },
        { "AccessTakenBackByALaterRule",
          user,
          { defaultRules(),
            { etc, "60-studio.rules", ids + ", MODE=\"0666\"\n" },
            { etc, "80-lockdown.rules", "SUBSYSTEM==\"usb\", " + ids + ", MODE=\"0600\"\n" } },
          false },
        { "TagTakenBackByALaterRule",
          user,
          { seat,
            { usrLib, packageRuleName, rule },
            { etc, "72-lockdown.rules", "SUBSYSTEM==\"usb\", " + ids + ", TAG-=\"uaccess\"\n" } },
          false },
        // Lines for what the hwdb or other rules mark: not this device.
        { "OtherDevicesUaccessLines", user, { seat, defaultRules(), uaccessRules() }, false },
        { "OwnedByAnotherUser", user, { { etc, "99-studio.rules", ids + ", OWNER=\"bob\"\n" } }, false },
        { "OwnerWithoutWrite", user, { { etc, "99-studio.rules", ids + ", OWNER=\"alice\", MODE=\"0400\"\n" } }, false },
        { "GotoPastTheRule",
          user,
          { seat,
            { etc,
              "60-larkspur.rules",
              "SUBSYSTEM==\"usb\", GOTO=\"larkspur_end\"\n" + ids + ", TAG+=\"uaccess\"\nLABEL=\"larkspur_end\"\n" } },
          false },
        { "RuleForAnotherProduct", user, { seat, { usrLib, packageRuleName, rule.replace ("a1e4", "a1e5") } }, false },
        // sysfs shows lowercase hex and udev compares case-sensitively.
        { "UppercaseIdsNeverMatch",
          user,
          { seat, { etc, "60-larkspur.rules", "ATTRS{idVendor}==\"28E9\", ATTRS{idProduct}==\"A1E4\", TAG+=\"uaccess\"\n" } },
          false },
        { "CommentedOut", user, { seat, { etc, "60-larkspur.rules", "# " + ids + ", TAG+=\"uaccess\"\n" } }, false },
        { "MaskedByAnEmptyFileInEtc", user, { seat, { usrLib, packageRuleName, rule }, { etc, packageRuleName, "" } }, false },
        { "MaskedByALinkToDevNull",
          user,
          { seat, { usrLib, packageRuleName, rule }, { etc, packageRuleName, "", true } },
          false },
        { "ReplacedByAnEtcFileOfTheSameName",
          user,
          { seat, { usrLib, packageRuleName, rule }, { etc, packageRuleName, "# disabled here\n" } },
          false },
        // The tag comes after 73-seat-late.rules has looked for it.
        { "TaggedTooLate", user, { seat, { etc, "99-larkspur.rules", rule } }, false },
        { "NoSeatRuleToApplyTheTag", user, { { usrLib, packageRuleName, rule } }, false },
        { "SeatRuleMasked", user, { seat, { usrLib, packageRuleName, rule }, { etc, "73-seat-late.rules", "", true } }, false },
        { "OthersMayOnlyRead", user, { { etc, "99-studio.rules", ids + ", MODE=\"0664\"\n" } }, false },
        { "AGroupTheUserIsNotIn", user, { { etc, "50-studio.rules", ids + ", GROUP=\"plugdev\", MODE=\"0660\"\n" } }, false },
        { "AGroupWithoutGroupWrite",
          plugdevUser,
          { { etc, "50-studio.rules", ids + ", GROUP=\"plugdev\", MODE=\"0640\"\n" } },
          false },
        // udev drops a line it cannot parse.
        { "UnclosedQuote", user, { seat, { etc, "60-larkspur.rules", ids + ", TAG+=\"uaccess\n" } }, false },
        { "ContinuationCutOffByTheEnd", user, { seat, { etc, "60-larkspur.rules", ids + ", \\\n" } }, false },
        { "NotARulesFile", user, { seat, { etc, "70-larkspur-bootloader.rules.disabled", rule } }, false },
    };
}

class UsbAccessCheck : public ::testing::TestWithParam<AccessCase>
{
protected:
    void SetUp() override { ASSERT_TRUE (tree.createDirectory()); }
    void TearDown() override { tree.deleteRecursively(); }

    juce::File folder (Folder f) const { return tree.getChildFile (folderNames[f]); }

    // A name of its own: ctest runs every case as its own process, side by
    // side, and a first free name could be taken by two of them at once.
    juce::TemporaryFile treeName{ "usb-access" };
    juce::File tree = treeName.getFile();
};

TEST_P (UsbAccessCheck, FollowsTheRulesUdevReads)
{
    const auto& c = GetParam();
    // Most machines lack some of udev's folders.
    std::vector<std::string> folders{ tree.getChildFile ("lib/udev/rules.d").getFullPathName().toStdString() };

    for (int f = 0; f < folderCount; ++f)
    {
        ASSERT_TRUE (folder (static_cast<Folder> (f)).createDirectory());
        folders.push_back (folder (static_cast<Folder> (f)).getFullPathName().toStdString());
    }

    for (const auto& file : c.files)
    {
        const auto path = folder (file.folder).getChildFile (file.name);

        if (file.linkToDevNull)
            ASSERT_TRUE (juce::File ("/dev/null").createSymbolicLink (path, true));
        else
            ASSERT_TRUE (path.replaceWithText (file.text));
    }

    EXPECT_EQ (UsbAccess::canOpenDevice (BP::vendorId, BP::productId, c.who, folders), c.openable);
}

TEST (UsbAccessGroupName, AskedAgainWithMoreRoomForAGroupWithManyMembers)
{
    // A group whose entry with its member list needs far more than a first
    // guess of room: the lookup answers ERANGE until it gets enough.
    constexpr size_t entrySize = 100'000;
    static char name[] = "plugdev";
    int calls = 0;

    const UsbAccess::GroupLookup lookup = [&] (uint32_t, ::group* entry, char*, size_t size, ::group** found)
    {
        ++calls;

        if (size < entrySize)
            return ERANGE;

        entry->gr_name = name;
        *found = entry;
        return 0;
    };

    EXPECT_EQ (UsbAccess::groupName (46, lookup), "plugdev");
    EXPECT_GT (calls, 1);
}

INSTANTIATE_TEST_SUITE_P (UsbAccess,
                          UsbAccessCheck,
                          ::testing::ValuesIn (accessCases()),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

} // namespace
} // namespace Larkspur
