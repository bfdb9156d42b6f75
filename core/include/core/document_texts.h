// The texts of a PDF's document information (and of its XMP metadata), as a user gives them on
// either command line or in the window; any may be empty.
#pragma once

#include <string>

namespace core {

struct DocumentTexts {
    std::string title;
    std::string author;
    std::string subject;
    std::string keywords;
    std::string creator;
    std::string producer;
};

} // namespace core
