#include "conversion/c_source_image.h"

#include <new>

namespace conversion {

using namespace imaging;

void CSourceImage::Release() {
    m_pImage.reset();
    m_strPath.clear();
}

bool CSourceImage::Load(const std::string& path, const Limits& limits) {
    // The previous image goes first, whatever becomes of the new one.
    Release();
    if (path.empty()) return false;
    m_pImage.reset(new (std::nothrow) Image(path, limits));
    if (!m_pImage) return false;
    m_strPath = path;
    return m_pImage->lastStatus() == Status::Ok;
}

} // namespace conversion
