#include "device/platform/UsbNodeRules.h"

#include "device/platform/UdevRuleText.h"

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace Larkspur::UsbAccess
{
namespace
{
using UdevRuleText::Token;
using UdevRuleText::valueMatches;

/** What the kernel's add event says of a usb_device node. */
constexpr const char* usbSubsystem = "usb";
constexpr const char* usbDeviceType = "usb_device";
constexpr const char* addAction = "add";
constexpr const char* usbDeviceMajor = "189";

/** Parents' subsystems a USB device can have: hubs, and the host controller's
    bus. */
constexpr std::array<const char*, 3> parentSubsystems{ "usb", "pci", "platform" };

/** What udev's usb_id builtin adds to a device, and the name rules import it
    by. The bootloader has one vendor-specific interface (class ff). */
constexpr const char* usbIdBuiltin = "usb_id";
constexpr const char* vendorIdProperty = "ID_VENDOR_ID";
constexpr const char* modelIdProperty = "ID_MODEL_ID";
constexpr const char* interfacesProperty = "ID_USB_INTERFACES";
constexpr const char* bootloaderInterfaces = ":ff0000:";

/** The kernel's PRODUCT: vendor/product/release in hex without leading
    zeros; the release is not known here. */
constexpr const char* productProperty = "PRODUCT";

/** Characters a USB device's kernel name is made of ("1-1.4"). */
constexpr const char* usbKernelNameCharacters = "0123456789-.";
constexpr const char* globCharacters = "*?";

/** The uaccess builtin turns the tag into the seat user's ACL. */
constexpr const char* seatAccessTag = "uaccess";
constexpr const char* seatAccessBuiltin = "uaccess";

constexpr unsigned int octalBase = 8;
constexpr size_t maxModeDigits = 5;

std::string hexText (uint16_t id, int digits) { return juce::String::toHexString (id).paddedLeft ('0', digits).toStdString(); }

/** An octal mode as udev's parse_mode() takes it: up to 07777. */
std::optional<unsigned int> parseMode (const std::string& text)
{
    if (text.empty() || text.size() > maxModeDigits || text.find_first_not_of ("01234567") != std::string::npos)
        return std::nullopt;

    unsigned int mode = 0;

    for (const auto digit : text)
        mode = mode * octalBase + static_cast<unsigned int> (digit - '0');

    return mode;
}

std::vector<std::string> alternatives (const std::string& pattern)
{
    std::vector<std::string> parts;
    size_t start = 0;

    for (auto bar = pattern.find ('|'); bar != std::string::npos; bar = pattern.find ('|', start))
    {
        parts.push_back (pattern.substr (start, bar - start));
        start = bar + 1;
    }

    parts.push_back (pattern.substr (start));
    return parts;
}

/** Whether a KERNEL pattern can name some USB device ("1-1", "3-10.2.1"):
    made of digits, '-' and '.', with globs; a bracket expression counts as
    one character of any kind. */
bool canNameUsbDevice (const std::string& pattern)
{
    for (const auto& alternative : alternatives (pattern))
    {
        std::string plain;

        for (size_t i = 0; i < alternative.size(); ++i)
        {
            if (alternative[i] == '[')
            {
                const auto close = alternative.find (']', i + 2);

                if (close != std::string::npos)
                {
                    plain += '?';
                    i = close;
                    continue;
                }
            }

            plain += alternative[i];
        }

        const auto allowed = std::string (usbKernelNameCharacters) + globCharacters;

        if (! plain.empty() && plain.find_first_not_of (allowed) == std::string::npos &&
            (plain.find ('-') != std::string::npos || plain.find_first_of (globCharacters) != std::string::npos))
            return true;
    }

    return false;
}

bool isEqualityMatch (const Token& token) { return token.op == "=="; }
} // namespace

struct UsbNodeRules::Line
{
    std::vector<Token> tokens;
    std::string label;
    std::string gotoLabel;
};

UsbNodeRules::UsbNodeRules (uint16_t vendorId, uint16_t productId)
    : vendor (hexText (vendorId, 4)), product (hexText (productId, 4))
{
    properties = {
        { "ACTION", addAction }, { "SUBSYSTEM", usbSubsystem }, { "DEVTYPE", usbDeviceType }, { "MAJOR", usbDeviceMajor }
    };
}

bool UsbNodeRules::matches (const Line& line) const
{
    const auto noPadding = [] (const std::string& hex)
    { return hex.substr (juce::jmin (hex.find_first_not_of ('0'), hex.size() - 1)); };

    // Whether the line is about this vendor's devices at all: then what it
    // matches on beyond what is known here is taken to hold for the device.
    bool aboutThisVendor = false;

    // Each match: yes, no, or not known here.
    std::vector<std::optional<bool>> results;

    for (const auto& token : line.tokens)
    {
        if (! token.isMatch())
            continue;

        const auto equal = isEqualityMatch (token);
        const auto compare = [&] (const std::string& text) -> std::optional<bool>
        { return valueMatches (token.value, text) == equal; };

        std::optional<bool> result;
        const bool attribute = token.key == "ATTR" || token.key == "ATTRS";

        if (token.key == "SUBSYSTEM")
        {
            result = compare (usbSubsystem);
        }
        else if (token.key == "SUBSYSTEMS" && equal)
        {
            bool any = false;

            for (const auto* subsystem : parentSubsystems)
                any = any || valueMatches (token.value, subsystem);

            result = any;
        }
        else if (token.key == "KERNEL" && (equal || ! canNameUsbDevice (token.value)))
        {
            // Whether the name can be this device's; "not a hidraw node" holds.
            result = canNameUsbDevice (token.value) == equal;
        }
        else if (token.key == "ACTION")
        {
            result = compare (addAction);
        }
        else if ((attribute && token.attribute == "idVendor") || (token.key == "ENV" && token.attribute == vendorIdProperty))
        {
            const auto id =
                token.key == "ENV" ? properties.count (vendorIdProperty) > 0 ? properties.at (vendorIdProperty) : "" : vendor;
            result = compare (id);
            aboutThisVendor = aboutThisVendor || (equal && *result && ! id.empty());
        }
        else if ((attribute && token.attribute == "idProduct") || (token.key == "ENV" && token.attribute == modelIdProperty))
        {
            const auto id =
                token.key == "ENV" ? properties.count (modelIdProperty) > 0 ? properties.at (modelIdProperty) : "" : product;
            result = compare (id);
        }
        else if (token.key == "ENV" && token.attribute == productProperty)
        {
            // vendor/product/release: the release is taken to match.
            bool any = false;

            for (const auto& alternative : alternatives (token.value))
            {
                const auto first = alternative.find ('/');
                const auto second = first == std::string::npos ? std::string::npos : alternative.find ('/', first + 1);

                if (second != std::string::npos)
                    any = any || (valueMatches (alternative.substr (0, first), noPadding (vendor)) &&
                                  valueMatches (alternative.substr (first + 1, second - first - 1), noPadding (product)));
            }

            result = any == equal;
            aboutThisVendor = aboutThisVendor || (equal && any);
        }
        else if (token.key == "ENV")
        {
            // A property neither the kernel, usb_id nor an earlier rule set is
            // unset (hwdb entries are not looked up).
            const auto found = properties.find (token.attribute);
            result = compare (found != properties.end() ? found->second : std::string());
        }
        else if (token.key == "TAG")
        {
            bool any = false;

            for (const auto& tag : tags)
                any = any || valueMatches (token.value, tag);

            result = any == equal;
        }

        results.push_back (result);
    }

    for (const auto& result : results)
        if (result.has_value() ? ! *result : ! aboutThisVendor)
            return false;

    return true;
}

void UsbNodeRules::assign (const Line& line)
{
    for (const auto& token : line.tokens)
    {
        if (token.key == "IMPORT" && token.attribute == "builtin" && token.value == usbIdBuiltin)
        {
            properties[vendorIdProperty] = vendor;
            properties[modelIdProperty] = product;
            properties[interfacesProperty] = bootloaderInterfaces;
        }
    }

    for (const auto& token : line.tokens)
    {
        if (token.isMatch())
            continue;

        const bool final = token.op == ":=";

        // udev takes a final assignment once, and no later one after it.
        const auto takeOnce = [&] (bool& isFinal)
        {
            if (isFinal)
                return false;

            isFinal = final;
            return true;
        };

        if (token.key == "MODE" && takeOnce (modeFinal))
        {
            if (const auto mode = parseMode (token.value))
                node.mode = mode;
        }
        else if (token.key == "GROUP" && takeOnce (groupFinal))
        {
            node.group = token.value;
        }
        else if (token.key == "OWNER" && takeOnce (ownerFinal))
        {
            node.owner = token.value;
        }
        else if (token.key == "TAG")
        {
            if (token.op == "-=")
            {
                tags.erase (token.value);
                continue;
            }

            if (token.op != "+=")
                tags.clear();

            tags.insert (token.value);
        }
        else if (token.key == "ENV")
        {
            if (token.op == "+=")
                properties[token.attribute] += token.value;
            else
                properties[token.attribute] = token.value;
        }
        else if (token.key == "RUN" && token.attribute == "builtin" && token.value == seatAccessBuiltin)
        {
            node.seatAccess = node.seatAccess || tags.count (seatAccessTag) > 0;
        }
    }
}

void UsbNodeRules::applyFile (const std::string& content)
{
    std::vector<Line> lines;

    for (const auto& text : UdevRuleText::ruleLines (content))
    {
        auto tokens = UdevRuleText::tokenise (text);

        if (! tokens)
            continue;

        Line line;
        bool malformed = false;

        for (auto& token : *tokens)
        {
            // udev drops a line that matches on the node's access or takes
            // from it.
            if ((token.key == "MODE" || token.key == "GROUP" || token.key == "OWNER") && (token.isMatch() || token.op == "-="))
                malformed = true;

            if (token.key == "LABEL")
                line.label = token.value;
            else if (token.key == "GOTO")
                line.gotoLabel = token.value;
            else
                line.tokens.push_back (std::move (token));
        }

        if (! malformed)
            lines.push_back (std::move (line));
    }

    for (size_t i = 0; i < lines.size(); ++i)
    {
        const auto& line = lines[i];

        if (! matches (line))
            continue;

        assign (line);

        // A GOTO leads to the first line after it with that LABEL; one
        // without such a line is ignored.
        if (line.gotoLabel.empty())
            continue;

        for (auto target = i + 1; target < lines.size(); ++target)
        {
            if (lines[target].label == line.gotoLabel)
            {
                i = target - 1;
                break;
            }
        }
    }
}
} // namespace Larkspur::UsbAccess
