/*
 * Builds and takes down a tree of folders, links and values in configfs. Each folder or link made
 * adds its own removal to an undo list, and removeAll, which the destructor also runs, works back
 * from the newest step, because configfs will not remove a folder that is still linked to or holds
 * folders made later. Steps passed to addUndo share that list, so the moment they are added
 * decides when they run. removeStaleGadget has no undo list to go by and finds what to remove by
 * reading the folders themselves.
 */
#include "tests/realstack/gadget/ConfigfsTree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Larkspur::RealStack
{
namespace
{
constexpr mode_t folderMode = 0755;

// Reads errno, so call it straight after the failed call, before anything else can change it.
juce::String failure (const std::string& what, const std::string& path)
{
    return juce::String (what) + " " + juce::String (path) + ": " + juce::String (std::strerror (errno));
}

// A folder that cannot be opened gives an empty list, so callers' loops simply do nothing.
std::vector<std::string> entriesOf (const std::string& folder)
{
    std::vector<std::string> names;

    if (auto* dir = opendir (folder.c_str()))
    {
        while (const auto* entry = readdir (dir))
            if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
                names.emplace_back (entry->d_name);

        closedir (dir);
    }

    return names;
}

bool isLink (const std::string& path)
{
    // lstat looks at the link itself; stat would follow it and report the folder it points to.
    struct stat info = {};
    return lstat (path.c_str(), &info) == 0 && S_ISLNK (info.st_mode);
}

/** Removes the language folders (strings/0x409) of a gadget or a
    configuration; "strings" itself is configfs's own and stays. */
void removeLanguageFolders (const std::string& path)
{
    for (const auto& name : entriesOf (path + "/strings"))
        rmdir ((path + "/strings/" + name).c_str());
}
} // namespace

ConfigfsTree::~ConfigfsTree() { removeAll(); }

bool ConfigfsTree::makeFolder (const std::string& path, juce::String& problem)
{
    if (mkdir (path.c_str(), folderMode) != 0)
    {
        problem = failure ("cannot make", path);
        return false;
    }

    undo.push_back ([path] { rmdir (path.c_str()); });
    return true;
}

bool ConfigfsTree::makeLink (const std::string& target, const std::string& link, juce::String& problem)
{
    if (symlink (target.c_str(), link.c_str()) != 0)
    {
        problem = failure ("cannot link", link);
        return false;
    }

    undo.push_back ([link] { unlink (link.c_str()); });
    return true;
}

void ConfigfsTree::addUndo (std::function<void()> step) { undo.push_back (std::move (step)); }

void ConfigfsTree::removeAll()
{
    while (! undo.empty())
    {
        // Taken off the list before it runs, so a step that calls addUndo has its addition run
        // next.
        const auto step = std::move (undo.back());
        undo.pop_back();
        step();
    }
}

bool ConfigfsTree::write (const std::string& path, const std::string& value, juce::String& problem)
{
    const int fd = open (path.c_str(), O_WRONLY | O_CLOEXEC);

    if (fd < 0)
    {
        problem = failure ("cannot open", path);
        return false;
    }

    // An empty value still needs a write: it is how a UDC is let go.
    const auto text = value.empty() ? std::string ("\n") : value;
    const auto written = ::write (fd, text.data(), text.size());
    // Saved here because close may overwrite errno.
    const int error = errno;
    close (fd);

    if (written != static_cast<ssize_t> (text.size()))
    {
        // A short write sets no errno: 3 of 5 bytes written is reported as EIO.
        errno = written < 0 ? error : EIO;
        problem = failure ("cannot write \"" + value + "\" to", path);
        return false;
    }

    return true;
}

std::string ConfigfsTree::read (const std::string& path)
{
    const int fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return {};

    char buffer[256] = {};
    const auto got = ::read (fd, buffer, sizeof (buffer) - 1);
    close (fd);

    if (got <= 0)
        return {};

    std::string text (buffer, static_cast<size_t> (got));

    // An attribute holding just a newline comes back empty, which removeStaleGadget takes as not
    // bound.
    while (! text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();

    return text;
}

void ConfigfsTree::removeStaleGadget (const std::string& gadgetPath)
{
    if (access (gadgetPath.c_str(), F_OK) != 0)
        return;

    juce::String ignored;

    if (! read (gadgetPath + "/UDC").empty())
        write (gadgetPath + "/UDC", "", ignored);

    const auto configs = gadgetPath + "/configs";

    for (const auto& config : entriesOf (configs))
    {
        const auto configPath = configs + "/" + config;

        // The links go first: configfs refuses to remove a configuration that holds links, or a
        // function that is still linked to.
        for (const auto& name : entriesOf (configPath))
            if (isLink (configPath + "/" + name))
                unlink ((configPath + "/" + name).c_str());

        removeLanguageFolders (configPath);
        rmdir (configPath.c_str());
    }

    const auto functions = gadgetPath + "/functions";

    for (const auto& function : entriesOf (functions))
        rmdir ((functions + "/" + function).c_str());

    removeLanguageFolders (gadgetPath);
    rmdir (gadgetPath.c_str());
}
} // namespace Larkspur::RealStack
