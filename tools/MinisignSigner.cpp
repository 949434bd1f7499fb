/*
 * Makes minisign signatures in memory with libsodium. signFile() builds the trusted comment, has
 * sign() fill a signature with it and returns the result as text. sign() makes two Ed25519
 * signatures with the same key, the second of which depends on the first.
 */
#include "tools/MinisignSigner.h"

#include <sodium.h>

#include <array>
#include <ctime>

namespace Larkspur::MinisignSigner
{
namespace Format = MinisignFormat;

std::string defaultTrustedComment (const std::string& fileName, MinisignSignature::Algorithm algorithm)
{
    auto comment = "timestamp:" + std::to_string (static_cast<long long> (std::time (nullptr))) + Format::fieldSeparator +
                   Format::fileFieldPrefix + fileName;

    // The separator is a single character, so it is made a string first; adding it straight to the
    // literal would move a pointer instead of joining text.
    if (algorithm == MinisignSignature::Algorithm::prehashed)
        comment += std::string (1, Format::fieldSeparator) + "hashed";

    return comment;
}

MinisignSignature sign (const MinisignSecretKey& key,
                        const void* data,
                        size_t size,
                        const std::string& trustedComment,
                        MinisignSignature::Algorithm algorithm)
{
    // A repeated call returns 1, so only a real failure ends here, with a default signature.
    if (sodium_init() < 0)
        return {};

    MinisignSignature sig;
    sig.untrustedComment = "signature from minisign secret key";
    sig.algorithm = algorithm;
    sig.keyId = key.getKeyId();
    sig.trustedComment = trustedComment;

    const auto* bytes = static_cast<const uint8_t*> (data);

    if (algorithm == MinisignSignature::Algorithm::prehashed)
    {
        // Here the key signs the fixed-size BLAKE2b digest, not the data itself.
        std::array<uint8_t, Format::prehashSize> digest{};
        crypto_generichash (digest.data(), digest.size(), bytes, size, nullptr, 0);
        crypto_sign_detached (sig.signature.data(), nullptr, digest.data(), digest.size(), key.getKeyBytes().data());
    }
    else
    {
        crypto_sign_detached (sig.signature.data(), nullptr, bytes, size, key.getKeyBytes().data());
    }

    // The global signature covers the first signature and the trusted comment, so both must be set
    // by now.
    const auto global = sig.globallySignedBytes();
    crypto_sign_detached (sig.globalSignature.data(),
                          nullptr,
                          reinterpret_cast<const uint8_t*> (global.data()),
                          global.size(),
                          key.getKeyBytes().data());
    return sig;
}

std::string signFile (const MinisignSecretKey& key,
                      const void* data,
                      size_t size,
                      const std::string& fileName,
                      MinisignSignature::Algorithm algorithm)
{
    return sign (key, data, size, defaultTrustedComment (fileName, algorithm), algorithm).toText();
}
} // namespace Larkspur::MinisignSigner
