/*
 * Cuts a text into lines: "a\r\n\nb" gives "a", an empty line and "b". A final line feed adds no
 * extra line, and empty text gives none.
 */
#include "signing/TextLines.h"

namespace Larkspur
{
std::vector<std::string> textLines (const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;

    while (start < text.size())
    {
        auto end = text.find ('\n', start);

        if (end == std::string::npos)
            end = text.size();

        auto line = text.substr (start, end - start);

        while (! line.empty() && line.back() == '\r')
            line.pop_back();

        lines.push_back (std::move (line));
        start = end + 1;
    }

    return lines;
}
} // namespace Larkspur
