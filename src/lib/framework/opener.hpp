// Opening URLs with the desktop's default handler, for the few kinds the page may open.
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace skiffly {

// mailto:, tel:, http:// and https:// followed by a word character and more; or an
// addressee-less "mailto:?" link that carries only header fields.
bool opener_allows(std::string_view url);

// Checks `url`, then hands it to the default handler.
Status open_url(std::string_view url);

}  // namespace skiffly
