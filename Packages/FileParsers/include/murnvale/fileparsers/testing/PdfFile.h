// PDF files written by hand for tests and benches: the caller gives the
// numbered objects (object n is objects[n - 1], object 1 the catalogue) and
// this adds the header, the cross-reference table and the trailer.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace murnvale::testing {

// `trailerExtra` goes into the trailer dictionary after /Root, e.g. " /Encrypt 9 0 R".
inline std::string pdfFile(const std::vector<std::string>& objects, const std::string& trailerExtra = "") {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        offsets.push_back(out.size());
        out += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailerExtra +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace murnvale::testing
