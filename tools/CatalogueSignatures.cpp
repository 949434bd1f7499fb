/*
 * Signs a catalogue folder and checks one that is already signed. Signing has the catalogue write
 * its lists, then puts a signature file beside each firmware file and list; checking works through
 * the same two groups, and also compares each list with one computed afresh from the folder. Both
 * directions pass the file's bare name along with its bytes, so they must keep agreeing on that
 * name.
 */
#include "tools/CatalogueSignatures.h"

#include "firmware/FirmwareServerPaths.h"
#include "signing/SignatureCheck.h"
#include "tools/MinisignSigner.h"

#include <string>

namespace Larkspur::CatalogueSignatures
{
namespace
{
// The suffix follows the whole name, extension included, so files that differ only in extension
// get separate signatures.
juce::File signatureOf (const juce::File& file) { return file.getSiblingFile (file.getFileName() + signatureSuffix); }

/** Every file a signature must vouch for, by the name its signature carries. */
juce::Array<juce::File> signedFiles (const FirmwareCatalogue& catalogue)
{
    juce::Array<juce::File> files;

    for (const auto& item : catalogue.scan())
        files.add (item.file);

    // Lists are added by name without looking at the disk, so they must have been written before
    // the result is read.
    for (const auto& list : FirmwareCatalogue::listNames())
        files.add (catalogue.getRootFolder().getChildFile (list.name));

    return files;
}

/** Empty when the file's signature verifies for the key and its name. */
juce::String signatureProblem (const juce::File& file, const juce::MemoryBlock& content, const MinisignPublicKey& key)
{
    const auto signature = signatureOf (file);

    if (! signature.existsAsFile())
        return "no signature (" + signature.getFileName() + ")";

    juce::MemoryBlock signatureBytes;

    if (! signature.loadFileAsData (signatureBytes))
        return "cannot read " + signature.getFileName();

    // Byte for byte, as the updater reads it.
    const std::string signatureText (static_cast<const char*> (signatureBytes.getData()), signatureBytes.getSize());
    const auto verdict =
        SignatureCheck::verify (key, content.getData(), content.getSize(), signatureText, file.getFileName().toStdString());

    return verdict == SignatureVerdict::valid ? juce::String() : juce::String (SignatureCheck::describe (verdict));
}
} // namespace

// Stops at the first failure, leaving the signatures already written in place. The Wine device
// host ignores the result and looks only at problem, so a failing path must fill it.
bool signAll (const FirmwareCatalogue& catalogue, const MinisignSecretKey& key, juce::String& problem)
{
    // Has to come before the signing loop: a list rewritten later would no longer match its
    // signature.
    if (! catalogue.writeLists (problem))
        return false;

    for (const auto& file : signedFiles (catalogue))
    {
        juce::MemoryBlock content;

        if (! file.loadFileAsData (content))
        {
            problem = "cannot read " + file.getFullPathName();
            return false;
        }

        const auto signature =
            MinisignSigner::signFile (key, content.getData(), content.getSize(), file.getFileName().toStdString());

        // The null line ending keeps the signer's text unchanged; JUCE would otherwise convert
        // line breaks to CR LF.
        if (! signatureOf (file).replaceWithText (signature, false, false, nullptr))
        {
            problem = "cannot write " + signatureOf (file).getFullPathName();
            return false;
        }
    }

    return true;
}

// Collects problems instead of stopping, with at most one entry per file; an empty array means
// nothing was found.
juce::StringArray problems (const FirmwareCatalogue& catalogue, const MinisignPublicKey& key)
{
    juce::StringArray found;

    for (const auto& item : catalogue.scan())
    {
        juce::MemoryBlock content;

        if (! item.file.loadFileAsData (content))
            found.add (item.path + ": cannot be read");
        else if (const auto problem = signatureProblem (item.file, content, key); problem.isNotEmpty())
            found.add (item.path + ": " + problem);
    }

    for (const auto& list : FirmwareCatalogue::listNames())
    {
        const auto file = catalogue.getRootFolder().getChildFile (list.name);
        juce::MemoryBlock content;

        if (! file.existsAsFile() || ! file.loadFileAsData (content))
        {
            found.add (list.name + ": missing (write the lists with --write-lists, then sign them)");
            continue;
        }

        // A list written before a file was added, replaced or removed would
        // hide the new file or name a digest no file has any more.
        const auto expected = catalogue.listFor (list.model, list.includeBeta, list.includeAlpha).toStdString();

        // Compares length and bytes, so even one extra newline makes a list stale. A stale list is
        // reported as such without its signature being checked.
        if (std::string (static_cast<const char*> (content.getData()), content.getSize()) != expected)
            found.add (list.name + ": stale, not the list of the firmware files here (write the lists again, then sign them)");
        else if (const auto problem = signatureProblem (file, content, key); problem.isNotEmpty())
            found.add (list.name + ": " + problem);
    }

    return found;
}
} // namespace Larkspur::CatalogueSignatures
