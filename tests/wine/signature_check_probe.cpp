// Checks files against their minisign signatures with the signing library the
// Windows programs check the firmware list and files with:
//
//     larkspur-signature-check-probe.exe PUBLIC_KEY_FILE [DATA_FILE SIGNATURE_FILE NAME]...
//
// prints one line per file: the verdict's name ("valid", "badSignature", ...).
// Files are read as bytes, as the programs receive them over HTTP; a text-mode
// read would drop the carriage returns and stop at a Ctrl-Z.

#include "signing/SignatureCheck.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace
{
constexpr int exitUsage = 64;
constexpr int exitNoInput = 66;

std::optional<std::string> readFile (const char* path)
{
    auto* file = std::fopen (path, "rb");

    if (file == nullptr)
        return std::nullopt;

    std::string bytes;
    char buffer[4096];

    for (size_t got; (got = std::fread (buffer, 1, sizeof buffer, file)) > 0;)
        bytes.append (buffer, got);

    const bool complete = std::ferror (file) == 0;
    std::fclose (file);
    return complete ? std::optional<std::string> (std::move (bytes)) : std::nullopt;
}

const char* verdictName (Larkspur::SignatureVerdict verdict)
{
    using Larkspur::SignatureVerdict;

    switch (verdict)
    {
        case SignatureVerdict::valid:
            return "valid";
        case SignatureVerdict::unreadable:
            return "unreadable";
        case SignatureVerdict::otherKey:
            return "otherKey";
        case SignatureVerdict::badSignature:
            return "badSignature";
        case SignatureVerdict::badTrustedComment:
            return "badTrustedComment";
        case SignatureVerdict::otherFile:
            return "otherFile";
    }

    return "unknown";
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc < 2 || (argc - 2) % 3 != 0)
    {
        std::fprintf (stderr, "usage: %s PUBLIC_KEY_FILE [DATA_FILE SIGNATURE_FILE NAME]...\n", argv[0]);
        return exitUsage;
    }

    const auto keyText = readFile (argv[1]);
    const auto key = keyText ? Larkspur::MinisignPublicKey::fromText (*keyText) : std::nullopt;

    if (! key)
    {
        std::fprintf (stderr, "not a minisign public key: %s\n", argv[1]);
        return exitNoInput;
    }

    for (int i = 2; i < argc; i += 3)
    {
        const auto data = readFile (argv[i]);
        const auto signature = readFile (argv[i + 1]);

        if (! data || ! signature)
        {
            std::fprintf (stderr, "cannot read %s or %s\n", argv[i], argv[i + 1]);
            return exitNoInput;
        }

        const auto verdict = Larkspur::SignatureCheck::verify (*key, data->data(), data->size(), *signature, argv[i + 2]);
        std::printf ("%s\n", verdictName (verdict));
    }

    return 0;
}
