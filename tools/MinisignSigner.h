#pragma once

#include "signing/MinisignSignature.h"
#include "tools/MinisignSecretKey.h"

#include <cstddef>
#include <string>

namespace Larkspur
{
/** Signs as `minisign -S` does, so that the demo and the tests publish
    catalogues the updater checks exactly as it checks the maker's. */
namespace MinisignSigner
{
/** The trusted comment minisign writes: "timestamp:<seconds>\tfile:<name>",
    then "\thashed" for a prehashed signature. */
std::string defaultTrustedComment (const std::string& fileName, MinisignSignature::Algorithm algorithm);

MinisignSignature sign (const MinisignSecretKey& key,
                        const void* data,
                        size_t size,
                        const std::string& trustedComment,
                        MinisignSignature::Algorithm algorithm = MinisignSignature::Algorithm::prehashed);

/** Signs with minisign's default trusted comment naming fileName; answers
    the .minisig text. */
std::string signFile (const MinisignSecretKey& key,
                      const void* data,
                      size_t size,
                      const std::string& fileName,
                      MinisignSignature::Algorithm algorithm = MinisignSignature::Algorithm::prehashed);
} // namespace MinisignSigner
} // namespace Larkspur
