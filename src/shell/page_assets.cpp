/*
 * Wraps the byte arrays linked into the program, with their separate sizes, so zero bytes in the
 * PNG don't end it early. The phone page and icon are views valid for the whole run;
 * embedded_page_assets makes copies.
 */
#include "shell/page_assets.hpp"

#include <cstddef>

extern const unsigned char kvd_index_html[];
extern const std::size_t kvd_index_html_size;
extern const unsigned char kvd_phone_html[];
extern const std::size_t kvd_phone_html_size;
extern const unsigned char kvd_icon_png[];
extern const std::size_t kvd_icon_png_size;

namespace kvd {

PageAssets embedded_page_assets() {
  return {std::string(reinterpret_cast<const char*>(kvd_index_html), kvd_index_html_size),
          std::string(embedded_icon_png())};
}

std::string_view embedded_phone_html() {
  return {reinterpret_cast<const char*>(kvd_phone_html), kvd_phone_html_size};
}

std::string_view embedded_icon_png() {
  return {reinterpret_cast<const char*>(kvd_icon_png), kvd_icon_png_size};
}

}  // namespace kvd
