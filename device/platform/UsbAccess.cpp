#include "device/platform/UsbAccess.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#if JUCE_LINUX
#include <fnmatch.h>
#include <grp.h>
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

/** The seat's rule that turns the uaccess tag into an ACL for the user at the
    seat: a tag given by a file read after it comes too late. */
constexpr const char* seatAclRuleFile = "73-seat-late.rules";
constexpr const char* seatAccessTag = "uaccess";

// Permission bits of a device node.
constexpr unsigned int othersReadWrite = 0006;
constexpr unsigned int groupReadWrite = 0060;
constexpr unsigned int octalBase = 8;
constexpr size_t maxModeDigits = 5;

/** Room for a group's entry with its member list. */
constexpr size_t groupEntryBufferSize = 16384;

constexpr const char* whitespace = " \t\n\r";

/** The four hex digits sysfs shows for idVendor and idProduct, as udev's
    usb_id also writes them into ID_VENDOR_ID and ID_MODEL_ID. */
std::string usbIdText (uint16_t id) { return juce::String::toHexString (id).paddedLeft ('0', 4).toStdString(); }

struct Token
{
    std::string key;
    std::string attribute;
    std::string op;
    std::string value;
};

/** Splits a whole rule line into its key/value pairs the way udev's
    parse_line() does; nothing when udev would drop the line as malformed. */
std::optional<std::vector<Token>> tokenise (const std::string& line)
{
    std::vector<Token> tokens;
    size_t pos = 0;

    for (;;)
    {
        pos = line.find_first_not_of (std::string (whitespace) + ",", pos);

        if (pos == std::string::npos)
            return tokens;

        Token token;
        auto keyEnd = pos;

        for (;; ++keyEnd)
        {
            if (keyEnd >= line.size())
                return std::nullopt;

            const auto c = line[keyEnd];

            if (std::string (whitespace).find (c) != std::string::npos || c == '=' || c == '{')
                break;

            if (std::string ("+-!:").find (c) != std::string::npos && keyEnd + 1 < line.size() && line[keyEnd + 1] == '=')
                break;
        }

        token.key = line.substr (pos, keyEnd - pos);
        pos = keyEnd;

        if (line[pos] == '{')
        {
            const auto close = line.find ('}', pos);

            if (close == std::string::npos)
                return std::nullopt;

            token.attribute = line.substr (pos + 1, close - pos - 1);
            pos = close + 1;
        }

        pos = line.find_first_not_of (whitespace, pos);

        if (pos == std::string::npos)
            return std::nullopt;

        for (const char* op : { "==", "!=", "+=", "-=", ":=", "=" })
        {
            if (line.compare (pos, std::char_traits<char>::length (op), op) == 0)
            {
                token.op = op;
                break;
            }
        }

        if (token.op.empty())
            return std::nullopt;

        pos = line.find_first_not_of (whitespace, pos + token.op.size());

        if (pos == std::string::npos)
            return std::nullopt;

        // A value is double-quoted; e"..." takes C escapes, a plain one only \".
        if (line[pos] == 'e')
            ++pos;

        if (pos >= line.size() || line[pos] != '"')
            return std::nullopt;

        for (++pos;; ++pos)
        {
            if (pos >= line.size())
                return std::nullopt;

            if (line[pos] == '"')
                break;

            if (line[pos] == '\\' && pos + 1 < line.size())
                ++pos;

            token.value += line[pos];
        }

        ++pos;
        tokens.push_back (std::move (token));
    }
}

/** udev's string match: '|' separates alternatives, each a case-sensitive
    shell glob. */
bool valueMatches (const std::string& pattern, const std::string& text)
{
    std::istringstream alternatives (pattern);
    std::string alternative;

    while (std::getline (alternatives, alternative, '|'))
    {
#if JUCE_LINUX
        if (fnmatch (alternative.c_str(), text.c_str(), 0) == 0)
            return true;
#else
        if (juce::String (alternative).matchesWildcard (juce::String (text), false))
            return true;
#endif
    }

    return false;
}

struct Target
{
    std::string vendor;
    std::string product;
};

/** Answers the ID a token matches against, when it is one of the device's
    vendor or product matches. */
const std::string* matchedId (const Token& token, const Target& target)
{
    const bool attribute = token.key == "ATTR" || token.key == "ATTRS";

    if ((attribute && token.attribute == "idVendor") || (token.key == "ENV" && token.attribute == "ID_VENDOR_ID"))
        return &target.vendor;

    if ((attribute && token.attribute == "idProduct") || (token.key == "ENV" && token.attribute == "ID_MODEL_ID"))
        return &target.product;

    return nullptr;
}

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

bool isMember (const Identity& who, const std::string& group) { return who.groups.contains (juce::String (group), false); }

/** Whether this rule line, read from a file udev reads before the seat's ACL
    rule or not, gives this identity access to the target device. */
bool lineGrantsAccess (const std::string& line, const Target& target, const Identity& who, bool beforeSeatAcl)
{
    const auto tokens = tokenise (line);

    if (! tokens)
        return false;

    bool namesVendor = false;
    bool tagsForSeat = false;
    std::optional<unsigned int> mode;
    std::optional<std::string> group;

    for (const auto& token : *tokens)
    {
        const bool isMatch = token.op == "==" || token.op == "!=";

        if (const auto* id = matchedId (token, target); id != nullptr && isMatch)
        {
            if (valueMatches (token.value, *id) != (token.op == "=="))
                return false;

            namesVendor = namesVendor || (id == &target.vendor && token.op == "==");
        }
        else if (token.key == "TAG" && (token.op == "+=" || token.op == "=") && token.value == seatAccessTag)
        {
            tagsForSeat = true;
        }
        else if (token.key == "MODE" || token.key == "GROUP")
        {
            // udev drops a line that matches on them or takes from them.
            if (isMatch || token.op == "-=")
                return false;

            if (token.key == "MODE")
                mode = parseMode (token.value);
            else
                group = token.value;
        }
    }

    if (! namesVendor)
        return false;

    if (tagsForSeat && beforeSeatAcl)
        return true;

    if (mode && (*mode & othersReadWrite) == othersReadWrite)
        return true;

    // udev gives a node with a group but no mode read and write for the group.
    return group && isMember (who, *group) && (! mode || (*mode & groupReadWrite) == groupReadWrite);
}

/** The lines udev makes of a rule file: comment lines skipped, a line ending
    in a backslash joined with the next (a comment between them is skipped
    too), and a continuation cut off by the end of the file dropped. */
std::vector<std::string> ruleLines (const std::string& content)
{
    std::vector<std::string> lines;
    std::istringstream stream (content);
    std::string raw;
    std::optional<std::string> continuation;

    while (std::getline (stream, raw))
    {
        if (! raw.empty() && raw.back() == '\r')
            raw.pop_back();

        const auto start = raw.find_first_not_of (whitespace);
        auto line = start == std::string::npos ? std::string() : raw.substr (start);

        if (! line.empty() && line.front() == '#')
            continue;

        if (continuation)
            line = *continuation + line;

        if (! line.empty() && line.back() == '\\')
        {
            line.pop_back();
            continuation = line;
            continue;
        }

        continuation.reset();

        if (! line.empty())
            lines.push_back (line);
    }

    return lines;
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

    const Target target{ usbIdText (vendorId), usbIdText (productId) };
    const auto files = effectiveRuleFiles (ruleFolders);

    const auto seatAcl = files.find (seatAclRuleFile);
    const bool seatAclApplied = seatAcl != files.end() && ! readRuleFile (seatAcl->second).empty();

    for (const auto& [name, path] : files)
    {
        const bool beforeSeatAcl = seatAclApplied && name < std::string (seatAclRuleFile);

        for (const auto& line : ruleLines (readRuleFile (path)))
            if (lineGrantsAccess (line, target, who, beforeSeatAcl))
                return true;
    }

    return false;
}

std::vector<std::string> udevRuleFolders()
{
    return {
        "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"
    };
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

    for (const auto gid : groups)
    {
        who.groups.addIfNotAlreadyThere (juce::String (static_cast<juce::int64> (gid)));

        group entry{};
        group* found = nullptr;
        std::vector<char> buffer (groupEntryBufferSize);

        if (getgrgid_r (gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
            who.groups.addIfNotAlreadyThere (juce::String (found->gr_name));
    }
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
