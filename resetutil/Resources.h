#pragma once

namespace kivro::rst {
// The pictures live in a static library; this makes sure they are registered before a window needs them.
void loadResetUtilityPictures();
} // namespace kivro::rst
