/*
 * Judges a file against its detached signature and maps the first check that fails to a verdict.
 * The parsed signature supplies the algorithm, key id, both signatures and the file names, while
 * libsodium does the hashing and the Ed25519 verification with the caller's key.
 */
#include "signing/SignatureCheck.h"

#include "signing/MinisignSignature.h"

#include <sodium.h>

#include <array>

namespace Larkspur::SignatureCheck
{
namespace Format = MinisignFormat;

namespace
{
bool sodiumReady()
{
    // Safe to call from any thread, any number of times.
    return sodium_init() >= 0;
}

bool verifyDetached (const MinisignSignature::Bytes& signature, const uint8_t* message, size_t size, const MinisignPublicKey& key)
{
    return crypto_sign_verify_detached (signature.data(), message, size, key.getKeyBytes().data()) == 0;
}
} // namespace

SignatureVerdict verify (const MinisignPublicKey& key,
                         const void* data,
                         size_t size,
                         const std::string& signatureFileText,
                         const std::string& expectedName)
{
    const auto signature = MinisignSignature::fromText (signatureFileText);

    if (! signature)
        return SignatureVerdict::unreadable;

    // The id only selects the verdict: anyone can write a matching one, so a match proves nothing
    // until the signatures below verify.
    if (signature->keyId != key.getKeyId())
        return SignatureVerdict::otherKey;

    // If libsodium cannot initialise, nothing can be verified, so the file is refused rather than
    // accepted.
    if (! sodiumReady())
        return SignatureVerdict::badSignature;

    const auto* bytes = static_cast<const uint8_t*> (data);

    if (signature->algorithm == MinisignSignature::Algorithm::prehashed)
    {
        // The digest is unkeyed and 64 bytes long; both must match what the signer used, or every
        // prehashed signature would fail.
        std::array<uint8_t, Format::prehashSize> digest{};
        crypto_generichash (digest.data(), digest.size(), bytes, size, nullptr, 0);

        if (! verifyDetached (signature->signature, digest.data(), digest.size(), key))
            return SignatureVerdict::badSignature;
    }
    else if (! verifyDetached (signature->signature, bytes, size, key))
    {
        return SignatureVerdict::badSignature;
    }

    // The comment must be verified before its file names are read, since until then its text could
    // have been altered.
    const auto global = signature->globallySignedBytes();

    if (! verifyDetached (signature->globalSignature, reinterpret_cast<const uint8_t*> (global.data()), global.size(), key))
        return SignatureVerdict::badTrustedComment;

    // With several "file:" fields, a single differing name is enough to refuse; the comparison is
    // exact, including case and any directory part.
    for (const auto& name : signature->fileNames())
        if (name != expectedName)
            return SignatureVerdict::otherFile;

    return SignatureVerdict::valid;
}

const char* describe (SignatureVerdict verdict)
{
    switch (verdict)
    {
        case SignatureVerdict::valid:
            return "valid signature";
        case SignatureVerdict::unreadable:
            return "no readable minisign signature";
        case SignatureVerdict::otherKey:
            return "signed with another key";
        case SignatureVerdict::badSignature:
            return "the signature does not match the file";
        case SignatureVerdict::badTrustedComment:
            return "the trusted comment does not match its signature";
        case SignatureVerdict::otherFile:
            return "the signature is for another file";
    }

    // Reached only for a value outside the enumeration, as each enumerator returns above.
    return "unknown";
}
} // namespace Larkspur::SignatureCheck
