/*
 * Holds the settings window's logic without touching a window. One group of functions turns a
 * configuration into the controls' starting values. The other takes the filled form back:
 * saveSettings has validateSettings turn it into a checked choice, lets applySettings merge that
 * into a copy of the current configuration, and hands the results to the caller's steps.
 * Validation stops at the first failure, before any step has run.
 */
#include "ui/settings_rules.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/text.h"
#include "divadir/build_settings.h"
#include "core/link_values.h"

namespace ui {

// Works on its own copy of the boxes. The links are filled first and the connect-all box is then
// recomputed from them, so a click on one link box corrects it too: with links true, true, false
// it ends up false.
StartupChecks syncStartupChecks(StartupChecks boxes, bool fromAll) {
  if (fromAll) boxes.links.fill(boxes.all);
  boxes.all = std::ranges::all_of(boxes.links, std::identity());
  return boxes;
}

int settingsCodecIndex(const core::config& c) {
  return core::codecOf(c).index();
}

// Finds the list position of the bit rate, so 128 gives 3. A rate that is not in the list selects
// item 2, which is 96.
int settingsBitrateIndex(const core::config& c) {
  const int64_t b = core::bitrateOf(c).kbps();
  for (int i = 0; i < 6; ++i) {
    if (kBitrates[i] == b) return i;
  }
  return 2;
}

std::string settingsLatencyText(const core::config& c) {
  return std::to_string(core::latencyOf(c).ms());
}

// The connect-all box is not read from the configuration but derived from the link flags.
StartupChecks settingsStartupChecks(const core::config& c) {
  StartupChecks boxes;
  for (const core::LinkId link : core::kAllLinks) boxes.links[core::linkIndex(link)] = c.autoStart(link);
  return syncStartupChecks(boxes, false);
}

// Keys without a row in the key table are skipped, so the result can be shorter than `keys`; match
// entries by key, not by position.
std::vector<KeyedSetting> keyedSettings(const core::config& c, std::span<const char* const> keys) {
  std::vector<KeyedSetting> out;
  for (const char* key : keys) {
    const core::ConfigKey* row = core::findConfigKey(key);
    if (row == nullptr) continue;
    // A key written only when set shows an empty field while it is not.
    out.push_back({key, row->written(c).value_or(std::string())});
  }
  return out;
}

base::Result<SettingsChoice> validateSettings(const SettingsForm& form) {
  SettingsChoice choice;
  choice.sendID = base::trimSpace(form.sendID);
  if (!core::validStreamIDField(choice.sendID)) return base::fail(core::kInvalidStreamIDText);
  for (std::size_t k = 0; k < choice.recvID.size(); ++k) {
    choice.recvID[k] = base::trimSpace(form.recvID[k]);
    if (!core::validStreamIDField(choice.recvID[k])) return base::fail(core::kInvalidStreamIDText);
  }
  // The IDs are already trimmed here, so " a" and "a" count as equal. An empty send ID is not
  // compared, since it would match any empty receive field. Two equal receive IDs pass this test.
  if (!choice.sendID.empty() && std::ranges::find(choice.recvID, choice.sendID) != choice.recvID.end()) {
    return base::fail(kDistinctSendIDText);
  }
  // Also guards the kBitrates lookup below, which has items 0 to 5.
  if (form.bitrateIndex < 0 || form.bitrateIndex > 5) return base::fail("");
  auto latency = core::Latency::parse(form.latencyText);
  if (!latency) return std::unexpected(latency.error());
  choice.latencyMS = latency->ms();
  choice.bitrate = kBitrates[form.bitrateIndex];
  // Unlike the bit rate, a codec index that yields no codec is not refused; the default codec is
  // taken.
  choice.codec = core::Codec::fromIndex(form.codecIndex).value_or(core::Codec()).name();
  choice.startWindows = form.startWindows;
  choice.autoStart = form.autoStart;
  for (const KeyedSetting& setting : form.keyed) {
    const core::ConfigKey* row = core::findConfigKey(setting.key);
    if (row == nullptr) continue;
    KeyedSetting typed{setting.key, base::trimSpace(setting.text)};
    // A key's rule sees the trimmed text, and that same text is kept. A key without a rule accepts
    // whatever was typed.
    if (row->check) {
      if (auto st = row->check(typed.text); !st) return std::unexpected(st.error());
    }
    choice.keyed.push_back(std::move(typed));
  }
  return choice;
}

// Starts from a copy of the current configuration, so settings the form does not cover keep their
// values.
AppliedSettings applySettings(const core::config& current, const SettingsChoice& choice) {
  AppliedSettings out{current, false};
  core::config& c = out.config;
  c.LatencyMS = choice.latencyMS;
  c.StartWindows = choice.startWindows;
  // True as soon as one link is ticked, whereas the connect-all box needs all of them: true,
  // false, false gives true here.
  c.AutoConnect = std::ranges::any_of(choice.autoStart, std::identity());
  for (const core::LinkId link : core::kAllLinks) c.autoStart(link) = choice.autoStart[core::linkIndex(link)];
  // Compared with `current`, which stays unchanged. A new bit rate alone does not count as a codec
  // change.
  out.codecChanged = core::codecOf(current).name() != choice.codec;
  c.Codec = choice.codec;
  c.Bitrate = choice.bitrate;
  for (const KeyedSetting& setting : choice.keyed) {
    if (const core::ConfigKey* row = core::findConfigKey(setting.key)) row->read(c, setting.text);
  }
  return out;
}

// A step left empty is skipped. Only the log-on step can still refuse the save after validation;
// the later ones return nothing.
SaveSettingsResult saveSettings(const SettingsForm& form, const core::config& current,
                                const SaveSettingsSteps& steps) {
  auto choice = validateSettings(form);
  if (!choice) return {false, choice.error().text};
  if (steps.setWindowsStartup) {
    // Nothing else is saved when the log-on entry cannot follow the box.
    if (auto st = steps.setWindowsStartup(choice->startWindows); !st) return {false, st.error().text};
  }
  const AppliedSettings applied = applySettings(current, *choice);
  // The ID fields must be set before saveConfigFromUI, which reads them back from the main window;
  // the other way round, the old IDs would be written.
  if (steps.setMainWindowIDs) steps.setMainWindowIDs(*choice);
  if (steps.saveConfigFromUI) steps.saveConfigFromUI(applied.config);
  if (applied.codecChanged && steps.rescanInputs) steps.rescanInputs();
  return {true, {}};
}

std::string settingsHelpText() {
  std::string text = "VERSÃO INSTALADA: ";
  text += divadir::build::kVersion;
  static constexpr const char* kLines[] = {
      "",
      "STREAM IDs",
      "Identificam cada link. O ID de envio de um aparelho deve ser igual ao ID de recepção no outro. "
      "Use IDs diferentes para os dois sentidos.",
      "",
      "FORMATO E QUALIDADE DO ENVIO",
      "Escolha AAC ou Opus nativo e a qualidade em kbps. Valores maiores usam mais internet. A recepção "
      "acompanha o formato e a qualidade enviados pela outra ponta.",
      "",
      "LATÊNCIA EM MILISSEGUNDOS",
      "Digite de 1 a 10000. Um valor menor reduz a espera, mas aumenta o risco de cortes em redes "
      "instáveis. Um valor maior oferece mais reserva para variações da rede.",
      "O valor ajusta a proteção do transporte e a reserva local de áudio. O atraso total soma essas "
      "etapas, a rede e o processamento; ele pode ser maior que o número digitado. Salve, pare e "
      "conecte novamente para aplicar.",
      "",
#ifdef _WIN32
      "INICIAR COM O WINDOWS",
      "Abre o programa automaticamente quando você entra na sua conta do Windows.",
#else
      "INICIAR COM O SISTEMA",
      "Abre o programa automaticamente quando você entra na sua sessão da área de trabalho.",
#endif
      "",
      "CONECTAR AO INICIAR",
      "Todos: seleciona envio e as duas recepções. Você também pode marcar apenas Envio, Recepção 1 e/ou "
      "Recepção 2. Desmarcar os três desativa a conexão automática. Só os links marcados com ID "
      "preenchido serão conectados na próxima abertura.",
#ifdef _WIN32
      "Iniciar com o Windows e conectar os links são escolhas independentes. Clique em Salvar para "
      "guardar suas opções.",
#else
      "Iniciar com o sistema e conectar os links são escolhas independentes. Clique em Salvar para "
      "guardar suas opções.",
#endif
  };
  // The line feed goes before each line, so an empty entry becomes a blank line and the text does
  // not end in a line feed.
  for (const char* line : kLines) {
    text += '\n';
    text += line;
  }
  return text;
}

}  // namespace ui
