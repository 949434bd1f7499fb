#pragma once

#include <string>
#include <vector>

namespace Larkspur
{
/** Splits text into lines at "\n", each without its "\r\n" or "\n" ending,
    as minisign reads its key and signature files on any system. */
std::vector<std::string> textLines (const std::string& text);
} // namespace Larkspur
