#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace Larkspur::UsbAccess
{
/** What udev's rules leave on a USB device's node (its usb_device, the one
    libusb opens) once the "add" event has passed every rule file. */
struct NodeOutcome
{
    /** Unset: no rule gave one, and udev leaves the node as it is made. */
    std::optional<unsigned int> mode;
    std::optional<std::string> group;
    std::optional<std::string> owner;

    /** The uaccess builtin ran with the device tagged "uaccess": the user
        active at the seat gets an ACL on the node. */
    bool seatAccess = false;
};

/** Runs rule files, in udev's order, over the add event of one USB device's
    usb_device node, as udev 252 would, as far as the node's owner, group,
    mode and seat ACL go.

    The device is known by what the kernel and udev's own rules give it: its
    subsystem (usb), devtype (usb_device), ACTION add, MAJOR, the idVendor and
    idProduct attributes, PRODUCT, and the ID_VENDOR_ID / ID_MODEL_ID /
    ID_USB_INTERFACES that the usb_id builtin sets once a rule imports it.
    Properties set by earlier rules count, GOTO skips to its LABEL, and a
    KERNEL pattern must be able to name a USB device ("1-1.4"). Matches on
    anything else (serial, parents' attributes, programs) are taken to hold. */
class UsbNodeRules
{
public:
    UsbNodeRules (uint16_t vendorId, uint16_t productId);

    /** One rule file's whole text; files are given in udev's order. */
    void applyFile (const std::string& content);

    const NodeOutcome& outcome() const noexcept { return node; }

private:
    struct Line;
    bool matches (const Line& line) const;
    void assign (const Line& line);

    std::string vendor;
    std::string product;
    std::map<std::string, std::string> properties;
    std::set<std::string> tags;
    bool modeFinal = false;
    bool groupFinal = false;
    bool ownerFinal = false;
    NodeOutcome node;
};
} // namespace Larkspur::UsbAccess
