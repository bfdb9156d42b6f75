// What the HEIF reader and the AVIF writer share: libheif's handles, owned, and its messages
// in our words.
#pragma once

#include "core/c_deleter.h"

#include <cctype>
#include <libheif/heif.h>
#include <memory>
#include <string>

namespace imaging {

using ContextPtr = std::unique_ptr<heif_context, core::CDeleter<heif_context_free>>;
using HandlePtr = std::unique_ptr<heif_image_handle, core::CDeleter<heif_image_handle_release>>;
using ImagePtr = std::unique_ptr<heif_image, core::CDeleter<heif_image_release>>;
using NclxPtr =
    std::unique_ptr<heif_color_profile_nclx, core::CDeleter<heif_nclx_color_profile_free>>;
using DecodingOptionsPtr =
    std::unique_ptr<heif_decoding_options, core::CDeleter<heif_decoding_options_free>>;
using EncodingOptionsPtr =
    std::unique_ptr<heif_encoding_options, core::CDeleter<heif_encoding_options_free>>;
using EncoderPtr = std::unique_ptr<heif_encoder, core::CDeleter<heif_encoder_release>>;

// libheif's words, in lower case, for a message that follows a colon.
inline std::string heifText(const heif_error& e) {
    std::string text = e.message != nullptr && e.message[0] != '\0' ? e.message : "unknown error";
    // Its messages may run over several lines; ours are one.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty()) text = "unknown error";
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

} // namespace imaging
