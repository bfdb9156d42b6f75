// Placeholder until the Gif codec lands.
#include "codec.h"

namespace imaging {

std::unique_ptr<PageSource> openGif(const std::string&, Status& status, std::string& reason) {
    status = Status::UnknownImageFormat;
    reason = "not implemented";
    return nullptr;
}

} // namespace imaging
