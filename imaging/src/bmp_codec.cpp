// Placeholder until the Bmp codec lands.
#include "codec.h"

namespace imaging {

std::unique_ptr<PageSource> openBmp(const std::string&, Status& status, std::string& reason) {
    status = Status::UnknownImageFormat;
    reason = "not implemented";
    return nullptr;
}

} // namespace imaging
namespace imaging {
Status encodeBmp(const PageView&, std::FILE*, std::string& reason) {
    reason = "not implemented";
    return Status::Unsupported;
}
} // namespace imaging
