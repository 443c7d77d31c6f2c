// Decoded RGBA pixels as GDK images (tray icons, window icons).

#include "impl.hpp"

namespace qk::runtime::gtk {

GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& img) {
    if (!check_image(img)) return nullptr;
    BytesPtr bytes(g_bytes_new(img.rgba.data(), img.rgba.size()));
    return adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                           static_cast<int>(img.height), static_cast<int>(img.width * 4)));
}

}  // namespace qk::runtime::gtk
