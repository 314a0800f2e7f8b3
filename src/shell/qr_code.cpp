#include "shell/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>

namespace kvd {
namespace {

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// libqrencode keeps shared tables when it is built without thread safety (as
// the Windows build's copy is): one code is made at a time.
std::mutex encoder_mutex;

}  // namespace

Result<QrRows> make_qr_code(std::string_view text) {
  if (text.empty()) return Failure{"a QR code of nothing cannot be made"};
  if (text.find('\0') != std::string_view::npos) {
    return Failure{"a QR code of a text with a NUL byte cannot be made"};
  }
  const std::string terminated(text);
  std::unique_ptr<QRcode, QrCodeFree> code;
  int error = 0;
  {
    std::lock_guard lock(encoder_mutex);
    errno = 0;
    // Version 0: the smallest that holds the text. 8-bit mode for what is
    // neither digits nor upper-case letters, case kept.
    code.reset(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    error = errno;
  }
  if (!code) {
    if (error == ERANGE) {
      return Failure{"a text of " + std::to_string(text.size()) +
                     " bytes is too long for a QR code"};
    }
    return Failure{"cannot make a QR code (" + std::generic_category().message(error) + ")"};
  }
  // Each module is a byte whose lowest bit says dark; the others tell the
  // module's role, which drawing needs not know.
  const auto width = static_cast<std::size_t>(code->width);
  QrRows rows(width, std::string(width, '0'));
  for (std::size_t y = 0; y < width; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if ((code->data[y * width + x] & 1U) != 0) rows[y][x] = '1';
    }
  }
  return rows;
}

}  // namespace kvd
