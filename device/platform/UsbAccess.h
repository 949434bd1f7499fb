#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
};

/** The process's own identity (Linux; elsewhere an empty one). */
Identity currentIdentity();

/** The folders udev 252 reads rules from, as Debian builds it (split /usr):
    a file in an earlier folder replaces a file of the same name in a later
    one. */
std::vector<std::string> udevRuleFolders();

/** Whether a process of this identity will be able to open the node of the
    USB device vendorId:productId for reading and writing once udev has set it
    up: it is root, or a rule in these folders, read as udev reads them,
    gives the device the seat's access (TAG+="uaccess", in a file udev reads
    before 73-seat-late.rules, which turns the tag into the seat user's ACL)
    or a MODE that lets everyone read and write, or a GROUP the process is in
    with group read and write.

    Only what matters for that is modelled: the folders' precedence and
    masking (a /dev/null link or an empty file of the same name), comments and
    continued lines, lines udev drops as malformed, the vendor and product
    matches (ATTR, ATTRS, ENV{ID_VENDOR_ID} / ENV{ID_MODEL_ID}, with udev's
    '|' alternatives and case-sensitive globs against the lowercase hex the
    kernel shows) and those assignments. Other matches on the line are taken
    to hold, and later rules that take the access away again are not looked
    for. */
bool canOpenDevice (uint16_t vendorId, uint16_t productId, const Identity& who, const std::vector<std::string>& ruleFolders);

/** The check for this computer: on Linux canOpenDevice() for this process
    and udev's folders, read anew at each call; elsewhere there is no device
    node to be refused, and it always answers true. */
std::function<bool()> systemCheck (uint16_t vendorId, uint16_t productId);
} // namespace Larkspur::UsbAccess
