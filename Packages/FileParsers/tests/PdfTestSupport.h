// Small PDFs written by hand for the page-document tests: any number of
// pages of given sizes, each with a red block in its top-left quarter, and
// optionally an encryption dictionary whose password is not empty.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "murnvale/fileparsers/testing/PdfFile.h"

namespace murnvale::testing {

inline std::string makePdf(const std::vector<std::pair<double, double>>& pages, bool locked = false) {
    std::vector<std::string> objects;  // object n is objects[n - 1]
    std::size_t count = pages.size();
    std::string kids;
    for (std::size_t i = 0; i < count; ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count));
    for (std::size_t i = 0; i < count; ++i) {
        auto [w, h] = pages[i];
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R >>", w, h,
                                      4 + 2 * i));
        std::string content = fmt::format("1 0 0 rg 0 {} {} {} re f", h / 2, w / 2, h / 2);
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    }
    if (locked) {
        std::string junk(64, 'A');
        objects.push_back(fmt::format("<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <{}> /U <{}> >>", junk, junk));
    }
    std::string encrypt;
    if (locked)
        encrypt = fmt::format(" /Encrypt {} 0 R /ID [<0123456789ABCDEF0123456789ABCDEF><0123456789ABCDEF0123456789ABCDEF>]",
                              objects.size());
    return pdfFile(objects, encrypt);
}

}  // namespace murnvale::testing
