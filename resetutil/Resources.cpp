#include "Resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside of any namespace.
static void registerPictures() {
    Q_INIT_RESOURCE(kivrorst_pictures);
}

namespace kivro::rst {
void loadResetUtilityPictures() {
    registerPictures();
}
} // namespace kivro::rst
