// How the native Opus path names capture inputs in the input list, and how
// a name chosen there (possibly saved in an earlier run, when the devices
// were different) finds its wave-in device again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wave_in.h"
#include "base/error.h"

namespace audio {

// First entry of the list: the system's default capture device.
inline constexpr std::string_view kSystemDefaultInput = "Padrão do sistema";

// kSystemDefaultInput, then "<name> [entrada <d+1>]" for
// each wave-in device d whose capability query succeeds (devices whose query
// fails are left out).
std::vector<std::string> nativeInputNames(WaveInDriver& driver);

// The wave-in device identifier for an input name.
//  - kSystemDefaultInput gives kWaveMapper;
//  - an entry of the current list gives the device that entry was made from;
//  - otherwise the devices whose (non-empty) name begins the wanted name:
//    exactly one gives that device, two or more "selecione novamente a
//    entrada de áudio nas configurações", none "entrada de áudio não
//    encontrada: <name>".
base::Result<std::uint32_t> nativeInputID(WaveInDriver& driver, std::string_view name);

}  // namespace audio
