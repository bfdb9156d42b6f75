// Placeholder until the Png codec lands.
#include "codec.h"

namespace imaging {

std::unique_ptr<PageSource> openPng(const std::string&, Status& status, std::string& reason) {
    status = Status::UnknownImageFormat;
    reason = "not implemented";
    return nullptr;
}

} // namespace imaging
namespace imaging {
Status encodePng(const PageView&, std::FILE*, std::string& reason) {
    reason = "not implemented";
    return Status::Unsupported;
}
} // namespace imaging
