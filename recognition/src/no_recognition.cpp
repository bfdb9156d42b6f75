// A build without text recognition: no language is installed, and a page given is not read.
#include "recognition/recognition.h"

namespace recognition {

// Empty, but they must be complete types before the defaulted destructors and moves below, which
// destroy what the class's unique_ptr members point to.
struct GreyPicture::Pixels {};
struct PageRecognizer::Engines {};

GreyPicture::GreyPicture(std::uint32_t width, std::uint32_t height, double dpiX, double dpiY)
    : m_width(width), m_height(height), m_dpiX(dpiX), m_dpiY(dpiY) {}
GreyPicture::~GreyPicture() = default;
GreyPicture::GreyPicture(GreyPicture&&) noexcept = default;
GreyPicture& GreyPicture::operator=(GreyPicture&&) noexcept = default;

// The constructor keeps only the size and resolution and allocates no pixels, so even a picture of
// valid size counts as empty.
bool GreyPicture::empty() const {
    return true;
}

void GreyPicture::setRow(std::uint32_t, const std::uint8_t*) {}

std::string dataFolder() {
    return {};
}

std::vector<std::string> installedLanguages() {
    return {};
}

PageRecognizer::PageRecognizer(std::vector<std::string> languages)
    : m_languages(std::move(languages)) {}
PageRecognizer::~PageRecognizer() = default;

// The stop callback is never called; the non-empty problem tells the caller that the missing lines
// are a failure, not a blank page.
RecognizedPage PageRecognizer::recognize(GreyPicture, const std::function<bool()>&) {
    RecognizedPage page;
    page.problem = "this build has no text recognition";
    return page;
}

} // namespace recognition
