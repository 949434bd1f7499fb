#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct group;

namespace Larkspur::UsbAccess
{
/** Who the process is when the kernel checks whether it may open a device
    node. */
struct Identity
{
    uint32_t effectiveUserId = 0;

    /** The effective group and every supplementary group, each by its name and
        by its number: a rule's GROUP= may name a group either way. */
    juce::StringArray groups;

    /** The user's name, which a rule's OWNER= may give instead of the
        number. */
    juce::String userName;

    /** Whether logind has this user as the active user of a seat: only then
        does the uaccess tag give the user access (not over SSH, not after
        another user took the seat). */
    enum class SeatSession
    {
        unknown, ///< logind cannot tell; the tag is taken to serve the user
        active,
        inactive,
    };

    SeatSession seatSession = SeatSession::unknown;
};

/** The process's own identity (Linux; elsewhere an empty one). */
Identity currentIdentity();

/** Whether logind has this user active at a seat; unknown when logind does
    not run or cannot answer (Linux; elsewhere always unknown). */
Identity::SeatSession seatSessionOf (uint32_t userId);

/** getgrgid_r(3), behind a seam: a group with many members needs more room
    than a first guess gives. */
using GroupLookup = std::function<int (uint32_t gid, ::group* entry, char* buffer, size_t size, ::group** found)>;

/** The name of group `gid`, growing the buffer for as long as the lookup
    asks for more (ERANGE); empty when there is no such group. */
juce::String groupName (uint32_t gid, const GroupLookup& lookup);

/** The folders udev 252 reads rules from, as Debian builds it (split /usr):
    a file in an earlier folder replaces a file of the same name in a later
    one. */
std::vector<std::string> udevRuleFolders();

/** Whether a process of this identity will be able to open the node of the
    USB device vendorId:productId for reading and writing once udev has set it
    up: it is root, or the rules in these folders, run in udev's order over
    the device's add event (UsbNodeRules), leave the node with a mode that
    lets everyone read and write, or a group the process is in or an owner it
    is with read and write for them, or give the seat's ACL (the uaccess tag
    before the builtin that applies it) to a user who is active at the seat.

    The folders' precedence and masking (a /dev/null link or an empty file of
    the same name) are followed as udev follows them. */
bool canOpenDevice (uint16_t vendorId, uint16_t productId, const Identity& who, const std::vector<std::string>& ruleFolders);

/** The check for this computer: on Linux canOpenDevice() for this process
    and udev's folders, read anew at each call; elsewhere there is no device
    node to be refused, and it always answers true. */
std::function<bool()> systemCheck (uint16_t vendorId, uint16_t productId);
} // namespace Larkspur::UsbAccess
