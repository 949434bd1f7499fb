#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <vector>

namespace Larkspur::RealStack
{
/** Builds gadgets in configfs and takes down, in reverse order, everything
    it built: configfs refuses to remove a folder that still has a link or a
    folder of its own in it. Other steps to undo (a mount) join the same
    order. Errors come back as text, with errno's words. */
class ConfigfsTree
{
public:
    ~ConfigfsTree();

    bool makeFolder (const std::string& path, juce::String& problem);
    bool makeLink (const std::string& target, const std::string& link, juce::String& problem);
    void addUndo (std::function<void()> step);

    /** Undoes every step, the last first. */
    void removeAll();

    /** Writes an attribute in one write, as configfs wants it. */
    static bool write (const std::string& path, const std::string& value, juce::String& problem);

    /** Reads an attribute without its line end; empty when it cannot. */
    static std::string read (const std::string& path);

    /** Takes down a gadget left by a run that did not end cleanly: unbinds
        it and removes its links and folders. Anything missing is skipped. */
    static void removeStaleGadget (const std::string& gadgetPath);

private:
    std::vector<std::function<void()>> undo;
};
} // namespace Larkspur::RealStack
