// Runs saved inputs through a fuzz harness without libFuzzer, so every build
// (any compiler) replays the corpus and every input that ever failed.
//
//   <name>_replay <corpus-dir> <regression-dir>
//
// Fails when a folder is missing or the corpus is empty; a harness that finds
// a broken property aborts, which fails the run too.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

namespace
{
namespace fs = std::filesystem;

bool listInputs (const fs::path& folder, std::vector<fs::path>& inputs)
{
    std::error_code error;

    if (! fs::is_directory (folder, error))
    {
        std::fprintf (stderr, "missing folder: %s\n", folder.c_str());
        return false;
    }

    for (const auto& item : fs::directory_iterator (folder, error))
        // Dot files keep an empty folder in git; they are no inputs.
        if (item.is_regular_file() && item.path().filename().string().rfind ('.', 0) != 0)
            inputs.push_back (item.path());

    std::sort (inputs.begin(), inputs.end());
    return ! error;
}

bool replay (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);

    if (! in)
    {
        std::fprintf (stderr, "cannot read %s\n", file.c_str());
        return false;
    }

    const std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

    // A copy of exactly the input's size, as libFuzzer hands it over, so an
    // overread past the end lands outside the allocation; like libFuzzer, an
    // empty input still comes with a valid pointer.
    const auto input = std::make_unique<uint8_t[]> (std::max<size_t> (bytes.size(), 1));
    std::copy (bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput (input.get(), bytes.size());
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: %s <corpus-dir> <regression-dir>\n", argv[0]);
        return 2;
    }

    std::vector<fs::path> corpus, regression;

    if (! listInputs (argv[1], corpus) || ! listInputs (argv[2], regression))
        return 1;

    if (corpus.empty())
    {
        std::fprintf (stderr, "empty corpus: %s\n", argv[1]);
        return 1;
    }

    for (const auto* inputs : { &corpus, &regression })
        for (const auto& file : *inputs)
            if (! replay (file))
                return 1;

    std::printf ("%zu corpus and %zu regression inputs replayed\n", corpus.size(), regression.size());
    return 0;
}
