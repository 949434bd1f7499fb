/*
 * Runs the packing tool from its argument list to an outcome holding an exit status, normal output
 * and error text. parseOptions() gathers the command line into one PackOptions, addPages() reads
 * the page data into a FirmwareFileWriter, and the writer's problems() decides whether the input
 * may go on. Only then does applyFaults() add the deliberate damage, after which the file is
 * built, written and hashed. The order matters: faults applied earlier could be refused as bad
 * input.
 */
#include "tools/PackCommand.h"

#include "common/DeviceModel.h"
#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareServerPaths.h"
#include "firmware/FirmwareVersion.h"
#include "tools/FirmwareFileWriter.h"
#include "tools/ToolArguments.h"

#include <optional>

namespace Larkspur
{
namespace Format = FirmwareFileFormat;

namespace
{
// These limits go to the number parser, so the narrowing casts that follow cannot lose bits.
constexpr uint64_t maxU16 = 0xFFFF;
constexpr uint64_t maxU32 = 0xFFFFFFFF;
// Each byte takes two digits, so the 16-byte vector needs 32.
constexpr int ivHexDigits = 2 * static_cast<int> (Format::ivSize);
const char* const hexDigits = "0123456789abcdefABCDEF";

// One --page argument. The file is only named here; addPages() reads it once the whole command
// line has been accepted.
struct PageSource
{
    uint32_t pageWord = 0;
    juce::File file;
};

// The command line as parsed. The first group describes the real file, and the group starting at
// magic holds the faults. An empty File means that the option was not given.
struct PackOptions
{
    bool help = false;
    std::optional<uint16_t> model;
    FirmwareVersion version;
    bool haveVersion = false;
    juce::MemoryBlock iv;
    bool haveIv = false;
    juce::Array<PageSource> pages;
    juce::File image;
    uint32_t firstPage = Format::firstPage;
    juce::File output;
    juce::File catalogue;
    bool allowInvalid = false;

    // These are optional so that a given 0 differs from an option left out: --header-page-count 0
    // writes 0, while leaving it out writes the real count.
    std::optional<juce::MemoryBlock> magic;
    std::optional<uint16_t> formatVersion;
    std::optional<uint32_t> headerPageCount;
    // Kept apart from model and version, which still choose the file name when the header is made
    // to say something else.
    std::optional<uint16_t> headerModel;
    std::optional<uint16_t> headerVersionCode;
    juce::Array<int> badPageCrcs;
    bool badFileCrc = false;
    size_t appendBytes = 0;
    size_t truncateBytes = 0;
};

// Tries the two device names in either case, then a number up to 65535. A number need not be a
// known model at this point; the writer's problems() judges that later.
std::optional<uint16_t> parseModel (const juce::String& text)
{
    if (text.equalsIgnoreCase (firmwareDeviceName (Tempivox)))
        return static_cast<uint16_t> (Tempivox);

    if (text.equalsIgnoreCase (firmwareDeviceName (QuilloII)))
        return static_cast<uint16_t> (QuilloII);

    uint64_t number = 0;

    if (ToolArguments::parseNumber (text, maxU16, number))
        return static_cast<uint16_t> (number);

    return std::nullopt;
}

juce::File fileArgument (ToolArguments& args, const juce::String& option)
{
    const auto path = args.valueFor (option);
    // A relative path is taken from the working directory and an absolute one stands as it is. An
    // empty value gives the empty File, which later reads as an option not given.
    return path.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

void parsePageArgument (ToolArguments& args, PackOptions& options)
{
    const auto value = args.valueFor ("--page");
    // The first "=" divides the two parts, so a path may hold more of them: "0x80000005=a=b.bin"
    // gives the word 0x80000005 and the path "a=b.bin".
    const auto word = value.upToFirstOccurrenceOf ("=", false, false);
    const auto path = value.fromFirstOccurrenceOf ("=", false, false);
    uint64_t pageWord = 0;

    if (! value.containsChar ('=') || path.isEmpty() || ! ToolArguments::parseNumber (word, maxU32, pageWord))
    {
        args.fail ("--page: expected <page word>=<file>, got '" + value + "'");
        return;
    }

    options.pages.add ({ static_cast<uint32_t> (pageWord), juce::File::getCurrentWorkingDirectory().getChildFile (path) });
}

PackOptions parseOptions (ToolArguments& args)
{
    PackOptions o;

    // The loop ends at the first error, so the message is about the argument that caused it.
    while (! args.atEnd() && ! args.hasError())
    {
        const auto arg = args.next();

        if (arg == "--help" || arg == "-h")
            o.help = true;
        else if (arg == "--model")
        {
            const auto text = args.valueFor (arg);
            o.model = parseModel (text);

            // An error already recorded, such as one from fetching the value, is kept instead of
            // being replaced by this one.
            if (! o.model && ! args.hasError())
                args.fail ("--model: '" + text + "' is neither tempivox, quillo2 nor a number from 0 to 65535");
        }
        else if (arg == "--version")
        {
            const auto text = args.valueFor (arg);
            // Only the canonical spelling is accepted, because the version is written into the
            // published file name and a catalogue scan compares that text.
            o.haveVersion = o.version.fromText (text) && o.version.getText() == text;

            if (! o.haveVersion && ! args.hasError())
                args.fail ("--version: '" + text + "' is not a version such as 1.4, 1.5-beta or 2.0-alpha");
        }
        else if (arg == "--iv")
        {
            const auto text = args.valueFor (arg);
            // Both tests come before the conversion because loadFromHexString() skips characters
            // that are not hex digits, so a mistyped vector would come out short without an error.
            o.haveIv = text.length() == ivHexDigits && text.containsOnly (hexDigits);

            if (o.haveIv)
                o.iv.loadFromHexString (text);
            else if (! args.hasError())
                args.fail ("--iv: expected " + juce::String (ivHexDigits) + " hexadecimal digits");
        }
        else if (arg == "--page")
            parsePageArgument (args, o);
        else if (arg == "--image")
            o.image = fileArgument (args, arg);
        else if (arg == "--first-page")
            o.firstPage = static_cast<uint32_t> (args.numberFor (arg, Format::pageNumberMask));
        else if (arg == "--output" || arg == "-o")
            o.output = fileArgument (args, arg);
        else if (arg == "--catalogue")
            o.catalogue = fileArgument (args, arg);
        else if (arg == "--allow-invalid")
            o.allowInvalid = true;
        else if (arg == "--magic")
        {
            const auto text = args.valueFor (arg);
            // The byte count leaves out the terminating null. The length is not checked here;
            // setMagic() pads or cuts the text to six bytes.
            o.magic = juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
        }
        else if (arg == "--format-version")
            o.formatVersion = static_cast<uint16_t> (args.numberFor (arg, maxU16));
        else if (arg == "--header-page-count")
            o.headerPageCount = static_cast<uint32_t> (args.numberFor (arg, maxU32));
        else if (arg == "--header-model")
            o.headerModel = static_cast<uint16_t> (args.numberFor (arg, maxU16));
        else if (arg == "--header-version-code")
            o.headerVersionCode = static_cast<uint16_t> (args.numberFor (arg, maxU16));
        else if (arg == "--bad-page-crc")
            o.badPageCrcs.add (static_cast<int> (args.numberFor (arg, Format::maxPageCount * 4)));
        else if (arg == "--bad-file-crc")
            o.badFileCrc = true;
        else if (arg == "--append-bytes")
            o.appendBytes = static_cast<size_t> (args.numberFor (arg, Format::maxFileSize));
        else if (arg == "--truncate-bytes")
            o.truncateBytes = static_cast<size_t> (args.numberFor (arg, Format::maxFileSize));
        else
            args.fail ("unknown option '" + arg + "'");
    }

    // Help and errors return before the required options are checked, so --help works alone and an
    // earlier error keeps its message.
    if (o.help || args.hasError())
        return o;

    // One message is given at a time, in this order. The last two tests together ask for exactly
    // one destination.
    if (! o.model)
        args.fail ("--model is required");
    else if (! o.haveVersion)
        args.fail ("--version is required");
    else if (! o.haveIv)
        args.fail ("--iv is required");
    else if (o.output == juce::File() && o.catalogue == juce::File())
        args.fail ("give --output <file> or --catalogue <folder>");
    else if (o.output != juce::File() && o.catalogue != juce::File())
        args.fail ("give only one of --output and --catalogue");

    return o;
}

/** Adds the image's pages, then the single pages; false with a message when
    a file cannot be read or an image is not whole pages. */
bool addPages (const PackOptions& o, FirmwareFileWriter& writer, juce::String& error)
{
    if (o.image != juce::File())
    {
        juce::MemoryBlock image;

        if (! o.image.loadFileAsData (image))
        {
            error = "cannot read image " + o.image.getFullPathName();
            return false;
        }

        // Without --allow-invalid an image must be whole pages. An empty image passes, since 0 is
        // a multiple of the page size, and adds no pages.
        if (image.getSize() % Format::pageDataSize != 0 && ! o.allowInvalid)
        {
            error = "image " + o.image.getFullPathName() + " is " + juce::String (image.getSize()) +
                    " bytes, not a multiple of " + juce::String (Format::pageDataSize);
            return false;
        }

        // Page numbers count up from the first page: a 2048-byte image starting at 4 becomes pages
        // 4 and 5. Numbers that run past the last valid page are left for problems() to report.
        for (size_t offset = 0, page = o.firstPage; offset < image.getSize(); offset += Format::pageDataSize, ++page)
        {
            // Only the last slice can be short: 1500 bytes give slices of 1024 and 476, and
            // addPage() fills the second with zeros.
            const auto size = juce::jmin (Format::pageDataSize, image.getSize() - offset);
            writer.addPage (static_cast<uint32_t> (page), juce::MemoryBlock (image.begin() + offset, size));
        }
    }

    // Single pages follow the image's pages in the file, so --bad-page-crc counts them after
    // those. Their size is not checked here, because problems() names a page of the wrong size.
    for (const auto& page : o.pages)
    {
        juce::MemoryBlock data;

        if (! page.file.loadFileAsData (data))
        {
            error = "cannot read page data " + page.file.getFullPathName();
            return false;
        }

        writer.addPage (page.pageWord, data);
    }

    return true;
}

// Puts the requested faults into the writer. Call it after problems(): the header model and
// version replace the real ones there and would otherwise be reported as bad input.
void applyFaults (const PackOptions& o, FirmwareFileWriter& writer)
{
    if (o.magic)
        writer.setMagic (*o.magic);
    if (o.formatVersion)
        writer.setFormatVersion (*o.formatVersion);
    if (o.headerPageCount)
        writer.setHeaderPageCount (*o.headerPageCount);
    if (o.headerModel)
        writer.setModel (*o.headerModel);
    if (o.headerVersionCode)
        writer.setVersionCode (*o.headerVersionCode);
    for (auto index : o.badPageCrcs)
        writer.corruptPageChecksum (index);
    if (o.badFileCrc)
        writer.corruptFileChecksum();
    // Without the options both counts are 0, which changes nothing, so no test is needed.
    writer.appendBytes (o.appendBytes);
    writer.truncateBytes (o.truncateBytes);
}
} // namespace

PackCommand::Outcome PackCommand::run (const juce::StringArray& arguments)
{
    ToolArguments args (arguments);
    const auto o = parseOptions (args);

    // Help is looked at before errors, so "--help" followed by an unknown option still prints the
    // usage. With the unknown option first, parsing stops there and the error is shown.
    if (o.help)
        return { exitSuccess, usage(), {} };

    if (args.hasError())
        return { exitUsage, {}, "larkspur-fwpack: " + args.getError() + "\nTry --help.\n" };

    FirmwareFileWriter writer;
    // The model can be read without a test here, because parseOptions() records an error when it
    // is missing and the check above has returned.
    writer.setModel (*o.model).setVersionCode (o.version.getCode()).setInitialisationVector (o.iv);

    juce::String error;

    if (! addPages (o, writer, error))
        return { exitFailure, {}, "larkspur-fwpack: " + error + "\n" };

    // All the problems are shown at once, one per line, each with the tool's name in front.
    if (const auto problems = writer.problems(); ! problems.isEmpty() && ! o.allowInvalid)
        return { exitFailure, {}, "larkspur-fwpack: " + problems.joinIntoString ("\nlarkspur-fwpack: ") + "\n" };

    applyFaults (o, writer);

    // In a catalogue the path comes from --model and --version, never from the header overrides:
    // quillo2 with 1.5-beta goes to "beta/firmware-quillo2-1.5-beta.fw" below the folder.
    const auto target =
        o.catalogue != juce::File() ? o.catalogue.getChildFile (firmwareFilePath (*o.model, o.version)) : o.output;
    const auto content = writer.build();

    // Creating the directory also makes missing parents and succeeds when it already exists, so a
    // new catalogue gets its "beta" folder here.
    if (! target.getParentDirectory().createDirectory() || ! target.replaceWithData (content.getData(), content.getSize()))
        return { exitFailure, {}, "larkspur-fwpack: cannot write " + target.getFullPathName() + "\n" };

    // The digest is taken from the bytes as built, faults included, with the same function that
    // fills the catalogue's lists, so the two can be compared.
    return { exitSuccess, FirmwareFile::digestOf (content) + "  " + target.getFullPathName() + "\n", {} };
}

juce::String PackCommand::usage()
{
    // The sizes, ranges and defaults in this text are typed by hand, such as page 4 and 1024
    // bytes. A change to the format constants or to an option in parseOptions() must be repeated
    // here.
    return R"(Usage: larkspur-fwpack --model <device> --version <version> --iv <hex>
                       [--image <file> [--first-page <n>]] [--page <word>=<file>]...
                       (--output <file> | --catalogue <folder>) [faults]

Writes a Larkspur firmware file ("Vex FW", format 0x0100) from encrypted page
data, computing every page checksum and the file checksum, and prints its
SHA-256 and path.

  --model <device>        tempivox, quillo2, or a model number
  --version <version>     canonical version text: 1.4, 1.5-beta, 2.0-alpha
  --iv <hex>              the 16-byte AES initialisation vector, 32 hex digits
  --image <file>          encrypted image, cut into 1024-byte pages numbered
                          from --first-page (default 4)
  --page <word>=<file>    one 1024-byte page; word is the page number, with
                          bit 31 (0x80000000) set to flag the page
  --output <file>         where to write the file
  --catalogue <folder>    write into a catalogue folder under the published
                          name, e.g. beta/firmware-quillo2-1.5-beta.fw
  --help                  show this text

Faults, for testing updaters (the file fails an updater's checks):
  --allow-invalid         accept unknown models, page numbers outside 4-127,
                          repeated pages and page data of another size
  --magic <text>          write this 6-byte magic
  --format-version <n>    write this format version
  --header-page-count <n> write this page count
  --header-model <n>      write this model code (the name keeps --model)
  --header-version-code <n>
                          write this version code (the name keeps --version)
  --bad-page-crc <index>  store a wrong checksum for this page record
  --bad-file-crc          store a wrong file checksum
  --append-bytes <n>      add n bytes after the file checksum
  --truncate-bytes <n>    cut n bytes off the end

Numbers are decimal or 0x-prefixed hexadecimal.
Exit status: 0 written, 1 invalid input or write failure, 2 bad command line.
)";
}
} // namespace Larkspur
