/*
 * Tells callers that on Windows no package manager brings updates.
 */
#include "app/update_source.h"

namespace app {

bool updatesFromPackage() { return false; }

}  // namespace app
