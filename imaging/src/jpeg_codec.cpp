// Placeholder until the Jpeg codec lands.
#include "codec.h"

namespace imaging {

std::unique_ptr<PageSource> openJpeg(const std::string&, Status& status, std::string& reason) {
    status = Status::UnknownImageFormat;
    reason = "not implemented";
    return nullptr;
}

} // namespace imaging
namespace imaging {
Status encodeJpeg(const PageView&, const EncodeOptions&, std::FILE*, std::string& reason) {
    reason = "not implemented";
    return Status::Unsupported;
}
} // namespace imaging
