/*
 * Builds the Portuguese failure messages for the log-on entry, each ending with the caller's
 * result code in parentheses; only the wording of the open failure depends on the platform.
 */
#include "app/startup_entry.h"

#include "base/error.h"

namespace app {

std::string startupOpenFailedText(int code) {
#ifdef _WIN32
  return base::errorf("Não foi possível configurar a inicialização com o Windows (%d).", code).text;
#else
  return base::errorf("Não foi possível configurar a inicialização com o sistema (%d).", code).text;
#endif
}

std::string startupEnableFailedText(int code) {
  return base::errorf("Não foi possível ativar a inicialização (%d).", code).text;
}

std::string startupDisableFailedText(int code) {
  return base::errorf("Não foi possível desativar a inicialização (%d).", code).text;
}

}  // namespace app
