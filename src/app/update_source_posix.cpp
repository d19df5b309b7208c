#include "app/update_source.h"

namespace app {

bool updatesFromPackage() { return true; }

}  // namespace app
