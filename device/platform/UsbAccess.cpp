#include "device/platform/UsbAccess.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "device/platform/UsbNodeRules.h"

#include <cerrno>

#if JUCE_LINUX
#include <grp.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#endif

namespace Larkspur::UsbAccess
{
namespace
{
namespace fs = std::filesystem;

constexpr uint32_t rootUserId = 0;

/** Rule files are the folders' entries with this suffix, read in the order of
    their names. */
constexpr const char* ruleFileSuffix = ".rules";

// Permission bits of a device node.
constexpr unsigned int othersReadWrite = 0006;
constexpr unsigned int groupReadWrite = 0060;
constexpr unsigned int ownerReadWrite = 0600;

/** The mode the kernel gives a USB device node, and the one udev gives a node
    it sets a group on without a mode. */
constexpr unsigned int kernelNodeMode = 0600;
constexpr unsigned int defaultModeWithGroup = 0660;

/** A first guess at the room a group's or user's entry takes, and the most
    ever given to one. */
constexpr size_t entryBufferSize = 16384;
constexpr size_t maxEntryBufferSize = 16u * 1024u * 1024u;

/** logind keeps a seat's state under this folder while it runs. */
constexpr const char* logindSeatsFolder = "/run/systemd/seats";

/** Whether the node's final mode, owner and group let this identity read
    and write it. */
bool permissionsAllow (const NodeOutcome& node, const Identity& who)
{
    // Without a MODE udev leaves the kernel's 0600, or makes it 0660 for a
    // group it sets.
    const auto mode = node.mode.value_or (node.group ? defaultModeWithGroup : kernelNodeMode);

    if ((mode & othersReadWrite) == othersReadWrite)
        return true;

    const auto isOwner = node.owner && (*node.owner == std::to_string (who.effectiveUserId) ||
                                        (who.userName.isNotEmpty() && *node.owner == who.userName.toStdString()));

    if (isOwner && (mode & ownerReadWrite) == ownerReadWrite)
        return true;

    return node.group && who.groups.contains (juce::String (*node.group), false) && (mode & groupReadWrite) == groupReadWrite;
}

std::string readRuleFile (const fs::path& path)
{
    // A link to /dev/null, an empty file or one that cannot be opened reads
    // as no rules, and still stands in for a file of its name further down.
    std::ifstream in (path, std::ios::binary);
    std::ostringstream content;

    if (in)
        content << in.rdbuf();

    return content.str();
}

/** The rule files udev reads, by name in udev's order: for each name, the
    entry of the first folder that has one. */
std::map<std::string, fs::path> effectiveRuleFiles (const std::vector<std::string>& folders)
{
    std::map<std::string, fs::path> files;
    const std::string suffix (ruleFileSuffix);

    for (const auto& folder : folders)
    {
        std::error_code error;

        for (fs::directory_iterator entry (folder, error), end; ! error && entry != end; entry.increment (error))
        {
            const auto name = entry->path().filename().string();

            if (name.size() >= suffix.size() && name.compare (name.size() - suffix.size(), suffix.size(), suffix) == 0)
                files.emplace (name, entry->path());
        }
    }

    return files;
}
} // namespace

bool canOpenDevice (uint16_t vendorId, uint16_t productId, const Identity& who, const std::vector<std::string>& ruleFolders)
{
    if (who.effectiveUserId == rootUserId)
        return true;

    UsbNodeRules rules (vendorId, productId);

    for (const auto& [name, path] : effectiveRuleFiles (ruleFolders))
        rules.applyFile (readRuleFile (path));

    const auto& node = rules.outcome();

    if (node.seatAccess && who.seatSession != Identity::SeatSession::inactive)
        return true;

    return permissionsAllow (node, who);
}

std::vector<std::string> udevRuleFolders()
{
    return {
        "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"
    };
}

juce::String groupName (uint32_t gid, const GroupLookup& lookup)
{
#if JUCE_LINUX
    for (auto size = entryBufferSize; size <= maxEntryBufferSize; size *= 2)
    {
        group entry{};
        group* found = nullptr;
        std::vector<char> buffer (size);
        const auto error = lookup (gid, &entry, buffer.data(), buffer.size(), &found);

        if (error == ERANGE)
            continue;

        return error == 0 && found != nullptr ? juce::String (found->gr_name) : juce::String();
    }
#else
    juce::ignoreUnused (gid, lookup);
#endif

    return {};
}

Identity::SeatSession seatSessionOf ([[maybe_unused]] uint32_t userId)
{
#if JUCE_LINUX
    // Without logind's seat folder nobody can say who is at the seat (no
    // logind, a container): the uaccess tag is then given the benefit of the
    // doubt.
    if (! fs::is_directory (logindSeatsFolder))
        return Identity::SeatSession::unknown;

    // The seats where this user's session is the active one: those whose
    // devices the uaccess builtin gives the user.
    const auto seats = sd_uid_get_seats (static_cast<uid_t> (userId), 1, nullptr);

    if (seats < 0)
        return Identity::SeatSession::unknown;

    return seats > 0 ? Identity::SeatSession::active : Identity::SeatSession::inactive;
#else
    return Identity::SeatSession::unknown;
#endif
}

Identity currentIdentity()
{
    Identity who;

#if JUCE_LINUX
    who.effectiveUserId = static_cast<uint32_t> (geteuid());

    std::vector<gid_t> groups (static_cast<size_t> (juce::jmax (0, getgroups (0, nullptr))));
    const auto count = getgroups (static_cast<int> (groups.size()), groups.data());
    groups.resize (static_cast<size_t> (juce::jmax (0, count)));
    groups.push_back (getegid());

    const GroupLookup lookup = [] (uint32_t gid, group* entry, char* buffer, size_t size, group** found)
    { return getgrgid_r (static_cast<gid_t> (gid), entry, buffer, size, found); };

    for (const auto gid : groups)
    {
        who.groups.addIfNotAlreadyThere (juce::String (static_cast<juce::int64> (gid)));

        if (const auto name = groupName (static_cast<uint32_t> (gid), lookup); name.isNotEmpty())
            who.groups.addIfNotAlreadyThere (name);
    }

    passwd user{};
    passwd* found = nullptr;
    std::vector<char> buffer (entryBufferSize);

    if (getpwuid_r (geteuid(), &user, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        who.userName = found->pw_name;

    who.seatSession = seatSessionOf (who.effectiveUserId);
#endif

    return who;
}

std::function<bool()> systemCheck (uint16_t vendorId, uint16_t productId)
{
#if JUCE_LINUX
    return [vendorId, productId] { return canOpenDevice (vendorId, productId, currentIdentity(), udevRuleFolders()); };
#else
    juce::ignoreUnused (vendorId, productId);
    return [] { return true; };
#endif
}
} // namespace Larkspur::UsbAccess
