#include "conversion/c_source_image.h"

#include <new>

namespace conversion {

using namespace imaging;

CSourceImage::~CSourceImage() {
    Release();
}

void CSourceImage::Release() {
    delete m_pImage;
    m_pImage = nullptr;
}

bool CSourceImage::Load(const std::string& path) {
    // The previous image goes first, whatever becomes of the new one.
    Release();
    if (path.empty()) return false;
    m_pImage = new (std::nothrow) Image(path);
    if (m_pImage == nullptr) return false;
    return m_pImage->lastStatus() == Status::Ok;
}

} // namespace conversion
